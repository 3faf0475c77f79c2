"""The recording aligner of the end-to-end tests names each kind of fault it is meant
to catch, where it happened and how long it was, and passes an exact recording."""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recording  # noqa: E402

SECOND = recording.BYTES_PER_SECOND


class Align(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        generator = random.Random(12)
        # A quiet start (as songs have), then noise: every frame is distinct.
        cls.reference = b"\0" * 4000 + bytes(generator.randrange(256) for _ in range(6 * SECOND))
        cls.song = cls.reference[4000:]

    def events(self, played):
        events, matched = recording.align(b"\0" * 800 + played + b"\0" * 400, self.reference)
        return [(event.kind, event.at, event.frames) for event in events], matched

    def test_faults(self):
        song = self.song
        cases = [
            ("exact", song[:4 * SECOND], []),
            ("silence inserted", song[:SECOND] + b"\0" * 4000 + song[SECOND:3 * SECOND],
             [("inserted silence", SECOND, 1000)]),
            ("frames skipped", song[:SECOND] + song[SECOND + 8000:3 * SECOND], [("skip", SECOND, 2000)]),
            ("a second replayed (a looping buffer's underrun)",
             song[:2 * SECOND] + song[SECOND + 1200:2 * SECOND] + song[2 * SECOND:3 * SECOND],
             [("repeat", 2 * SECOND, (SECOND - 1200) // 4)]),
            ("frames changed", song[:SECOND] + b"\1\2\3\4" * 50 + song[SECOND + 200:3 * SECOND],
             [("changed frames", SECOND, 100)]),
            ("start lost", song[1200:3 * SECOND], [("skip", 0, 300)]),
        ]
        for name, played, expected in cases:
            with self.subTest(name):
                events, matched = self.events(played)
                self.assertEqual(events, expected)
                if not expected:
                    self.assertEqual(matched, len(played))


if __name__ == "__main__":
    unittest.main()
