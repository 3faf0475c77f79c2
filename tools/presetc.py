#!/usr/bin/env python3
"""Compiles the readable preset table (data/presets.tsv) into the 3367-byte table:
259 rows (parameter index) x 13 columns (instrument), row after row.

usage: presetc.py PRESETS.tsv OUTPUT.bin [--report]

Each row: the parameter index, a short name, then one byte 0..100 per instrument,
separated by tabs. '#' starts a comment; the 'index' line is the header.
--report prints the table's summary figures: rows equal for all instruments (and how
many of them are all 0), rows that differ, and the counts of the bytes 0, 100 and 50."""
import sys

ROWS, COLUMNS = 259, 13


class PresetError(Exception):
    pass


def parse_presets(text, path="presets"):
    table = [None] * ROWS
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].rstrip()
        if not line.strip() or line.startswith("index"):
            continue
        fields = [f for f in line.split("\t") if f != ""]
        if len(fields) != 2 + COLUMNS:
            raise PresetError("%s:%d: expected index, name and %d bytes, found %d fields" % (
                path, number, COLUMNS, len(fields)))
        try:
            index = int(fields[0])
            values = [int(v) for v in fields[2:]]
        except ValueError:
            raise PresetError("%s:%d: index and bytes must be whole numbers" % (path, number))
        if not 0 <= index < ROWS:
            raise PresetError("%s:%d: index %d outside 0..%d" % (path, number, index, ROWS - 1))
        if table[index] is not None:
            raise PresetError("%s:%d: row %d given twice" % (path, number, index))
        bad = [v for v in values if not 0 <= v <= 100]
        if bad:
            raise PresetError("%s:%d: byte %d outside 0..100" % (path, number, bad[0]))
        table[index] = values
    missing = [i for i, row in enumerate(table) if row is None]
    if missing:
        raise PresetError("%s: missing rows %s" % (path, ", ".join(str(i) for i in missing[:10])))
    return table


def figures(table):
    same = [row for row in table if len(set(row)) == 1]
    flat = [b for row in table for b in row]
    return {
        "same rows": len(same),
        "all-zero rows": sum(1 for row in same if row[0] == 0),
        "differing rows": ROWS - len(same),
        "bytes 0": flat.count(0),
        "bytes 100": flat.count(100),
        "bytes 50": flat.count(50),
    }


def main(argv):
    args = [a for a in argv[1:] if a != "--report"]
    if len(args) != 2 or len(argv) - 1 - len(args) > 1:
        sys.stderr.write("usage: presetc.py PRESETS.tsv OUTPUT.bin [--report]\n")
        return 2
    try:
        with open(args[0], encoding="utf-8") as source:
            table = parse_presets(source.read(), args[0])
    except (OSError, PresetError) as error:
        sys.stderr.write("presetc: %s\n" % error)
        return 1
    with open(args[1], "wb") as out:
        out.write(bytes(v for row in table for v in row))
    if "--report" in argv:
        for key, value in figures(table).items():
            print("%-15s %d" % (key, value))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
