#!/usr/bin/env python3
"""Includes run one way, from the front ends down:

    platform, plugin, web, tools -> app -> song, audio -> synth -> dsp -> base

A file under src/<folder>/ may include headers of its own folder and of the
folders below it, never of one above it (song may use audio's device, audio
never includes song). Nothing under src/ includes the front ends' folders
(plugin/, web/, tools/) or the tests. Prints every include that runs upward
and exits 1 if there is one.

usage: check_includes.py [PROJECT_ROOT]
"""
import os
import re
import sys

# Rank of each folder of src/: a file may include its own rank or lower.
RANKS = {"base": 0, "dsp": 1, "synth": 2, "audio": 3, "song": 4, "app": 5, "platform": 6}
FRONT_ENDS = ("plugin", "web", "tools", "tests", "bench", "fuzz")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def upward_includes(root):
    src = os.path.join(root, "src")
    faults = []
    for directory, _, files in os.walk(src):
        for name in sorted(files):
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, src)
            folder = relative.split(os.sep)[0]
            if folder not in RANKS:
                faults.append(f"src/{relative}: src/{folder}/ is not a known layer")
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1).split("/")[0]
                    if target in FRONT_ENDS or (target in RANKS and RANKS[target] > RANKS[folder]):
                        faults.append(f"src/{relative}:{number}: {folder}/ includes {match.group(1)}")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    if not os.path.isdir(os.path.join(root, "src")):
        print(f"check_includes: no src/ under {root}")
        return 2
    faults = upward_includes(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) run upward; the order is "
              "platform -> app -> song -> audio -> synth -> dsp -> base")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
