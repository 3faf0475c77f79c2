// Renders with the page's WebAssembly engine under Node, quantum by quantum as the
// worklet does, and writes the float mix (interleaved float32, as songrender --float
// writes it) and the 16-bit output (raw PCM, as songrender -o X.raw writes it).
//   node node_render.mjs MODULE.wasm OUT.f32 OUT.raw [--frames N] [--song F] [--presets F] [--quantum Q]
// Without --frames one pass is rendered (looping off), as songrender does by default.
import { readFileSync, openSync, writeSync, closeSync } from 'node:fs';
import { Engine } from '../../web/engine.js';

const [wasmPath, floatPath, pcmPath, ...rest] = process.argv.slice(2);
const options = { frames: 0, song: null, presets: null, quantum: 128 };
for (let i = 0; i < rest.length; i += 2) {
  const value = rest[i + 1];
  if (rest[i] === '--frames') options.frames = Number(value);
  else if (rest[i] === '--quantum') options.quantum = Number(value);
  else if (rest[i] === '--song') options.song = readFileSync(value);
  else if (rest[i] === '--presets') options.presets = readFileSync(value);
  else throw new Error(`unknown option ${rest[i]}`);
}

const engine = new Engine(new WebAssembly.Module(readFileSync(wasmPath)));
const problem = engine.check(options.song, options.presets);
if (problem) {
  console.error(problem);
  process.exit(2);
}
const started = performance.now();
engine.load(options.song, options.presets, options.frames > 0);
const startup = performance.now() - started;
// All of the module's memory is taken at start-up: playing must not grow it.
const memoryAtStart = engine.memory.byteLength;

const floats = openSync(floatPath, 'w');
const pcm = openSync(pcmPath, 'w');
const interleaved = new Float32Array(2 * options.quantum);
let total = 0;
for (;;) {
  const want = options.frames > 0 ? Math.min(options.quantum, options.frames - total) : options.quantum;
  if (want <= 0) break;
  const got = engine.render(want);
  for (let i = 0; i < got; ++i) {
    interleaved[2 * i] = engine.left[i];
    interleaved[2 * i + 1] = engine.right[i];
  }
  writeSync(floats, interleaved, 0, 8 * got);
  writeSync(pcm, engine.pcm, 0, 4 * got);
  total += got;
  if (got < want) break;
}
closeSync(floats);
closeSync(pcm);
const seconds = (performance.now() - started) / 1000;
if (engine.memory.byteLength !== memoryAtStart) {
  console.error(`the module's memory grew while playing: ${memoryAtStart} -> ${engine.memory.byteLength} bytes`);
  process.exit(1);
}
console.log(`${total} frames, start-up ${startup.toFixed(0)} ms, memory ${(memoryAtStart / 1048576).toFixed(1)} MiB, ` +
  `${(total / 44100 / seconds).toFixed(1)} x real time`);
