"""Tests of the song compiler: errors name the line, the sequencer's clock is
simulated exactly, and the fitting keeps what it promises."""
import io
import os
import struct
import sys
import tempfile
import unittest
from contextlib import redirect_stderr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import songc  # noqa: E402

HEADER = "step 10\nmeter 4\ntrack 0 lead\n"
ROUND_TRIP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "song", "round_trip_song.txt")


def decode(image):
    """A plain decoder: per track the (time, status, note, velocity) events."""
    offsets = struct.unpack_from("<16I", image, 4)
    tracks = []
    for start in offsets:
        p, deltas = start, []
        while True:
            raw = image[p]
            if raw & 1:
                raw |= image[p + 1] << 8
                p += 2
                if raw == 0xFFFF:
                    break
            else:
                p += 1
            deltas.append(raw >> 1)
        n = len(deltas)
        status, notes = image[p:p + n], image[p + n:p + 2 * n]
        p += 2 * n
        events, time = [], 0
        for i in range(n):
            time += deltas[i]
            if notes[i] & 0x80:
                velocity = 127
            else:
                velocity = image[p]
                p += 1
            events.append((time, status[i], notes[i] & 0x7F, velocity))
        tracks.append(events)
    return tracks


class Errors(unittest.TestCase):
    CASES = [
        ("frobnicate 3\n", "line 4: unknown keyword 'frobnicate'"),
        ("pattern p\n  notes H4\nend\n", "line 5: bad note 'H4'"),
        ("pattern p\n  notes C4@200\nend\n", "line 5: velocity 200 outside 0..127"),
        ("pattern p bars 1\n  notes C4:3 D4:2\nend\n", "line 6: pattern 'p' has 5 steps, more than its 1 bars"),
        ("pattern p\n  hits C4 x.y.\nend\n", "line 5: bad grid character 'y'"),
        ("pattern p\n  notes C4\n", "line 4: pattern 'p' has no 'end'"),
        ("pattern p\n  notes [C4 E4\nend\n", "line 5: '[' without ']'"),
        ("pattern p\n  notes C4\nend\nsection s bars 1\n  lead q\nend\nform s\n", "line 8: unknown pattern 'q'"),
        ("pattern p\n  notes C4\nend\nsection s bars 1\n  bass p\nend\nform s\n", "line 8: unknown track 'bass'"),
        ("pattern p\n  notes C4\nend\nsection s bars 2\n  lead p*3\nend\nform s\n",
         "line 8: track 'lead' plays 3 bars in the 2-bar section 's'"),
        ("pattern p\n  notes C4:4\nend\nsection s bars 1\n  lead p\n  lead p\nend\nform s\n",
         "line 5: track 0: note 60 starts at tick 0 while the same note from line 5 still sounds"),
        ("pattern p\n  notes C4\nend\nsection s bars 1\n  lead p^100\nend\nform s\n",
         "line 8: transposition 100 outside -48..48"),
        ("section s bars 1\nend\nform s t\n", "line 6: unknown section 't'"),
        ("expect track 0 events many\n", "line 4: events must be a whole number, not 'many'"),
    ]

    def test_malformed_texts_name_the_line(self):
        for body, message in self.CASES:
            with self.subTest(body=body):
                with self.assertRaises(songc.SongError) as caught:
                    songc.compile_song(HEADER + body)
                self.assertIn(message, str(caught.exception))

    def test_unmet_figures_are_listed(self):
        text = HEADER + ("pattern p\n  notes C4\nend\nsection s bars 1\n  lead p\nend\nform s\n"
                         "expect track 0 events 4 sum 10 notes 60..61\nexpect size 90\n")
        with self.assertRaises(songc.SongError) as caught:
            songc.compile_song(text)
        message = str(caught.exception)
        for figure in ("track 0 events: got 2, expected 4", "track 0 notes: got (60, 60), expected (60, 61)",
                       "size: got 107, expected 90"):
            self.assertIn(figure, message)
        self.assertNotIn("sum", message)

    def test_command_line_reports_file_and_line(self):
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "bad.txt")
            with open(source, "w") as out:
                out.write(HEADER + "pattern p\n  notes C4:0\nend\n")
            stderr = io.StringIO()
            with redirect_stderr(stderr):
                code = songc.main(["songc.py", source, os.path.join(folder, "out.bin")])
            self.assertEqual(code, 1)
            self.assertIn("bad.txt: line 5: duration 0 must be at least 1", stderr.getvalue())
            self.assertFalse(os.path.exists(os.path.join(folder, "out.bin")))


class Clock(unittest.TestCase):
    def test_clock_is_the_rounded_single_precision_product(self):
        factor = struct.unpack("<f", struct.pack("<f", 0.022727273))[0]
        for frames in list(range(0, 200000, 100)) + [8878100, 2 ** 31 - 100, 2 ** 40]:
            self.assertEqual(songc.clock_of(frames), round(frames * factor), frames)

    def test_pass_matches_a_block_by_block_sequencer(self):
        def reference(times):
            clock = frames = previous = 0
            for t in times:
                target = clock + 5 * (t - previous)
                previous = t
                while clock < target:
                    frames += 100
                    clock = songc.clock_of(frames)
            return frames

        cases = [[0], [1], [0, 0, 3], [5, 10, 11, 12, 300, 301, 2000], list(range(0, 3000, 21)),
                 sorted({(i * 37) % 5000 for i in range(400)})]
        for times in cases:
            times = sorted(set(times))
            self.assertEqual(songc.pass_frames(times), reference(times), times[:6])


class Fitting(unittest.TestCase):
    def setUp(self):
        with open(ROUND_TRIP) as source:
            self.text = source.read()

    def test_frames_are_met_by_one_tick_moves_that_keep_the_figures(self):
        plain = decode(songc.compile_song(self.text))
        fitted = decode(songc.compile_song(self.text + "expect frames 112400\n"))
        times = sorted({e[0] for track in fitted for e in track})
        self.assertEqual(songc.pass_frames(times), 112400)
        for before, after in zip(plain, fitted):
            self.assertEqual([e[1:] for e in before], [e[1:] for e in after])
            self.assertEqual(before[-1][0] if before else 0, after[-1][0] if after else 0)
            for (t0, *_), (t1, *_) in zip(before, after):
                self.assertLessEqual(abs(t0 - t1), 1)

    def test_unreachable_frames_fail_clearly(self):
        with self.assertRaises(songc.SongError) as caught:
            songc.compile_song(self.text + "expect frames 200000\n")
        self.assertIn("one pass lasts", str(caught.exception))

    def test_track_size_out_of_reach_fails(self):
        text = self.text.replace("bytes 73", "bytes 80")
        with self.assertRaises(songc.SongError) as caught:
            songc.compile_song(text)
        self.assertIn("track 0: the notes need 72..75 bytes, expected 80", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
