#!/usr/bin/env python3
"""The page in a real browser: makes the expected outputs with songrender, then runs
tests/web/browser_test.mjs (puppeteer-core driving Debian's chromium).

  browser_test.py --songrender build/songrender --page build-wasm/page --out build-wasm/browser-test
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "win32"))
from wine_e2e import random_presets, random_song  # noqa: E402  (the same seeded variations)

THIRTY_SECONDS = 1323000


def songrender(args, *options, cwd=None):
    return subprocess.run([os.path.abspath(args.songrender), *options], capture_output=True, text=True, timeout=900,
                          cwd=cwd)


def make_fixtures(args, folder):
    os.makedirs(folder, exist_ok=True)
    run = lambda *options: songrender(args, *options, cwd=folder)  # noqa: E731
    assert run("--dump-presets", "builtin.presets", "--dump-song", "builtin.song").returncode == 0
    with open(os.path.join(folder, "builtin.presets"), "rb") as f:
        base = f.read()
    with open(os.path.join(folder, "builtin.song"), "rb") as f:
        song_image = f.read()

    worklet = [{"name": "built-in piece", "song": None, "presets": None, "outputs": ["mix", "pcm"]}]
    for seed in range(2):
        presets = f"variation{seed}.presets"
        random_presets(os.path.join(folder, presets), seed, base)
        song = None
        if seed % 2 == 1:
            song = f"variation{seed}.song"
            random_song(os.path.join(folder, song), seed)
        worklet.append({"name": f"{'random song, ' if song else ''}random preset variation {seed}", "song": song,
                        "presets": presets, "outputs": ["mix"]})
    for index, job in enumerate(worklet):
        job.update(frames=THIRTY_SECONDS, float=f"expected{index}.f32", pcm=f"expected{index}.raw")
        inputs = (["--song", job["song"]] if job["song"] else []) + (["--presets", job["presets"]] if job["presets"] else [])
        result = run(*inputs, "--frames", str(THIRTY_SECONDS), "--float", job["float"], "-o", job["pcm"])
        assert result.returncode == 0, result.stderr

    # Invalid inputs, and the line songrender prints for each (after its program name).
    invalid = []
    for name, data, role in (("cut-short.song", song_image[:500], "--song"), ("tiny.song", b"\x01" * 10, "--song"),
                             ("short.presets", base[:3000], "--presets")):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        result = run(role, name, "-o", os.devnull)
        assert result.returncode == 2, f"songrender accepted {name}"
        line = result.stderr.strip()
        assert line.startswith("songrender: ") and "\n" not in line, line
        invalid.append({"file": name, "message": line[len("songrender: "):]})

    assert run("-o", "pass.wav").returncode == 0
    drop = {"invalid": invalid, "valid": "variation0.presets", "packed": None}
    # A player packed by songtool with the random song and presets, and a title.
    if args.songtool and args.player:
        title = "Random bar \u2014 variation 1"
        result = subprocess.run([os.path.abspath(args.songtool), "pack", "--song", "variation1.song", "--presets",
                                 "variation1.presets", "--title", title, "--player", os.path.abspath(args.player),
                                 "-o", "packed-player"], capture_output=True, text=True, timeout=120, cwd=folder)
        assert result.returncode == 0, result.stderr
        drop["packed"] = {"file": "packed-player", "title": title}
    cases = {"worklet": worklet, "drop": drop, "download": {"file": "pass.wav"}}
    with open(os.path.join(folder, "cases.json"), "w") as f:
        json.dump(cases, f, indent=1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--songrender", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--browser", default="/usr/bin/chromium")
    parser.add_argument("--songtool", help="songtool, to pack a player for the drop case (with --player)")
    parser.add_argument("--player", help="the Linux songplayer songtool packs")
    parser.add_argument("--cases", default="load,worklet,drop,download")
    args = parser.parse_args()
    fixtures = os.path.join(os.path.abspath(args.out), "fixtures")
    make_fixtures(args, fixtures)
    result = subprocess.run(["node", os.path.join(HERE, "browser_test.mjs"), "--page", args.page, "--fixtures", fixtures,
                             "--out", args.out, "--browser", args.browser, "--cases", args.cases], timeout=2400)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
