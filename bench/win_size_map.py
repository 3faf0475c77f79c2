#!/usr/bin/env python3
"""Which parts take the bytes of the Windows player: reads the GNU linker's map file
and prints the bytes each section kind and each object file puts into the program
(zero-filled .bss and debug sections left out), largest first.

  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \\
        -DCMAKE_BUILD_TYPE=MinSizeRel -DSONG_TESTS=OFF -DSONG_PLAYER=OFF \\
        -DCMAKE_EXE_LINKER_FLAGS=-Wl,-Map=player.map
  cmake --build build-win --target songplayer
  bench/win_size_map.py build-win/player.map [minimum bytes] [build-win/songplayer.exe]

The map counts the piece data area ('.piece') whole, as it lies in memory; given the
program too, the script also prints each section's bytes in the file, where the area
holds only what its piece uses (tools/pe_piece_trim.py).
"""
import collections
import re
import struct
import sys


def file_sections(path):
    """The program's size and each section's name, bytes in the file and in memory."""
    data = open(path, "rb").read()
    pe, = struct.unpack_from("<I", data, 0x3C)
    count, = struct.unpack_from("<H", data, pe + 6)
    optional, = struct.unpack_from("<H", data, pe + 20)
    table = pe + 24 + optional
    rows = []
    for i in range(count):
        header = table + 40 * i
        memory, = struct.unpack_from("<I", data, header + 8)
        raw, = struct.unpack_from("<I", data, header + 16)
        rows.append((data[header:header + 8].rstrip(b"\0").decode(), raw, memory))
    return len(data), table + 40 * count, rows


def main():
    path = sys.argv[1]
    minimum = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    if len(sys.argv) > 3:
        size, headers, rows = file_sections(sys.argv[3])
        print(f"{size:8d} bytes in {sys.argv[3]}: headers {headers}, then by section in the file (memory):")
        for name, raw, memory in rows:
            print(f"{raw:8d} {name} ({memory})")
        print()
    text = open(path, encoding="utf-8", errors="replace").read()
    lines = text.split("Linker script and memory map", 1)[1].splitlines()
    by_object = collections.Counter()
    by_kind = collections.Counter()
    by_symbol = collections.Counter()
    pending = None  # a section name on a line of its own, its figures on the next
    for line in lines:
        named = re.match(r"^ (\.[\w.$]+)\s*$", line)
        if named:
            pending = named.group(1)
            continue
        entry = re.match(r"^ (\.[\w.$]+)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S+)", line)
        if not entry:
            other = re.match(r"^ (\.[\w.$]+)", line)
            pending = other.group(1) if other else None
            continue
        section = entry.group(1) or pending
        size = int(entry.group(2), 16)
        if not section or size == 0:
            continue
        kind = section.split("$")[0].split(".")[1]
        if kind == "bss" or kind.startswith("debug"):
            continue
        source = re.sub(r".*/", "", entry.group(3))
        by_kind[kind] += size
        by_object[(kind, source)] += size
        if "$" in section:
            by_symbol[(section.split("$", 1)[1], source)] += size
    print(f"{sum(by_kind.values()):8d} bytes in sections (before alignment and headers)")
    for kind, size in by_kind.most_common():
        print(f"{size:8d} .{kind}")
    print("\nby object file and section kind:")
    for (kind, source), size in by_object.most_common():
        if size >= minimum:
            print(f"{size:8d} .{kind:6s} {source}")
    print("\nlargest functions:")
    for (symbol, source), size in by_symbol.most_common(15):
        print(f"{size:8d} {symbol[:70]} {source}")


if __name__ == "__main__":
    main()
