#!/usr/bin/env python3
"""Keeps in a built Windows player's file only the bytes of its piece data area
(src/app/piece_area.h, section '.piece') that the piece uses: the section keeps its
size in memory, where the loader fills the rest with the zeros that were there, and the sections after it move up in the file. songtool pack
grows or shrinks the section in the file to what the piece it packs uses, up to the
area's capacity.

usage: pe_piece_trim.py PLAYER.exe"""
import struct
import sys

MARKER = b"songplayer:piece"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    path = sys.argv[1]
    data = bytearray(open(path, "rb").read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
        sys.exit("pe_piece_trim.py: %s is not a Windows program" % path)
    sections, = struct.unpack_from("<H", data, pe + 6)
    optional_size, = struct.unpack_from("<H", data, pe + 20)
    alignment, = struct.unpack_from("<I", data, pe + 24 + 36)
    table = pe + 24 + optional_size
    headers = [table + 40 * i for i in range(sections)]
    piece = [h for h in headers if data[h:h + 8].rstrip(b"\0") == b".piece"]
    if len(piece) != 1:
        sys.exit("pe_piece_trim.py: %s has no single '.piece' section" % path)
    header = piece[0]
    raw_size, raw_start = struct.unpack_from("<II", data, header + 16)
    at = data.find(MARKER, raw_start, raw_start + raw_size)
    if at < 0:
        sys.exit("pe_piece_trim.py: no piece data area in %s" % path)
    song, presets, title = struct.unpack_from("<3I", data, at + 24)
    offset = at - raw_start
    used = offset + 40 + song + presets + title
    new_raw = (used + alignment - 1) // alignment * alignment
    if new_raw >= raw_size:
        return
    directories = pe + 24 + (112 if struct.unpack_from("<H", data, pe + 24)[0] == 0x20B else 96)
    if struct.unpack_from("<I", data, directories + 8 * 4 + 4)[0] != 0:
        sys.exit("pe_piece_trim.py: %s is signed" % path)
    if any(data[raw_start + used:raw_start + raw_size]):
        sys.exit("pe_piece_trim.py: the '.piece' section holds more than zeros after its piece")
    end = raw_start + raw_size
    delta = new_raw - raw_size  # negative
    del data[end + delta:end]
    struct.pack_into("<I", data, header + 16, new_raw)
    for h in headers:
        pointer, = struct.unpack_from("<I", data, h + 20)
        if pointer >= end:
            struct.pack_into("<I", data, h + 20, pointer + delta)
    symbols, = struct.unpack_from("<I", data, pe + 12)
    if symbols >= end:
        struct.pack_into("<I", data, pe + 12, symbols + delta)
    initialized, = struct.unpack_from("<I", data, pe + 24 + 8)
    struct.pack_into("<I", data, pe + 24 + 8, initialized + delta)
    if struct.unpack_from("<I", data, pe + 24 + 64)[0] != 0:
        struct.pack_into("<I", data, pe + 24 + 64, checksum(data, pe + 24 + 64))
    open(path, "wb").write(data)


def checksum(data, field):
    """Windows' image checksum: 16-bit sums with the carry folded in, the checksum
    field counted as zero, plus the file's length."""
    padded = bytes(data[:field]) + b"\0\0\0\0" + bytes(data[field + 4:]) + b"\0" * (len(data) % 2)
    total = sum(struct.unpack("<%dH" % (len(padded) // 2), padded))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


if __name__ == "__main__":
    main()
