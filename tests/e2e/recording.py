"""Aligns a recording of the player with songrender's output and names every place
where the two part: inserted silence (the sound server ran dry), a skip (sound lost),
a repeat (older sound played again, as a looping buffer does after an underrun) or
changed frames. Shared by the Linux and the Wine end-to-end tests.

All data is 16-bit stereo PCM at 44100 frames a second, 4 bytes a frame.
"""

BYTES_PER_SECOND = 176400
FRAME = 4
SILENT_FRAME = b"\0" * FRAME
KEY_BYTES = 4096          # what is looked up to find where the recording goes on
SEARCH_BYTES = 3 * BYTES_PER_SECOND   # how far before and after the expected place
STEP_BYTES = 400          # how far an unmatched stretch is walked at a time


def strip_leading_silence(data):
    start = 0
    while start + FRAME <= len(data) and data[start:start + FRAME] == SILENT_FRAME:
        start += FRAME
    return data[start:]


def strip_trailing_silence(data):
    end = len(data) // FRAME * FRAME
    while end >= FRAME and data[end - FRAME:end] == SILENT_FRAME:
        end -= FRAME
    return data[:end]


def common_run(a, at, b, bt):
    """How many bytes, in whole frames, a from `at` and b from `bt` have in common."""
    limit = min(len(a) - at, len(b) - bt)
    same, step = 0, 65536
    while step >= FRAME:
        while same + step <= limit and a[at + same:at + same + step] == b[bt + same:bt + same + step]:
            same += step
        step //= 2
    return same // FRAME * FRAME


def silent_run(data, at):
    end = at
    while end + FRAME <= len(data) and data[end:end + FRAME] == SILENT_FRAME:
        end += FRAME
    return end - at


def locate(reference, key, expected):
    """The frame-aligned place of key in reference nearest to `expected`, searched
    within SEARCH_BYTES of it; None when it is not there."""
    low, high = max(0, expected - SEARCH_BYTES), min(len(reference), expected + SEARCH_BYTES + len(key))
    best = None
    at = reference.find(key, low, high)
    while at != -1:
        if at % FRAME == 0 and (best is None or abs(at - expected) < abs(best - expected)):
            best = at
        at = reference.find(key, at + 1, high)
    return best


class Event:
    def __init__(self, kind, at, frames):
        self.kind, self.at, self.frames = kind, at, frames

    def __str__(self):
        return f"{self.kind} of {self.frames} frames ({self.frames / 44.1:.1f} ms) at {self.at / BYTES_PER_SECOND:.3f} s"


def align(capture, reference):
    """Walks the recording (without its leading and trailing silence) along the
    reference (without its leading silence). Returns (events, matched bytes): where
    the recording left the reference, and how much of it was exactly the reference."""
    played = strip_trailing_silence(strip_leading_silence(capture))
    expected = strip_leading_silence(reference)
    events, matched = [], 0
    i = j = 0
    while i < len(played):
        run = common_run(played, i, expected, j)
        matched += run
        i, j = i + run, j + run
        if i >= len(played):
            break
        if j >= len(expected):
            events.append(Event("sound past the end of the reference", i, (len(played) - i) // FRAME))
            break
        # The recording leaves the reference at i. Find where it goes on: the first
        # sounding frames from i, looked up near where they would be without a jump.
        start = i
        a = i + silent_run(played, i)
        while a < len(played):
            key = played[a:a + KEY_BYTES]
            found = locate(expected, key, j + (a - i)) if key.strip(b"\0") else None
            if found is not None:
                break
            a += STEP_BYTES
        if a >= len(played):
            events.append(Event("unmatched sound up to the end", start, (len(played) - start) // FRAME))
            break
        shift = found - (j + (a - i))   # > 0: reference frames missing; < 0: extra frames
        silent = silent_run(played, i) >= a - i
        if shift == 0:
            events.append(Event("changed frames", start, (a - i) // FRAME))
        elif shift < 0 and silent and -shift <= a - i:
            events.append(Event("inserted silence", start, -shift // FRAME))
        elif shift < 0:
            events.append(Event("repeat", start, -shift // FRAME))
        else:
            events.append(Event("skip", start, shift // FRAME))
        i, j = a, found
    return events, matched
