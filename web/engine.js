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

// Where a packed program's piece begins: its marker, or -1.
const kMarker = [...'songplayer:piece'].map((c) => c.charCodeAt(0));
export function findMarker(bytes) {
  outer: for (let i = bytes.indexOf(kMarker[0]); i >= 0 && i + kMarker.length <= bytes.length;
    i = bytes.indexOf(kMarker[0], i + 1)) {
    for (let j = 1; j < kMarker.length; ++j) if (bytes[i + j] !== kMarker[j]) continue outer;
    return i;
  }
  return -1;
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
    return this.text(at);
  }

  // A one-line message from the module (null pointer: none).
  text(at) {
    if (at === 0) return '';
    const bytes = new Uint8Array(this.memory, at);
    const line = bytes.subarray(0, bytes.indexOf(0));
    // (An AudioWorklet's scope has no TextDecoder; it reads no text.)
    return typeof TextDecoder === 'function' ? new TextDecoder().decode(line) : String.fromCharCode(...line);
  }

  // The piece in a program packed by songtool (an ArrayBuffer of the whole file), or
  // the module's own (no argument): { song, presets, title } as copies, or { error }.
  readPiece(program) {
    let problem;
    if (program) {
      const bytes = new Uint8Array(program);
      const at = findMarker(bytes);
      if (at < 0) return { error: 'not a packed program' };
      // The marker, the header and the payload up to the capacity the header gives.
      const header = new DataView(program, at);
      const capacity = header.byteLength >= 24 ? header.getUint32(20, true) : 0;
      const [area, size] = this.copyIn(program.slice(at, at + Math.min(header.byteLength, 40 + capacity)));
      problem = this.text(this.exports.web_read_piece(area, size));
      if (problem) this.exports.web_release(area);
      // (The area stays: the piece points into it until the next read.)
    } else {
      problem = this.text(this.exports.web_builtin_piece());
    }
    if (problem) return { error: problem };
    const e = this.exports;
    const copy = (at, n) => this.memory.slice(at, at + n);
    return {
      song: copy(e.web_piece_song(), e.web_piece_song_bytes()),
      presets: copy(e.web_piece_presets(), e.web_piece_presets_bytes()),
      title: this.text(e.web_piece_title()),
    };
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
