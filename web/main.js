// The page: plays the song through the worklet (worklet.js), draws the tracks'
// notes and the spectrum while it plays, takes dropped song images and preset tables,
// and saves one pass as a WAV file rendered in a worker (render-worker.js).
import { Engine, findMarker } from './engine.js';

const kSampleRate = 44100;
const kPresetTableBytes = 3367;
const kMaxInputBytes = 64 << 20;  // as songrender
const kTracks = 16;

const $ = (id) => document.getElementById(id);
const ui = {
  title: $('title'), play: $('play'), time: $('time'), pass: $('pass'), startup: $('startup'),
  download: $('download'), progress: $('progress'), picture: $('picture'), drop: $('drop'), message: $('message'),
};

const state = {
  wasm: null,       // the module's bytes (the worklet and the worker compile their own)
  checker: null,    // an engine on this thread, for checking dropped files
  song: null,       // ArrayBuffers of a dropped song image / preset table (null: built-in)
  presets: null,
  context: null,
  node: null,
  analyser: null,
  playing: false,
  status: null,     // the worklet's last status
};

function say(text, isError = true) {
  ui.message.textContent = text;
  ui.message.className = isError ? '' : 'info';
}

function clock(seconds) {
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// ---- playing

async function start() {
  ui.play.disabled = true;
  const clicked = performance.now();
  if (!state.context) {
    state.context = new AudioContext({ sampleRate: kSampleRate, latencyHint: 'playback' });
    await state.context.audioWorklet.addModule('worklet.js');
    state.analyser = new AnalyserNode(state.context, { fftSize: 2048, smoothingTimeConstant: 0.75 });
    state.analyser.connect(state.context.destination);
  }
  await state.context.resume();
  const node = new AudioWorkletNode(state.context, 'song-processor', {
    numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
    processorOptions: { wasm: state.wasm, song: state.song, presets: state.presets, looping: true, output: 'pcm' },
  });
  const ready = new Promise((resolve, reject) => {
    node.onprocessorerror = () => reject(new Error('the audio processor failed'));
    node.port.onmessage = (event) => {
      const data = event.data;
      if (data.type === 'ready') resolve(data);
      else if (data.type === 'status') state.status = data;
    };
  });
  let info;
  try {
    info = await ready;
  } catch (error) {
    say(String(error.message ?? error));
    ui.play.disabled = false;
    return;
  }
  node.connect(state.analyser);
  state.node = node;
  state.playing = true;
  state.status = { frames: 0, pass: 1, notes: new Int32Array(2 * kTracks).fill(-1), counts: new Uint32Array(kTracks) };
  const startupMs = performance.now() - clicked;
  document.body.dataset.startupMs = startupMs.toFixed(0);
  ui.startup.textContent = `started in ${startupMs.toFixed(0)} ms (engine ${info.startupMs} ms)`;
  ui.play.textContent = 'Stop';
  ui.play.disabled = false;
  document.body.dataset.playing = 'true';
  startDrawing();
}

function stop() {
  if (state.node) {
    state.node.port.postMessage('stop');
    state.node.disconnect();
    state.node = null;
  }
  state.playing = false;
  ui.play.textContent = 'Play';
  document.body.dataset.playing = 'false';
}

ui.play.addEventListener('click', () => (state.playing ? stop() : start()));

// ---- the picture: a scrolling roll of the 16 tracks' notes above, the spectrum below

const picture = ui.picture.getContext('2d');
const lastCounts = new Uint32Array(kTracks);
let spectrum = null;

function colours() {
  const style = getComputedStyle(document.documentElement);
  return { back: style.getPropertyValue('--picture').trim(), line: style.getPropertyValue('--line').trim() };
}

// Drawn while playing only (and once more after), so an idle page costs nothing.
let drawing = false;
function startDrawing() {
  if (!drawing) {
    drawing = true;
    requestAnimationFrame(draw);
  }
}

function draw() {
  if (state.playing) requestAnimationFrame(draw);
  else drawing = false;
  const { width, height } = ui.picture;
  const rollHeight = Math.round(height * 0.7);
  const lane = rollHeight / kTracks;
  const { back, line } = colours();
  const step = Math.max(1, Math.round(2 * (window.devicePixelRatio || 1)));
  // Scroll the roll left and draw the newest column at the right edge.
  picture.drawImage(ui.picture, step, 0, width - step, rollHeight, 0, 0, width - step, rollHeight);
  picture.fillStyle = back;
  picture.fillRect(width - step, 0, step, rollHeight);
  const status = state.status;
  if (state.playing && status) {
    for (let t = 0; t < kTracks; ++t) {
      const note = status.notes[2 * t];
      const velocity = status.notes[2 * t + 1];
      const struck = status.counts[t] !== lastCounts[t];
      lastCounts[t] = status.counts[t];
      if (note < 0 || (velocity === 0 && !struck)) continue;
      const y = t * lane + (1 - note / 127) * (lane - 4) + 2;
      const strength = struck ? 1 : 0.45 + 0.4 * (velocity / 127);
      picture.fillStyle = `hsla(${(t * 360) / kTracks}, 75%, 55%, ${strength})`;
      picture.fillRect(width - step, y - 2, step, 4);
    }
    ui.time.textContent = clock(status.frames / kSampleRate);
    ui.pass.textContent = String(status.pass);
  }
  picture.fillStyle = line;
  for (let t = 1; t < kTracks; ++t) picture.fillRect(width - step, Math.round(t * lane), step, 1);

  // The spectrum, logarithmic in frequency.
  picture.fillStyle = back;
  picture.fillRect(0, rollHeight, width, height - rollHeight);
  if (!state.analyser) return;
  spectrum ??= new Uint8Array(state.analyser.frequencyBinCount);
  state.analyser.getByteFrequencyData(spectrum);
  const bars = 96;
  const barWidth = width / bars;
  const bottom = height - 6;
  const maxBin = spectrum.length - 1;
  for (let b = 0; b < bars; ++b) {
    const from = Math.floor(Math.pow(maxBin, b / bars));
    const to = Math.max(from + 1, Math.floor(Math.pow(maxBin, (b + 1) / bars)));
    let peak = 0;
    for (let i = from; i < to && i <= maxBin; ++i) peak = Math.max(peak, spectrum[i]);
    const h = (peak / 255) * (height - rollHeight - 16);
    picture.fillStyle = `hsl(${200 - (b / bars) * 170}, 70%, 55%)`;
    picture.fillRect(b * barWidth + 1, bottom - h, barWidth - 2, h);
  }
}

// ---- dropped files

// The one-line message songrender gives for the same file (after its program name).
async function readDropped(files) {
  let song = null;
  let presets = null;
  let title = null;
  for (const file of files) {
    if (file.size > kMaxInputBytes) return { error: `${file.name}: too large to be a song image or a preset table` };
    const entry = { name: file.name, bytes: await file.arrayBuffer() };
    if (findMarker(new Uint8Array(entry.bytes)) >= 0) {  // a program packed by songtool
      const piece = state.checker.readPiece(entry.bytes);
      if (piece.error) return { error: `${file.name}: ${piece.error}` };
      song = { name: file.name, bytes: piece.song };
      presets = { name: file.name, bytes: piece.presets };
      title = piece.title;
      continue;
    }
    const isPresets = /preset/i.test(file.name) || file.size === kPresetTableBytes;
    if (isPresets && !presets) presets = entry;
    else if (!song) song = entry;
    else if (!presets) presets = entry;
  }
  if (song) {
    const problem = state.checker.check(song.bytes, null);
    if (problem) return { error: `${song.name}: ${problem}` };
  }
  if (presets) {
    const problem = state.checker.check(null, presets.bytes);
    if (problem) return { error: `${presets.name}: ${problem}` };
  }
  return { song, presets, title };
}

async function dropped(files) {
  if (files.length === 0) return;
  const result = await readDropped(files);
  if (result.error) {
    say(result.error);
    document.body.dataset.dropped = 'rejected';
    return;
  }
  const wasPlaying = state.playing;
  if (wasPlaying) stop();
  if (result.song) state.song = result.song.bytes;
  if (result.presets) state.presets = result.presets.bytes;
  const names = result.title ?? [...new Set([result.song?.name, result.presets?.name])].filter(Boolean).join(' + ');
  ui.title.textContent = names;
  document.title = names;
  say(`Playing ${names} instead of the built-in piece.`, false);
  document.body.dataset.dropped = 'accepted';
  if (wasPlaying) await start();
}

ui.drop.addEventListener('dragover', (event) => {
  event.preventDefault();
  ui.drop.classList.add('over');
});
ui.drop.addEventListener('dragleave', () => ui.drop.classList.remove('over'));
document.addEventListener('dragover', (event) => event.preventDefault());
document.addEventListener('drop', (event) => {
  event.preventDefault();
  ui.drop.classList.remove('over');
  dropped([...event.dataTransfer.files]).catch((error) => say(String(error.message ?? error)));
});

// ---- Download WAV

ui.download.addEventListener('click', () => {
  ui.download.disabled = true;
  ui.progress.hidden = false;
  ui.progress.value = 0;
  const worker = new Worker('render-worker.js', { type: 'module' });
  worker.onmessage = (event) => {
    const data = event.data;
    if (data.type === 'progress') {
      ui.progress.value = data.done;
      return;
    }
    worker.terminate();
    const link = document.createElement('a');
    link.href = URL.createObjectURL(data.wav);
    link.download = `${(document.title || 'song').replace(/[^\w.+-]+/g, '_')}.wav`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    ui.progress.hidden = true;
    ui.download.disabled = false;
    document.body.dataset.downloaded = String(data.frames);
  };
  worker.onerror = (event) => {
    say(`rendering failed: ${event.message}`);
    ui.progress.hidden = true;
    ui.download.disabled = false;
  };
  worker.postMessage({ wasm: state.wasm, song: state.song, presets: state.presets });
});

// ---- start-up

// The canvas's pixels match its size on the screen.
function fitPicture() {
  const scale = window.devicePixelRatio || 1;
  ui.picture.width = Math.round(ui.picture.clientWidth * scale);
  ui.picture.height = Math.round(ui.picture.clientHeight * scale);
  clearPicture();
}

function clearPicture() {
  const { width, height } = ui.picture;
  const lane = Math.round(height * 0.7) / kTracks;
  const { back, line } = colours();
  picture.fillStyle = back;
  picture.fillRect(0, 0, width, height);
  picture.fillStyle = line;
  for (let t = 1; t < kTracks; ++t) picture.fillRect(0, Math.round(t * lane), width, 1);
}

async function init() {
  fitPicture();
  window.addEventListener('resize', fitPicture);
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', clearPicture);
  const response = await fetch('songweb.wasm');
  if (!response.ok) throw new Error(`songweb.wasm: ${response.status} ${response.statusText}`);
  state.wasm = await response.arrayBuffer();
  state.checker = new Engine(await WebAssembly.compile(state.wasm));
  const own = state.checker.readPiece();
  if (own.error) throw new Error(`This piece's data is damaged (${own.error}); it will not play.`);
  ui.title.textContent = document.title = own.title;
  ui.play.disabled = false;
  ui.download.disabled = false;
  document.body.dataset.ready = 'true';
}

init().catch((error) => say(String(error.message ?? error)));
