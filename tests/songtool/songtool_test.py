#!/usr/bin/env python3
"""songtool end to end, against programs it does not share code with.

usage: songtool_test.py BUILD_DIR SOURCE_DIR

- The project's MIDI reader (tests' midi_dump) against python3-mido on a table of
  small files written here byte by byte: formats 0 and 1, running status (also
  across meta events), tempo changes mid-file, overlapping notes, system exclusive
  and meta events, long numbers, a missing end-of-track; cut-off files and chunk
  lengths past the end are refused by both.
- Timing: a MIDI file with tempo changes and notes off any grid is imported and
  rendered by songrender; every note's onset in the sound lies where a delivery
  within 150 frames (1.5 blocks) of its MIDI time puts it.
- Packing: a packed player shows its title and plays; a damaged pack says so and
  exits 2 without playing; what cannot be packed is refused; the player's audition
  options refuse bad files with songrender's very messages.
- The command line: exit codes, one-line messages, no output file after a failure,
  --help for every verb; the song text written by import compiles with songc.py to
  the same image; mido reads the exported built-in song as its events.
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import mido

BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
SONGTOOL = os.path.join(BUILD, "songtool")
SONGRENDER = os.path.join(BUILD, "songrender")
DUMP = os.path.join(BUILD, "tests", "midi_dump")
SONGPLAYER = os.path.join(BUILD, "songplayer")


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def header(fmt, tracks, division, extra=b""):
    return b"MThd" + struct.pack(">IHHH", 6 + len(extra), fmt, tracks, division) + extra


def chunk(data, length=None):
    return b"MTrk" + struct.pack(">I", len(data) if length is None else length) + data


def ev(delta, *data):
    return vlq(delta) + bytes(data)


def meta(delta, kind, payload):
    return vlq(delta) + bytes([0xFF, kind]) + vlq(len(payload)) + payload


END = meta(0, 0x2F, b"")
TEMPO = lambda delta, us: meta(delta, 0x51, us.to_bytes(3, "big"))

GOOD = {
    "format 0, running status, note-on 0 as off": header(0, 1, 96) + chunk(
        TEMPO(0, 500000) + ev(0, 0x90, 60, 100) + ev(10, 62, 90) + ev(10, 60, 0) + ev(0, 62, 0)
        + ev(5, 0x80, 64, 40) + END),
    "format 1, tempo changes mid-file, overlapping notes": header(1, 3, 480) + chunk(
        TEMPO(0, 500000) + meta(0, 0x58, b"\x04\x02\x18\x08") + TEMPO(960, 400000) + TEMPO(1000, 650000) + END)
        + chunk(meta(0, 0x03, b"lead") + ev(0, 0x90, 60, 100) + ev(100, 0x90, 60, 80) + ev(50, 0x80, 60, 0)
                + ev(50, 0x80, 60, 0) + ev(0, 0x91, 60, 127) + ev(1, 0x81, 60, 0) + END)
        + chunk(ev(30, 0x99, 36, 110) + ev(0, 0x99, 38, 90) + ev(60, 0x89, 36, 0) + ev(0, 0x89, 38, 0) + END),
    "running status across meta, every channel message": header(1, 1, 96) + chunk(
        ev(0, 0x93, 50, 60) + meta(3, 0x01, b"text") + ev(3, 52, 61) + ev(0, 0xB3, 7, 100) + ev(2, 10, 64)
        + ev(1, 0xC3, 5) + ev(1, 6) + ev(1, 0xE3, 0, 64) + ev(1, 0x7F, 0x7F) + ev(1, 0xD3, 20) + ev(1, 21)
        + ev(1, 0xA3, 50, 9) + ev(0, 0x83, 50, 0) + ev(0, 52, 0) + END),
    "system exclusive and meta events, long numbers": header(1, 1, 960) + chunk(
        ev(0, 0xF0) + vlq(5) + b"\x7E\x7F\x09\x01\xF7" + ev(0x0FFFFFFF, 0x90, 70, 1)
        + vlq(0) + b"\xF7" + vlq(3) + b"\x43\x01\x02" + meta(200, 0x7F, bytes(range(200)))
        + ev(0, 0x80, 70, 0) + meta(0, 0x06, b"marker") + END),
    "longer header, no end-of-track event": header(1, 1, 96, b"\x00\x00") + chunk(
        ev(0, 0x95, 40, 20) + ev(7, 0x85, 40, 0)),
}

BAD = {
    "cut in an event": header(0, 1, 96) + chunk(ev(0, 0x90, 60)),
    "cut in a meta event": header(0, 1, 96) + chunk(TEMPO(0, 500000)[:5]),
    "cut in a delta": header(0, 1, 96) + chunk(b"\x81\x81"),
    "chunk length past the end": header(0, 1, 96) + chunk(ev(0, 0x90, 60, 1) + END, 4000),
    "cut header": header(0, 1, 96)[:11],
    "file ends before its second track": header(1, 2, 96) + chunk(END),
}


def mido_lines(path):
    midi = mido.MidiFile(path)
    lines = ["format %d division %d tracks %d" % (midi.type, midi.ticks_per_beat, len(midi.tracks))]
    for index, track in enumerate(midi.tracks):
        tick = 0
        ended = False
        for msg in track:
            tick += msg.time
            prefix = "%d %d " % (index, tick)
            if msg.type == "end_of_track":
                lines.append(prefix + "end_of_track")
                ended = True
            elif msg.is_meta:
                raw = bytes(msg.bytes())  # FF type length data
                position = 2
                while raw[position] & 0x80:
                    position += 1
                lines.append(prefix + "meta %d %s" % (raw[1], raw[position + 1:].hex()))
            elif msg.type == "sysex":
                lines.append(prefix + "sysex " + bytes(msg.data).hex())
            elif msg.type in ("note_on", "note_off", "polytouch"):
                value = msg.velocity if msg.type != "polytouch" else msg.value
                lines.append(prefix + "%s %d %d %d" % (msg.type, msg.channel, msg.note, value))
            elif msg.type == "control_change":
                lines.append(prefix + "control_change %d %d %d" % (msg.channel, msg.control, msg.value))
            elif msg.type == "program_change":
                lines.append(prefix + "program_change %d %d" % (msg.channel, msg.program))
            elif msg.type == "aftertouch":
                lines.append(prefix + "aftertouch %d %d" % (msg.channel, msg.value))
            elif msg.type == "pitchwheel":
                value = msg.pitch + 8192
                lines.append(prefix + "pitchwheel %d %d %d" % (msg.channel, value & 0x7F, value >> 7))
            else:
                raise AssertionError("unexpected message %r" % msg)
        if not ended:
            lines.append("%d %d end_of_track" % (index, tick))
    return lines


def dump_lines(path):
    result = subprocess.run([DUMP, path], capture_output=True, text=True)
    if result.returncode != 0:
        return result.returncode, result.stderr
    lines = []
    for line in result.stdout.splitlines():
        words = line.split()
        if len(words) == 4 and words[2] == "sysex":  # mido strips the closing F7
            words[3] = words[3][:-2] if words[3].endswith("f7") else words[3]
            line = " ".join(words)
        lines.append(line)
    return 0, lines


def run(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, **kwargs)


class MidiReader(unittest.TestCase):
    def test_reads_what_mido_reads(self):
        with tempfile.TemporaryDirectory() as folder:
            for name, data in GOOD.items():
                path = os.path.join(folder, "good.mid")
                with open(path, "wb") as out:
                    out.write(data)
                code, ours = dump_lines(path)
                self.assertEqual(code, 0, "%s: %s" % (name, ours))
                self.assertEqual(ours, mido_lines(path), name)

    def test_refuses_what_mido_cannot_read(self):
        with tempfile.TemporaryDirectory() as folder:
            for name, data in BAD.items():
                path = os.path.join(folder, "bad.mid")
                with open(path, "wb") as out:
                    out.write(data)
                with self.assertRaises(Exception, msg=name):
                    mido_lines(path)
                code, message = dump_lines(path)
                self.assertEqual(code, 2, name)
                self.assertEqual(len(message.strip().splitlines()), 1, name)
                result = run(SONGTOOL, "import", path, "-o", os.path.join(folder, "x.bin"))
                self.assertEqual(result.returncode, 2, name)
                self.assertTrue(result.stderr.startswith("songtool import: " + path + ": "), result.stderr)
                self.assertFalse(os.path.exists(os.path.join(folder, "x.bin")), name)


def onsets(pcm, quiet=2000):
    """First sample of each sound after at least `quiet` silent frames (left channel)."""
    left = struct.unpack("<%dh" % (len(pcm) // 2), pcm)[0::2]
    found, silent = [], quiet
    for index, sample in enumerate(left):
        if sample != 0:
            if silent >= quiet:
                found.append(index)
            silent = 0
        else:
            silent += 1
    return found


class Timing(unittest.TestCase):
    def test_onsets_lie_where_their_midi_times_put_them(self):
        # Kicks (channel 6 plays track 5, the built-in kick) at times off any grid,
        # through five tempos; 180 notes, about two minutes.
        ticks_per_beat, tempos = 384, [(0, 500000), (9000, 437113), (20011, 600001), (33333, 371000), (47000, 523456)]
        midi = mido.MidiFile(ticks_per_beat=ticks_per_beat)
        conductor, notes = mido.MidiTrack(), mido.MidiTrack()
        midi.tracks += [conductor, notes]
        previous = 0
        for tick, tempo in tempos:
            conductor.append(mido.MetaMessage("set_tempo", tempo=tempo, time=tick - previous))
            previous = tick
        times, tick, previous = [], 0, 0
        for index in range(180):
            tick += 300 + (index * 7919) % 311  # 0.4 to 0.8 s apart
            times.append(tick)
            notes.append(mido.Message("note_on", channel=5, note=36, velocity=100, time=tick - previous))
            notes.append(mido.Message("note_off", channel=5, note=36, velocity=0, time=37))
            previous = tick + 37

        def frames(at):
            total = 0.0
            for i, (start, tempo) in enumerate(tempos):
                stop = min(tempos[i + 1][0], at) if i + 1 < len(tempos) else at
                if stop > start:
                    total += (stop - start) * tempo / 1e6 / ticks_per_beat * 44100
            return total

        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "timing.mid")
            midi.save(path)
            result = run(SONGTOOL, "import", path, "-o", os.path.join(folder, "timing.bin"))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("180 notes", result.stdout)
            raw = os.path.join(folder, "timing.raw")
            result = run(SONGRENDER, "--song", os.path.join(folder, "timing.bin"), "--tail", "1", "-o", raw)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(raw, "rb") as pcm:
                found = onsets(pcm.read())
        self.assertEqual(len(found), len(times))
        worst = 0
        for index, (onset, tick) in enumerate(zip(found, times)):
            # A note delivered at frame D sounds from the instrument's next 256-frame
            # block; the onset's block therefore began at or after D, less than 256
            # frames after it. Some D in that span lies within 150 frames of the MIDI time.
            block = onset // 256 * 256
            wanted = frames(tick)
            self.assertTrue(block - 256 < wanted + 150 and block >= wanted - 150,
                            "note %d: onset %d, MIDI time %.1f" % (index, onset, wanted))
            worst = max(worst, abs(block - wanted))
        self.assertGreater(frames(times[-1]), 100 * 44100)


def player_env():
    env = dict(os.environ, SDL_AUDIODRIVER="dummy")
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    return env


def play(path, *args):
    """The player with no display (the terminal dialog) and end of input at once: exit 0."""
    return subprocess.run([path, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=player_env(), timeout=120)


@unittest.skipUnless(os.path.exists(SONGPLAYER), "no Linux player in this build")
class Packing(unittest.TestCase):
    def test_packed_player_and_damaged_packs(self):
        with tempfile.TemporaryDirectory() as folder:
            piece = os.path.join(folder, "piece")
            song = os.path.join(SOURCE, "fuzz", "corpus", "midi", "kicks.mid")
            result = run(SONGTOOL, "pack", "--song", song, "--title", "Eight Kicks", "--player", SONGPLAYER,
                         "-o", piece)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(os.access(piece, os.X_OK))
            result = play(piece)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn('playing "Eight Kicks"', result.stdout)
            with open(piece, "rb") as file:
                good = file.read()
            self.assertEqual(good.count(b"songplayer:piece"), 1)
            area = good.find(b"songplayer:piece")

            def damaged(offset, value, expected):
                data = bytearray(good)
                data[area + offset:area + offset + len(value)] = value
                bad = os.path.join(folder, "bad")
                with open(bad, "wb") as file:
                    file.write(data)
                os.chmod(bad, 0o755)
                result = play(bad)
                self.assertEqual(result.returncode, 2, expected)
                self.assertNotIn("playing", result.stdout)
                self.assertEqual(result.stderr.strip().splitlines(),
                                 ["songplayer: This piece's data is damaged (%s); it will not play." % expected])

            damaged(40 + 100, bytes([good[area + 140] ^ 1]), "checksum mismatch")  # in the song
            damaged(36, b"\0\0\0\0", "checksum mismatch")
            damaged(24, struct.pack("<I", 1 << 30), "the sizes in the header do not fit the data area")
            damaged(16, struct.pack("<I", 7), "unknown data version 7")

            # What cannot be packed.
            big = os.path.join(folder, "big.bin")
            run(SONGTOOL, "export", "-o", os.path.join(folder, "b.mid"))
            cases = [
                (["--song", song, "--player", SONGTOOL, "-o", piece], 2, "no piece data area in the player"),
                (["--song", song, "--title", "x" * 121, "--player", SONGPLAYER, "-o", piece], 2, "longer than 120"),
                (["--song", song, "--title", "a\tb", "--player", SONGPLAYER, "-o", piece], 2, "one line of printable text"),
                (["--song", song, "--player", SONGPLAYER, "-o", os.path.join(folder, "no", "x")], 1, "cannot write"),
            ]
            for args, code, message in cases:
                result = run(SONGTOOL, "pack", *args)
                self.assertEqual(result.returncode, code, args)
                self.assertIn(message, result.stderr, args)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, args)
            with open(piece, "rb") as file:
                self.assertEqual(file.read(), good)  # failed packs left the earlier piece alone
            # A song larger than the area: 70000 silent events.
            with open(big, "wb") as file:
                image = bytearray(struct.pack("<I", 5 * 70000))
                image += struct.pack("<16I", *([68] + [68 + 3 * 70000 + 2] * 15))
                image += b"\0" * 70000 + b"\xff\xff" + b"\0" * 70000 + b"\x80" * 70000 + b"\xff\xff"
                file.write(image)
            result = run(SONGTOOL, "pack", "--song", big, "--player", SONGPLAYER, "-o", piece)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn("the player holds 65536", result.stderr)

    def test_audition_options_check_files_as_songrender_does(self):
        with tempfile.TemporaryDirectory() as folder:
            short = os.path.join(folder, "short.bin")
            with open(short, "wb") as file:
                file.write(b"\0" * 30)
            cut = os.path.join(folder, "cut.bin")
            with open(cut, "wb") as file:
                file.write(struct.pack("<17I", 5, *([68] * 16)) + b"\x03")
            for option, path in (("--song", short), ("--song", cut), ("--presets", short),
                                 ("--song", os.path.join(folder, "missing.bin"))):
                render = run(SONGRENDER, option, path, "-o", os.path.join(folder, "x.wav"))
                player = play(SONGPLAYER, option, path)
                self.assertEqual(render.returncode, 2)
                self.assertEqual(player.returncode, 2)
                self.assertEqual(player.stderr.replace("songplayer: ", "", 1),
                                 render.stderr.replace("songrender: ", "", 1), (option, path))
            song = os.path.join(folder, "song.bin")
            run(SONGRENDER, "--dump-song", song)
            result = play(SONGPLAYER, "--song", song)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn('playing "%s"' % song, result.stdout)


class CommandLine(unittest.TestCase):
    def test_help_exit_codes_and_failed_writes(self):
        for verb in ("import", "export", "presets", "info"):
            result = run(SONGTOOL, verb, "--help")
            self.assertEqual(result.returncode, 0, verb)
            self.assertTrue(result.stdout.startswith("usage: songtool " + verb), verb)
        with tempfile.TemporaryDirectory() as folder:
            cases = [
                ([], 2, "usage: songtool"),
                (["dance"], 2, "songtool: unknown verb 'dance'"),
                (["import"], 2, "songtool import: import takes one MIDI file"),
                (["import", "x.mid", "--bogus"], 2, "songtool import: unknown option --bogus"),
                (["import", "/nonexistent.mid", "-o", "x.bin"], 2, "songtool import: cannot read /nonexistent.mid"),
                (["import", "x.mid", "-o", "y", "--map", "17:3"], 2, "--map takes CH:TRACK pairs"),
                (["export", "-o", os.path.join(folder, "no", "such", "dir.mid")], 1, "songtool export: cannot write"),
                (["presets", "--slot", "3", "-o", "x.bin"], 2, "--row and --slot go together"),
                (["info", os.path.join(SOURCE, "data", "song.txt")], 2, "songtool info: "),
            ]
            for args, code, message in cases:
                result = run(SONGTOOL, *args, cwd=folder)
                self.assertEqual(result.returncode, code, args)
                self.assertIn(message, result.stderr, args)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1 if args else result.stderr.count("\n"), args)
            self.assertEqual(os.listdir(folder), [])

    def test_text_export_and_mido_agree_with_the_image(self):
        with tempfile.TemporaryDirectory() as folder:
            song, mid, text = (os.path.join(folder, n) for n in ("song.bin", "song.mid", "song.txt"))
            self.assertEqual(run(SONGRENDER, "--dump-song", song).returncode, 0)
            self.assertEqual(run(SONGTOOL, "export", "-o", mid).returncode, 0)
            result = run(SONGTOOL, "import", mid, "-o", text)
            self.assertEqual(result.returncode, 0, result.stderr)
            compiled = os.path.join(folder, "compiled.bin")
            result = run(sys.executable, os.path.join(SOURCE, "tools", "songc.py"), text, compiled)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(song, "rb") as a, open(compiled, "rb") as b:
                self.assertEqual(a.read(), b.read())
            # mido hears the built-in song's 9434 events as 9433 note messages on 13
            # channels (the 9434th, a note-on of velocity 0, too) at 5 MIDI ticks a song tick.
            info = run(SONGTOOL, "info").stdout
            midi = mido.MidiFile(mid)
            self.assertEqual(midi.ticks_per_beat, 441)
            channels = {}
            for track in midi.tracks:
                for msg in track:
                    if msg.type in ("note_on", "note_off"):
                        channels[msg.channel] = channels.get(msg.channel, 0) + 1
            for line in info.splitlines()[1:14]:
                number, events = (int(w) for w in line.split()[:2])
                self.assertEqual(channels.get(number, 0), events, line)
            self.assertAlmostEqual(midi.length, 39984 * 220 / 44100, places=3)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
