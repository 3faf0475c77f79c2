// The engine module's exports wrapped for the page's scripts: the worklet, the
// offline-render worker and the tests under Node all load it this way. The module
// asks the host for nothing but a clock it never reads while playing.

// Imports for every function the module names (only the WASI clock today): each
// answers "not supported", so nothing outside the module is ever touched.
function stubImports(module) {
  const imports = {};
  for (const { module: from, name, kind } of WebAssembly.Module.imports(module)) {
    if (kind !== 'function') continue;
    (imports[from] ??= {})[name] = () => 52;  // ENOSYS
  }
  return imports;
}

export class Engine {
  // A WebAssembly.Module (compiled once, shared by every instance).
  constructor(module) {
    this.instance = new WebAssembly.Instance(module, stubImports(module));
    this.exports = this.instance.exports;
    this.exports._initialize();
  }

  get memory() { return this.exports.memory.buffer; }

  copyIn(bytes) {
    if (!bytes || bytes.byteLength === 0) return [0, 0];
    const at = this.exports.web_allocate(bytes.byteLength);
    new Uint8Array(this.memory, at, bytes.byteLength).set(new Uint8Array(bytes));
    return [at, bytes.byteLength];
  }

  // What songrender would say of a song image and preset table (ArrayBuffers or null
  // for the built-in data): "" when they are sound.
  check(song, presets) {
    const [s, sn] = this.copyIn(song);
    const [p, pn] = this.copyIn(presets);
    const at = this.exports.web_check(s, sn, p, pn);
    this.exports.web_release(s);
    this.exports.web_release(p);
    if (at === 0) return '';
    const bytes = new Uint8Array(this.memory, at);
    // (No TextDecoder in an AudioWorklet's scope: the messages are ASCII.)
    return String.fromCharCode(...bytes.subarray(0, bytes.indexOf(0)));
  }

  // Start-up on checked inputs (null: built-in). Views onto the output follow.
  load(song, presets, looping) {
    const [s] = this.copyIn(song);
    const [p] = this.copyIn(presets);
    this.exports.web_load(s, p, looping ? 1 : 0);
    const memory = this.memory;
    const frames = 4096;
    this.left = new Float32Array(memory, this.exports.web_left(), frames);
    this.right = new Float32Array(memory, this.exports.web_right(), frames);
    this.pcm = new Int16Array(memory, this.exports.web_pcm(), 2 * frames);
    this.notes = new Int32Array(memory, this.exports.web_notes(), 32);
    this.noteCounts = new Uint32Array(memory, this.exports.web_note_counts(), 16);
  }

  // Renders up to `frames` (<= 4096) frames into left/right/pcm; returns how many.
  render(frames) { return this.exports.web_render(frames); }
  get framesServed() { return this.exports.web_frames(); }
  get pass() { return this.exports.web_pass(); }
  // Frames of one pass (what a one-pass render writes), known once loaded.
  get passFrames() { return this.exports.web_pass_frames(); }
}
