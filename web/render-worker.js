// "Download WAV": one pass rendered offline, off the page's thread, exactly as
// songrender -o writes it (44-byte header, 16-bit stereo PCM at 44100 Hz).
// Message in: { wasm, song, presets }. Messages out: { type: 'progress', done }
// (0..1), then { type: 'done', wav: Blob }.
import { Engine } from './engine.js';

const kChunkFrames = 4096;

function wavHeader(dataBytes) {
  const header = new DataView(new ArrayBuffer(44));
  const text = (at, s) => [...s].forEach((c, i) => header.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  header.setUint32(4, dataBytes + 36, true);
  text(8, 'WAVEfmt ');
  header.setUint32(16, 16, true);
  header.setUint16(20, 1, true);  // PCM
  header.setUint16(22, 2, true);  // channels
  header.setUint32(24, 44100, true);
  header.setUint32(28, 176400, true);
  header.setUint16(32, 4, true);
  header.setUint16(34, 16, true);
  text(36, 'data');
  header.setUint32(40, dataBytes, true);
  return header.buffer;
}

self.onmessage = async (event) => {
  const { wasm, song, presets } = event.data;
  const engine = new Engine(await WebAssembly.compile(wasm));
  engine.load(song ?? null, presets ?? null, false);
  const total = engine.passFrames;
  const chunks = [];
  let frames = 0;
  let reported = -1;
  for (;;) {
    const got = engine.render(kChunkFrames);
    if (got > 0) chunks.push(engine.pcm.slice(0, 2 * got));
    frames += got;
    const done = total > 0 ? Math.min(frames / total, 1) : 1;
    if (Math.floor(done * 100) !== reported) {
      reported = Math.floor(done * 100);
      self.postMessage({ type: 'progress', done });
    }
    if (got < kChunkFrames) break;
  }
  const wav = new Blob([wavHeader(4 * frames), ...chunks], { type: 'audio/wav' });
  self.postMessage({ type: 'done', wav, frames });
};
