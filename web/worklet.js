// The player in the browser's audio thread. The engine module's 100-frame device
// blocks are served to the 128-frame render quanta (WebPlayer keeps the block in
// hand between calls); the sequencer is stepped block by block, the song looping as
// in the player. All of the start-up (decoding, presets, spectral tables) happens in
// the constructor, before "ready" is posted and before the node is connected; while
// playing, the module allocates nothing.
//
// processorOptions: { wasm: the module's bytes, song, presets (ArrayBuffers or null
// for the built-in data, already checked), looping (default true), output: 'pcm'
// (default; the 16-bit samples the player writes, as floats x/32768) or 'mix' (the
// float mix before conversion, as songrender --float writes it) }.
import { Engine } from './engine.js';

const kStatusQuanta = 8;  // about every 23 ms

class SongProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const settings = options.processorOptions;
    const started = Date.now();
    this.engine = new Engine(new WebAssembly.Module(settings.wasm));
    this.engine.load(settings.song ?? null, settings.presets ?? null, settings.looping ?? true);
    this.pcmOutput = (settings.output ?? 'pcm') === 'pcm';
    this.quanta = 0;
    this.stopped = false;
    this.port.onmessage = (event) => {
      if (event.data === 'stop') this.stopped = true;
    };
    this.port.postMessage({ type: 'ready', startupMs: Date.now() - started, passFrames: this.engine.passFrames });
  }

  process(inputs, outputs) {
    if (this.stopped) return false;
    const [left, right] = outputs[0];
    const engine = this.engine;
    const frames = left.length;
    const got = engine.render(frames);
    if (this.pcmOutput) {
      const pcm = engine.pcm;
      for (let i = 0; i < got; ++i) {
        left[i] = pcm[2 * i] / 32768;
        right[i] = pcm[2 * i + 1] / 32768;
      }
    } else {
      // Views made once for the usual quantum: nothing is allocated per call.
      if (this.viewFrames !== got) {
        this.viewFrames = got;
        this.leftView = engine.left.subarray(0, got);
        this.rightView = engine.right.subarray(0, got);
      }
      left.set(this.leftView);
      right.set(this.rightView);
    }
    if (got < frames) {
      left.fill(0, got);
      right.fill(0, got);
      this.port.postMessage({ type: 'ended', frames: engine.framesServed });
      return false;
    }
    if (++this.quanta % kStatusQuanta === 0) {
      this.port.postMessage({
        type: 'status',
        frames: engine.framesServed,
        pass: engine.pass,
        notes: engine.notes.slice(),
        counts: engine.noteCounts.slice(),
      });
    }
    return true;
  }
}

registerProcessor('song-processor', SongProcessor);
