#!/usr/bin/env python3
"""The WebAssembly engine against the Linux build, bit for bit, under Node.

Renders with the page's module (web/engine.js, quantum by quantum as the worklet
does) and with songrender, and compares the float mix (songrender --float) and the
16-bit output: a whole pass of the built-in song, and seeded random variations of
the preset table (every other one with a random one-bar song on all 13 instruments),
made as the Windows build's test makes them.

  wasm_identity.py --songrender build/songrender --module build-wasm/web/songweb.wasm
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "win32"))
from wine_e2e import random_presets, random_song  # noqa: E402  (the same seeded variations)


class Failure(Exception):
    pass


def differences(a, b, unit):
    """(count of differing units, first differing unit index) of two byte strings."""
    if len(a) != len(b):
        return -1, min(len(a), len(b)) // unit
    if a == b:
        return 0, None
    count, first = 0, None
    for i in range(0, len(a), unit):
        if a[i:i + unit] != b[i:i + unit]:
            count += 1
            if first is None:
                first = i // unit
    return count, first


def render_pair(args, tmp, name, frames, song=None, presets=None):
    inputs = (["--song", song] if song else []) + (["--presets", presets] if presets else [])
    frame_args = ["--frames", str(frames)] if frames else []
    native_f, native_p = os.path.join(tmp, "n.f32"), os.path.join(tmp, "n.raw")
    web_f, web_p = os.path.join(tmp, "w.f32"), os.path.join(tmp, "w.raw")
    subprocess.run([args.songrender, *inputs, *frame_args, "--float", native_f, "-o", native_p], check=True,
                   timeout=900)
    started = time.monotonic()
    result = subprocess.run(["node", "--no-warnings", os.path.join(HERE, "node_render.mjs"), args.module, web_f,
                             web_p, *inputs, *frame_args], capture_output=True, text=True, timeout=1800)
    if result.returncode != 0:
        raise Failure(f"{name}: the WebAssembly render failed: {result.stderr.strip()}")
    elapsed = time.monotonic() - started
    with open(native_f, "rb") as f:
        nf = f.read()
    with open(web_f, "rb") as f:
        wf = f.read()
    with open(native_p, "rb") as f:
        np_ = f.read()
    with open(web_p, "rb") as f:
        wp = f.read()
    floats, first_float = differences(nf, wf, 4)
    samples, first_sample = differences(np_, wp, 2)
    line = (f"{name}: {result.stdout.strip()}, node {elapsed:.1f} s; "
            f"float samples differing: {floats}, 16-bit samples differing: {samples}")
    if floats or samples:
        where = first_float if first_float is not None else first_sample
        raise Failure(f"{line} (first at frame {where // 2 if where is not None and where >= 0 else '?'})")
    return line


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--songrender", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--random-tables", type=int, default=4)
    parser.add_argument("--random-frames", type=int, default=441000)
    parser.add_argument("--pass-frames", type=int, default=0, help="frames of the built-in song (0: one pass)")
    args = parser.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        base_path = os.path.join(tmp, "builtin_presets.bin")
        subprocess.run([args.songrender, "--dump-presets", base_path], check=True, timeout=60)
        with open(base_path, "rb") as f:
            base = f.read()
        jobs = [("built-in song and presets", args.pass_frames, None, None)]
        for seed in range(args.random_tables):
            presets = os.path.join(tmp, f"presets{seed}.bin")
            random_presets(presets, seed, base)
            song = None
            if seed % 2 == 1:
                song = os.path.join(tmp, f"song{seed}.bin")
                random_song(song, seed)
            jobs.append((f"{'random song, ' if song else ''}random preset variation {seed}", args.random_frames,
                         song, presets))
        for name, frames, song, presets in jobs:
            try:
                print(render_pair(args, tmp, name, frames, song, presets), flush=True)
            except Failure as failure:
                print(f"FAIL {failure}", flush=True)
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
