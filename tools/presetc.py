#!/usr/bin/env python3
"""Compiles the readable preset table (data/presets.tsv) into the 3367-byte table:
259 rows (parameter index) x 13 columns (instrument), row after row."""
import sys

ROWS, COLUMNS = 259, 13


def compile_presets(path):
    table = [None] * ROWS
    for number, line in enumerate(open(path), 1):
        line = line.split("#", 1)[0].rstrip()
        if not line.strip() or line.startswith("index"):
            continue
        fields = line.split("\t")
        fields = [f for f in fields if f != ""]
        if len(fields) != 2 + COLUMNS:
            sys.exit("%s:%d: expected index, name and %d bytes" % (path, number, COLUMNS))
        index = int(fields[0])
        values = [int(v) for v in fields[2:]]
        if not 0 <= index < ROWS or table[index] is not None:
            sys.exit("%s:%d: bad or repeated index %d" % (path, number, index))
        if any(not 0 <= v <= 255 for v in values):
            sys.exit("%s:%d: byte out of range" % (path, number))
        table[index] = values
    missing = [i for i, row in enumerate(table) if row is None]
    if missing:
        sys.exit("%s: missing rows %s" % (path, missing[:10]))
    return bytes(v for row in table for v in row)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: presetc.py PRESETS.tsv OUTPUT.bin")
    open(sys.argv[2], "wb").write(compile_presets(sys.argv[1]))


if __name__ == "__main__":
    main()
