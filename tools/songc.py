#!/usr/bin/env python3
"""Compiles a song text into the song image (placeholder format).

Lines: 'track N' starts track N (0..15); '<delta> on <note> [velocity]' and
'<delta> off <note>' add events. songLength is 5 x the number of events."""
import struct
import sys


def encode_track(events):
    deltas, status, notes, velocities = bytearray(), bytearray(), bytearray(), bytearray()
    for delta, st, note, vel in events:
        if delta < 128:
            deltas.append(delta * 2)
        else:
            deltas += struct.pack("<H", delta * 2 + 1)
        status.append(st)
        if vel == 127 and st == 144:
            notes.append(0x80 | note)
        else:
            notes.append(note)
            velocities.append(vel)
    return bytes(deltas) + b"\xff\xff" + bytes(status) + bytes(notes) + bytes(velocities)


def compile_song(path):
    tracks = [[] for _ in range(16)]
    current = None
    for number, line in enumerate(open(path), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if words[0] == "track":
            current = tracks[int(words[1])]
            continue
        delta, kind, note = int(words[0]), words[1], int(words[2])
        if kind == "on":
            current.append((delta, 144, note, int(words[3]) if len(words) > 3 else 127))
        else:
            current.append((delta, 128, note, 0))
    blocks = [encode_track(t) for t in tracks]
    offsets, position = [], 68
    for b in blocks:
        offsets.append(position)
        position += len(b)
    length = 5 * sum(len(t) for t in tracks)
    return struct.pack("<17I", length, *offsets) + b"".join(blocks)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: songc.py SONG.txt OUTPUT.bin")
    open(sys.argv[2], "wb").write(compile_song(sys.argv[1]))


if __name__ == "__main__":
    main()
