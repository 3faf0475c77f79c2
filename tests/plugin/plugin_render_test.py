#!/usr/bin/env python3
"""The plugin against the player: a test host plays notes through the plugin with
random buffer sizes, and the result must equal, bit for bit, what songrender writes
for a song image holding the same notes at the same frames and a preset table holding
the same instrument.

usage: plugin_render_test.py --host HOST --plugin PLUGIN_ARGS... --songrender SONGRENDER
                             --work DIR [--cases N] [--runner WRAPPER] [--quick]

Cases: each built-in instrument, random instruments (random bytes in the rows that
make sound, with the rest from a built-in one) and, where the host can apply them,
built-in instruments taken from the plugin's own factory presets, each with its own
random melody; for some cases the state goes through a save and reload, the plugin through
activate/deactivate cycles, or a hundred create/destroy cycles first. Notes are
placed at the frames where the player's sequencer delivers the song's events; the
host sends each at that frame (on a random MIDI channel)."""
import argparse
import array
import os
import random
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import songc  # noqa: E402
import presetc  # noqa: E402

ROWS, COLUMNS = 259, 13


def builtin_columns():
    table = presetc.parse_presets(open(os.path.join(HERE, "..", "..", "data", "presets.tsv")).read())
    return [[table[i][j] for i in range(ROWS)] for j in range(COLUMNS)]


def random_instrument(rng, base):
    """A built-in instrument with a third of its bytes replaced by random ones
    (0..120: bytes above 100 read as 100). The note-on gate stays open and the
    polyphony high enough to hear the notes."""
    bytes_ = list(base)
    for i in range(ROWS):
        if rng.random() < 0.33:
            bytes_[i] = rng.randint(0, 120)
    bytes_[94] = 0
    return bytes_


def melody(rng, count, spread):
    """Notes on track 0: (start tick, length ticks, pitch, velocity); one may be
    120..127, which the instrument ignores."""
    notes, t = [], 0
    for k in range(count):
        t += rng.randint(0, spread)
        pitch = rng.randint(24, 96) if k != count // 2 else rng.randint(120, 127)
        notes.append(songc.Note(t, rng.randint(1, 3 * spread), pitch, rng.randint(1, 127), 0))
    # The image needs no overlaps of the same note on one track.
    notes.sort(key=lambda n: (n.start, n.pitch))
    last_end = {}
    kept = []
    for n in notes:
        if last_end.get(n.pitch, -1) > n.start:
            continue
        last_end[n.pitch] = n.start + n.length
        kept.append(n)
    return kept


def song_image(notes):
    tracks = [notes] + [[] for _ in range(songc.TRACKS - 1)]
    blocks = []
    for track in tracks:
        blocks.append(songc.encode_track(songc.events_of(track), 0))
    offsets, position = [], 4 + 4 * songc.TRACKS
    for block in blocks:
        offsets.append(position)
        position += len(block)
    events = sum(len(songc.events_of(t)) for t in tracks)
    return struct.pack("<17I", 5 * events, *offsets) + b"".join(blocks)


def delivery_frames(notes):
    """tick -> the device frame at which the sequencer delivers that tick's events."""
    times = songc.distinct_times([notes])
    trace = []
    songc.run_sequencer(times, trace=trace)
    return {t: state[1] * songc.BLOCK_FRAMES for t, state in zip(times, trace)}


def write_case(directory, bytes_, notes, frames, extra_events=()):
    at = delivery_frames(notes)
    lines = ["bytes " + " ".join(str(b) for b in bytes_), "frames %d" % frames]
    events = []
    for order, (t, status, pitch, velocity) in enumerate(songc.events_of(notes)):
        frame = at[t]
        # Any frame of the 100 leading up to the delivery acts at the same boundary.
        events.append((frame, order, "%d on %d %d" % (frame, pitch, velocity) if status == songc.NOTE_ON
                       else "%d off %d" % (frame, pitch)))
    for frame, text in extra_events:
        events.append((frame, -1, text))
    events.sort()
    lines += [text for _, _, text in events]
    with open(os.path.join(directory, "case.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


# Cases where the host changes parameters while notes sound, for the allocation count:
# paths the plugin prepares at start-up that a later change reaches (the delay switched
# on, waveform 6 chosen for the first time, the distortion switched on). name, built-in
# instrument, bytes set at the start, [(where in the render (0..1), parameter, host value)].
# Their sound is not compared with songrender (the player has no parameter changes; a
# rebuilt spectral table comes in when the worker has finished it).
CHANGE_CASES = [
    ("delay_later", 0, {220: 0}, [(0.3, 220, 1.0)]),
    ("spectral_later", 0, {18: 8, 41: 8}, [(0.2, 18, 6.0), (0.5, 41, 6.0)]),
    ("distortion_later", 1, {215: 0}, [(0.4, 215, 1.0)]),
]


def expected_floats(reference_floats):
    """The host's samples: the engine's float x 4000, rounded to float, / 32768."""
    mixed = array.array("f", reference_floats)
    scaled = array.array("f", (x * 4000.0 for x in mixed))  # one float rounding
    return array.array("f", (y / 32768.0 for y in scaled))  # exact


def run(command, **kw):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True, nargs="+")
    ap.add_argument("--songrender", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runner", default="")
    ap.add_argument("--random-cases", type=int, default=4)
    ap.add_argument("--instruments", default="all")
    ap.add_argument("--create-cycles", type=int, default=0)
    ap.add_argument("--count-allocations", action="store_true")
    ap.add_argument("--plain", action="store_true", help="no state trips or activation cycles (host lacks them)")
    ap.add_argument("--change-cases", action="store_true",
                    help="also play cases with parameter changes while notes sound (not compared)")
    ap.add_argument("--factory-presets", default="",
                    help="built-in instruments the host takes from the plugin's own factory presets "
                         "(state alone; with ':ports' after the number, state and port values)")
    args = ap.parse_args(argv)
    os.makedirs(args.work, exist_ok=True)
    runner = args.runner.split() if args.runner else []
    columns = builtin_columns()
    rng = random.Random(20261213)

    from_preset = {}
    for item in filter(None, args.factory_presets.split(",")):
        number, _, mode = item.partition(":")
        from_preset[int(number)] = mode == "ports"
    cases = []
    chosen = range(COLUMNS) if args.instruments == "all" else [int(x) for x in args.instruments.split(",")]
    for j in chosen:
        cases.append(("builtin%d" % j, columns[j], j))
    for k in range(args.random_cases):
        cases.append(("random%d" % k, random_instrument(rng, columns[rng.randrange(COLUMNS)]), None))
    for j in sorted(from_preset):
        cases.append(("preset%d%s" % (j, "_ports" if from_preset[j] else ""), columns[j], j))
    changes = {}
    if args.change_cases:
        for name, j, start, moves in CHANGE_CASES:
            bytes_ = list(columns[j])
            for index, byte in start.items():
                bytes_[index] = byte
            cases.append((name, bytes_, j))
            changes[name] = moves

    failures = 0
    for number, (name, bytes_, column) in enumerate(cases):
        directory = os.path.join(args.work, name)
        os.makedirs(directory, exist_ok=True)
        notes = melody(rng, 14, 40)
        with open(os.path.join(directory, "song.bin"), "wb") as f:
            f.write(song_image(notes))
        table = bytearray(ROWS * COLUMNS)
        for i in range(ROWS):
            table[COLUMNS * i] = bytes_[i]
        with open(os.path.join(directory, "presets.bin"), "wb") as f:
            f.write(bytes(table))
        reference = os.path.join(directory, "reference")
        r = run([args.songrender, "--song", os.path.join(directory, "song.bin"), "--presets",
                 os.path.join(directory, "presets.bin"), "--passes", "1", "--tail", "1.5",
                 "-o", reference + ".raw", "--float", reference + ".f32"])
        if r.returncode != 0:
            print("%s: songrender failed: %s" % (name, r.stdout.strip()))
            failures += 1
            continue
        frames = os.path.getsize(reference + ".raw") // 4
        extra = [(int(frames * at), "%d param %d 0 %r" % (int(frames * at), index, value))
                 for at, index, value in changes.get(name, ())]
        write_case(directory, bytes_, notes, frames, extra)

        options = ["--seed", str(number + 1)]
        if number % 3 == 1 and not args.plain:
            options.append("--state-trip")
        if number % 3 == 2 and not args.plain:
            options += ["--cycles", "2"]
        if name.startswith("preset"):
            # The host takes the instrument from the bundle's preset, not from the case.
            options += ["--factory-preset", str(column)] + (["--preset-ports"] if from_preset[column] else [])
        if number == 0 and args.create_cycles:
            options += ["--create-cycles", str(args.create_cycles)]
        if args.count_allocations:
            options.append("--count-allocations")
        out = os.path.join(directory, "plugin")
        r = run(runner + [args.host] + args.plugin + [os.path.join(directory, "case.txt"), out] + options)
        if r.returncode != 0:
            print("%s: host failed (%d): %s" % (name, r.returncode, r.stdout.strip()))
            failures += 1
            continue
        got = open(out + ".raw", "rb").read()
        if name in changes:
            if not any(got):
                print("%s: silent" % name)
                failures += 1
            else:
                print("%s: %d frames played with parameter changes %s; %s" % (
                    name, len(got) // 4, " ".join(options), r.stdout.strip().replace("\n", "; ")))
            continue
        want = open(reference + ".raw", "rb").read()
        floats_ok = True
        if got == want:
            mine = array.array("f")
            mine.frombytes(open(out + ".f32", "rb").read())
            theirs = array.array("f")
            theirs.frombytes(open(reference + ".f32", "rb").read())
            floats_ok = mine.tobytes() == expected_floats(theirs).tobytes()
        if got != want or not floats_ok:
            first = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
            print("%s: differs from songrender (%s; first differing byte %d of %d/%d, frame %d) %s" % (
                name, "16-bit" if got != want else "float", first, len(got), len(want), first // 4, " ".join(options)))
            failures += 1
        else:
            print("%s: %d frames identical to songrender (16-bit and float) %s; %s" % (
                name, frames, " ".join(options), r.stdout.strip().replace("\n", "; ")))
    print("%d passed, %d failed" % (len(cases) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
