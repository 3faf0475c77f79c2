#!/usr/bin/env python3
"""Compiles a song text (data/song.txt) into the song image.

usage: songc.py SONG.txt OUTPUT.bin [--report]

The text is line based; '#' at the start of a line or after a space starts a comment.

  step 21                 ticks per step (a step is the grid unit, a sixteenth)
  meter 16                steps per bar
  track 5 kick            track index 0..15 and the name the arrangement uses

  pattern NAME [bars N] [unit S] [gate T] [len T] [vel V]
    notes TOKEN ...       a melodic line; further 'notes' lines continue it
    voice                 starts a second line from the pattern's beginning
    hits NOTE GRID        one drum line: one character per step ([NOTE ...] hits a chord)
    play ITEM ...         other patterns one after another (items as in sections)
  end

  section NAME bars N [swing T]
    TRACK ITEM ...        patterns played one after another from the section start;
                          a track may have several lines (layers)
  end

  form SECTION SECTION ...  the order of the sections in the song

  expect ...              figures the image must reproduce (see check_expectations)

Melodic tokens: NOTE, [NOTE NOTE ...] (a chord) or '.' (a rest), then optionally
':STEPS' (duration, default 'unit' steps), '@VEL' (velocity) and '=TICKS' (exact
sounding length). A note sounds for 'len' ticks if the pattern sets it, else for its
duration minus 'gate' ticks. 'vel' is one velocity or a cycle (vel 112,80,96) that
notes and 'x' hits without their own velocity take in turn (default 127).
Notes are names (C4 = 60, Eb3, F#5, Cb4 = 59) or numbers 0..127.
Grid characters: '.' rest, 'x' hit at the pattern velocity, '0'..'9' a hit at
velocity 0, 15, 29, 43, 57, 71, 85, 99, 113, 127; '|' and spaces are ignored.
Hits sound for 'len' ticks (default one step minus 'gate').
'swing T' delays the odd steps of a section (the second and fourth sixteenth of each
beat) by T ticks; every note-on and note-off moves with the step it falls in or leads
up to, so a note-off a few ticks before a step stays that far before it.
Arrangement items: NAME, NAME*K (K times), NAME^T (transposed T semitones), '.' (a bar
of rest), '.*K'. A section's line may be shorter than the section, never longer.

After composing, the compiler fits the image to the 'expect' figures: it may move
single note-offs by one tick (never a track's last event) so that one pass through
the sequencer lasts exactly the expected number of frames, and it stores some
velocity-127 note-ons with an explicit velocity byte so that every track has exactly
its expected size. It fails, naming the figure, when the song cannot meet them.
"""
import struct
import sys

NOTE_ON, NOTE_OFF = 144, 128
TRACKS = 16
MAX_DELTA = 32766
GRID_VELOCITY = {str(d): v for d, v in enumerate((0, 15, 29, 43, 57, 71, 85, 99, 113, 127))}
LETTERS = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}

# The sequencer's clock: framesWritten x 0.022727273f, rounded to nearest even.
# The single-precision factor is exactly 3050403 / 2^27.
CLOCK_NUMERATOR, CLOCK_SHIFT = 3050403, 27
BLOCK_FRAMES, TICK_CLOCK = 100, 5


class SongError(Exception):
    pass


def fail(line, message):
    raise SongError("line %d: %s" % (line, message) if line else message)


def parse_note(text, line):
    if text.isdigit():
        value = int(text)
    else:
        letter = text[:1].upper()
        if letter not in LETTERS:
            fail(line, "bad note '%s'" % text)
        rest, shift = text[1:], 0
        while rest[:1] in ("b", "#"):
            shift += -1 if rest[0] == "b" else 1
            rest = rest[1:]
        try:
            octave = int(rest)
        except ValueError:
            fail(line, "bad note '%s' (expected e.g. Eb4, F#2, 60)" % text)
        value = 12 * (octave + 1) + LETTERS[letter] + shift
    if not 0 <= value <= 127:
        fail(line, "note '%s' outside 0..127" % text)
    return value


def parse_int(text, line, what, low=None, high=None):
    try:
        value = int(text)
    except ValueError:
        fail(line, "%s must be a whole number, not '%s'" % (what, text))
    if high is None and low is not None and value < low:
        fail(line, "%s %d must be at least %d" % (what, value, low))
    if (low is not None and value < low) or (high is not None and value > high):
        fail(line, "%s %d outside %s..%s" % (what, value, low, high))
    return value


def parse_options(words, line, allowed):
    options = {}
    if len(words) % 2:
        fail(line, "options come in pairs: %s" % " ".join(words))
    for key, value in zip(words[0::2], words[1::2]):
        if key not in allowed:
            fail(line, "unknown option '%s' (known: %s)" % (key, ", ".join(allowed)))
        if key == "vel":
            options[key] = [parse_int(v, line, "velocity", 0, 127) for v in value.split(",")]
        else:
            options[key] = parse_int(value, line, key, 0)
    return options


class Note:
    __slots__ = ("start", "length", "pitch", "velocity", "line")

    def __init__(self, start, length, pitch, velocity, line):
        self.start, self.length, self.pitch, self.velocity, self.line = start, length, pitch, velocity, line


class Pattern:
    def __init__(self, name, line, options):
        self.name, self.line = name, line
        self.bars = options.get("bars")
        self.unit = options.get("unit", 1)
        self.gate = options.get("gate", 0)
        self.hit_length = options.get("len")
        self.velocities = options.get("vel", [127])
        self.velocity_index = 0
        self.notes = []  # (start tick, length, pitch, velocity, line) relative to the pattern
        self.voice_end = 0  # steps used by the current melodic line
        self.play_end = 0  # ticks used by the 'play' lines
        self.steps = 0

    def next_velocity(self):
        velocity = self.velocities[self.velocity_index % len(self.velocities)]
        self.velocity_index += 1
        return velocity


class Song:
    def __init__(self):
        self.step, self.meter = None, None
        self.tracks = {}  # name -> index
        self.patterns = {}
        self.sections = {}
        self.form = None
        self.expect = {"track": {}}


def parse_token(token, pattern, song, line):
    """NOTE, [CHORD] or '.', followed by ':STEPS', '@VEL' and '=TICKS' in any order."""
    end = token.index("]") + 1 if token.startswith("[") and "]" in token else len(token)
    if not token.startswith("["):
        for mark in ":@=":
            if mark in token:
                end = min(end, token.index(mark))
    body, rest = token[:end], token[end:]
    velocity, duration, exact = None, pattern.unit, None
    seen = set()
    while rest:
        mark = rest[0]
        if mark not in ":@=" or mark in seen:
            fail(line, "bad token '%s'" % token)
        seen.add(mark)
        cut = len(rest)
        for other in ":@=":
            if other in rest[1:]:
                cut = min(cut, rest.index(other, 1))
        text, rest = rest[1:cut], rest[cut:]
        if mark == ":":
            duration = parse_int(text, line, "duration", 1)
        elif mark == "@":
            velocity = parse_int(text, line, "velocity", 0, 127)
        else:
            exact = parse_int(text, line, "length", 1)
    if body == ".":
        return [], duration, None, velocity
    if velocity is None:
        velocity = pattern.next_velocity()
    if body.startswith("[") and body.endswith("]"):
        names = body[1:-1].split()
        if not names:
            fail(line, "empty chord")
        pitches = [parse_note(n, line) for n in names]
    else:
        pitches = [parse_note(body, line)]
    return pitches, duration, exact, velocity


def split_tokens(text, line):
    """Splits a notes line into tokens, keeping chords [..] together."""
    tokens, current, depth = [], "", 0
    for ch in text:
        if ch == "[":
            depth += 1
        elif ch == "]":
            depth -= 1
            if depth < 0:
                fail(line, "']' without '['")
        if ch.isspace() and depth == 0:
            if current:
                tokens.append(current)
            current = ""
        else:
            current += ch
    if depth:
        fail(line, "'[' without ']'")
    if current:
        tokens.append(current)
    return tokens


def add_notes_line(pattern, text, song, line):
    for token in split_tokens(text, line):
        pitches, duration, exact, velocity = parse_token(token, pattern, song, line)
        start = pattern.voice_end * song.step
        if exact is not None:
            length = exact
        elif pattern.hit_length:
            length = pattern.hit_length
        else:
            length = duration * song.step - pattern.gate
        if pitches and length < 1:
            fail(line, "note '%s' would sound for %d ticks" % (token, length))
        for pitch in pitches:
            pattern.notes.append((start, length, pitch, velocity, line))
        pattern.voice_end += duration
        pattern.steps = max(pattern.steps, pattern.voice_end)


def add_hits_line(pattern, words, song, line):
    if len(words) < 2:
        fail(line, "hits needs a note and a grid")
    text = " ".join(words)
    if text.startswith("["):
        close = text.find("]")
        if close < 0:
            fail(line, "'[' without ']'")
        pitches = [parse_note(n, line) for n in text[1:close].split()]
        if not pitches:
            fail(line, "empty chord")
        grid = text[close + 1:]
    else:
        pitches = [parse_note(words[0], line)]
        grid = " ".join(words[1:])
    grid = grid.replace("|", "").replace(" ", "")
    if not grid:
        fail(line, "hits needs a grid after the note")
    length = pattern.hit_length if pattern.hit_length else song.step - pattern.gate
    for index, ch in enumerate(grid):
        if ch == ".":
            continue
        if ch == "x":
            velocity = pattern.next_velocity()
        elif ch in GRID_VELOCITY:
            velocity = GRID_VELOCITY[ch]
        else:
            fail(line, "bad grid character '%s' (use . x 0-9)" % ch)
        for pitch in pitches:
            pattern.notes.append((index * song.step, length, pitch, velocity, line))
    pattern.steps = max(pattern.steps, len(grid))


def add_play_line(pattern, words, song, line):
    """Places other patterns one after another inside this one."""
    bar_ticks = song.step * song.meter
    for word in words:
        inner, repeat, transpose = parse_item(word, song, line)
        for _ in range(repeat):
            if inner is not None:
                if inner is pattern:
                    fail(line, "pattern '%s' plays itself" % pattern.name)
                for start, length, pitch, velocity, origin in inner.notes:
                    if not 0 <= pitch + transpose <= 127:
                        fail(line, "pattern '%s' transposed by %d leaves 0..127" % (inner.name, transpose))
                    pattern.notes.append((pattern.play_end + start, length, pitch + transpose, velocity, origin))
                pattern.play_end += inner.bars * bar_ticks
            else:
                pattern.play_end += bar_ticks
    pattern.steps = max(pattern.steps, pattern.play_end // song.step)


def parse_item(text, song, line):
    repeat, transpose = 1, 0
    if "*" in text:
        text, count = text.split("*", 1)
        repeat = parse_int(count, line, "repeat count", 1)
    if "^" in text:
        text, shift = text.split("^", 1)
        transpose = parse_int(shift, line, "transposition", -48, 48)
    if text == ".":
        return None, repeat, 0
    if text not in song.patterns:
        fail(line, "unknown pattern '%s'" % text)
    return song.patterns[text], repeat, transpose


def parse_expect(words, song, line):
    if not words:
        fail(line, "expect what?")
    if words[0] == "track":
        if len(words) < 2:
            fail(line, "expect track needs a track")
        index = parse_int(words[1], line, "track", 0, TRACKS - 1)
        figures = {}
        rest = words[2:]
        if len(rest) % 2:
            fail(line, "expect track: figures come in pairs")
        for key, value in zip(rest[0::2], rest[1::2]):
            if key == "notes":
                if value == "-":
                    figures[key] = None
                else:
                    low, _, high = value.partition("..")
                    figures[key] = (parse_note(low, line), parse_note(high or low, line))
            elif key in ("events", "sum", "bytes", "silent"):
                figures[key] = parse_int(value, line, key, 0)
            else:
                fail(line, "unknown track figure '%s'" % key)
        song.expect["track"][index] = figures
    elif words[0] in ("length", "size", "frames", "events") and len(words) == 2:
        song.expect[words[0]] = parse_int(words[1], line, words[0], 0)
    elif words[0] == "offsets":
        song.expect["offsets"] = [parse_int(w, line, "offset", 0) for w in words[1:]]
        if len(song.expect["offsets"]) != TRACKS:
            fail(line, "expect offsets needs %d numbers" % TRACKS)
    else:
        fail(line, "unknown expectation '%s'" % " ".join(words))


def strip_comment(raw):
    """'#' starts a comment at the start of a line or after a space (C#4 is a note)."""
    for index, ch in enumerate(raw):
        if ch == "#" and (index == 0 or raw[index - 1].isspace()):
            return raw[:index]
    return raw


def parse(text):
    song = Song()
    pattern = section = None
    for number, raw in enumerate(text.splitlines(), 1):
        raw = strip_comment(raw)
        words = raw.split()
        if not words:
            continue
        keyword = words[0]
        if pattern is not None:
            if keyword == "end":
                if pattern.bars is None:
                    pattern.bars = max(1, -(-pattern.steps // song.meter))
                if pattern.steps > pattern.bars * song.meter:
                    fail(number, "pattern '%s' has %d steps, more than its %d bars" % (
                        pattern.name, pattern.steps, pattern.bars))
                pattern = None
            elif keyword == "notes":
                add_notes_line(pattern, raw.split(None, 1)[1] if len(words) > 1 else "", song, number)
            elif keyword == "voice":
                pattern.voice_end = 0
            elif keyword == "hits":
                add_hits_line(pattern, words[1:], song, number)
            elif keyword == "play":
                add_play_line(pattern, words[1:], song, number)
            else:
                fail(number, "expected notes, voice, hits, play or end inside pattern '%s'" % pattern.name)
            continue
        if section is not None:
            if keyword == "end":
                section = None
                continue
            if keyword not in song.tracks:
                fail(number, "unknown track '%s' in section '%s'" % (keyword, section["name"]))
            items = [parse_item(w, song, number) for w in words[1:]]
            bars = sum((p.bars if p else 1) * r for p, r, _ in items)
            if bars > section["bars"]:
                fail(number, "track '%s' plays %d bars in the %d-bar section '%s'" % (
                    keyword, bars, section["bars"], section["name"]))
            section["lines"].append((keyword, items, number))
            continue
        if keyword in ("step", "meter"):
            if len(words) != 2:
                fail(number, "%s takes one number" % keyword)
            setattr(song, keyword, parse_int(words[1], number, keyword, 1))
        elif keyword == "track":
            if len(words) != 3:
                fail(number, "track takes an index and a name")
            index = parse_int(words[1], number, "track", 0, TRACKS - 1)
            if words[2] in song.tracks or index in song.tracks.values():
                fail(number, "track %s declared twice" % words[2])
            song.tracks[words[2]] = index
        elif keyword == "pattern":
            if song.step is None or song.meter is None:
                fail(number, "set step and meter before the first pattern")
            if len(words) < 2:
                fail(number, "pattern needs a name")
            if words[1] in song.patterns:
                fail(number, "pattern '%s' defined twice" % words[1])
            pattern = Pattern(words[1], number, parse_options(words[2:], number, ("bars", "unit", "gate", "len", "vel")))
            song.patterns[words[1]] = pattern
        elif keyword == "section":
            if len(words) not in (4, 6) or words[2] != "bars" or (len(words) == 6 and words[4] != "swing"):
                fail(number, "expected 'section NAME bars N [swing T]'")
            if words[1] in song.sections:
                fail(number, "section '%s' defined twice" % words[1])
            section = {"name": words[1], "bars": parse_int(words[3], number, "bars", 1), "lines": [],
                       "swing": parse_int(words[5], number, "swing", -10, 10) if len(words) == 6 else 0}
            song.sections[words[1]] = section
        elif keyword == "form":
            for name in words[1:]:
                if name not in song.sections:
                    fail(number, "unknown section '%s'" % name)
            song.form = words[1:]
        elif keyword == "expect":
            parse_expect(words[1:], song, number)
        else:
            fail(number, "unknown keyword '%s'" % keyword)
    if pattern is not None:
        fail(pattern.line, "pattern '%s' has no 'end'" % pattern.name)
    if section is not None:
        fail(0, "section '%s' has no 'end'" % section["name"])
    if song.form is None:
        fail(0, "no 'form' line")
    return song


def arrange(song):
    """Places every pattern of the form; returns the notes of each track."""
    tracks = [[] for _ in range(TRACKS)]
    bar_ticks = song.step * song.meter
    position = 0
    for name in song.form:
        section = song.sections[name]
        swing = section["swing"]

        def swung(t):
            # Every time moves with the step it leads up to: the odd steps by 'swing'.
            step = -(-t // song.step)
            return t + (swing if step % 2 else 0)
        for track_name, items, line in section["lines"]:
            at = position
            for pattern, repeat, transpose in items:
                for _ in range(repeat):
                    if pattern is None:
                        at += bar_ticks
                        continue
                    for start, length, pitch, velocity, origin in pattern.notes:
                        value = pitch + transpose
                        if not 0 <= value <= 127:
                            fail(line, "pattern '%s' transposed by %d leaves 0..127" % (pattern.name, transpose))
                        begin, end = swung(at + start), swung(at + start + length)
                        if end <= begin:
                            fail(line, "swing leaves a note of pattern '%s' without length" % pattern.name)
                        tracks[song.tracks[track_name]].append(Note(begin, end - begin, value, velocity, origin))
                    at += pattern.bars * bar_ticks
        position += section["bars"] * bar_ticks
    return tracks


def events_of(notes):
    """Note list -> time-ordered events (time, status, pitch, velocity); offs before ons."""
    keyed = []
    for order, note in enumerate(notes):
        keyed.append((note.start, 1, order, NOTE_ON, note.pitch, note.velocity))
        keyed.append((note.start + note.length, 0, order, NOTE_OFF, note.pitch, 0))
    keyed.sort()
    return [(t, status, pitch, velocity) for t, _, _, status, pitch, velocity in keyed]


def check_overlaps(track, notes):
    sounding = {}
    for note in sorted(notes, key=lambda n: (n.start, n.pitch)):
        previous = sounding.get(note.pitch)
        if previous is not None and previous.start + previous.length > note.start:
            fail(note.line, "track %d: note %d starts at tick %d while the same note from line %d still sounds" % (
                track, note.pitch, note.start, previous.line))
        sounding[note.pitch] = note


def natural_size(events):
    """Track size with every velocity-127 note-on stored without a velocity byte."""
    size, time = 2, 0
    for t, status, pitch, velocity in events:
        delta = t - time
        time = t
        size += 1 if delta < 128 else 2
        size += 2
        if not (status == NOTE_ON and velocity == 127):
            size += 1
    return size


def encode_track(events, explicit127):
    """Encodes one track; the first 'explicit127' velocity-127 note-ons get a byte."""
    deltas, status_bytes, notes, velocities = bytearray(), bytearray(), bytearray(), bytearray()
    time = 0
    for t, status, pitch, velocity in events:
        delta = t - time
        time = t
        if delta > MAX_DELTA:
            raise SongError("a gap of %d ticks is longer than the format allows (%d)" % (delta, MAX_DELTA))
        if delta < 128:
            deltas.append(delta * 2)
        else:
            deltas += struct.pack("<H", delta * 2 + 1)
        status_bytes.append(status)
        if status == NOTE_ON and velocity == 127 and explicit127 <= 0:
            notes.append(0x80 | pitch)
        else:
            if status == NOTE_ON and velocity == 127:
                explicit127 -= 1
            notes.append(pitch)
            velocities.append(velocity)
    return bytes(deltas) + b"\xff\xff" + bytes(status_bytes) + bytes(notes) + bytes(velocities)


def clock_of(frames):
    product = frames * CLOCK_NUMERATOR
    whole, fraction = product >> CLOCK_SHIFT, product & ((1 << CLOCK_SHIFT) - 1)
    half = 1 << (CLOCK_SHIFT - 1)
    return whole + (1 if fraction > half or (fraction == half and whole & 1) else 0)


def first_block_reaching(target, blocks):
    """The first block count after 'blocks' whose clock reaches 'target'."""
    per_block = BLOCK_FRAMES * CLOCK_NUMERATOR / float(1 << CLOCK_SHIFT)
    guess = max(blocks + 1, int((target - 1) / per_block) - 1)
    while clock_of(guess * BLOCK_FRAMES) < target:
        guess += 1
    return guess


def run_sequencer(times, start=0, state=(0, 0, 0), trace=None, reference=None):
    """Runs the sequencer's clock over the sorted distinct event times 'times' (ticks)
    from index 'start' with state (clock, blocks, previous time). Records the state
    after each time into 'trace' if given; stops early, returning None, once the
    state meets 'reference' (a trace of another run) again. Returns the blocks."""
    clock, blocks, previous = state
    for index in range(start, len(times)):
        t = times[index]
        target = clock + TICK_CLOCK * (t - previous)
        previous = t
        if clock < target:
            blocks = first_block_reaching(target, blocks)
            clock = clock_of(blocks * BLOCK_FRAMES)
        if trace is not None:
            trace.append((clock, blocks, previous))
        if reference is not None and index > start and reference[index] == (clock, blocks, previous):
            return None
    return blocks


def pass_frames(times):
    """Frames the sequencer renders in one pass, from its start until the last event."""
    return run_sequencer(times) * BLOCK_FRAMES


def distinct_times(tracks):
    times = set()
    for notes in tracks:
        for note in notes:
            times.add(note.start)
            times.add(note.start + note.length)
    return sorted(times)


def fit_frames(song, tracks, target):
    """Moves whole columns of events (every event at one tick, in all tracks) by one
    tick, earlier or later, until one pass lasts 'target' frames. A column never
    moves onto or past a neighbouring event time, so no event changes order, and
    columns holding a track's last event stay, so every delta sum stays. Most moves
    are absorbed by the clock's rounding a few events later; those near the end are
    not, so the search runs from the end backwards. Returns the number of moves."""
    times = distinct_times(tracks)
    trace = []
    blocks = run_sequencer(times, trace=trace)
    frames = blocks * BLOCK_FRAMES
    ends = {max(n.start + n.length for n in notes) for notes in tracks if notes}
    column = {}
    for index, notes in enumerate(tracks):
        for note in notes:
            column.setdefault(note.start, []).append((index, note, True))
            column.setdefault(note.start + note.length, []).append((index, note, False))
    wanted = {i: f["bytes"] for i, f in song.expect["track"].items() if "bytes" in f}

    def fits(indices):
        for index in indices:
            if index in wanted:
                events = events_of(tracks[index])
                natural = natural_size(events)
                ones = sum(1 for _, st, _, v in events if st == NOTE_ON and v == 127)
                if not natural <= wanted[index] <= natural + ones:
                    return False
        return True

    def move(t, shift):
        for index, note, is_start in column[t]:
            if is_start:
                note.start += shift
                note.length -= shift
            else:
                note.length += shift
        column[t + shift] = column.pop(t)

    moves = 0
    while frames != target and moves < 200:
        improved = False
        for position in range(len(times) - 1, 0, -1):
            t = times[position]
            if t in ends:
                continue
            for shift in (1, -1):
                new = t + shift
                if new <= times[position - 1] or (position + 1 < len(times) and new >= times[position + 1]):
                    continue
                if any(n.length - shift < 1 if st else n.length + shift < 1 for _, n, st in column[t]):
                    continue
                times[position] = new
                result = run_sequencer(times, position, trace[position - 1], reference=trace)
                if result is not None and abs(result * BLOCK_FRAMES - target) < abs(frames - target):
                    move(t, shift)
                    if fits({index for index, _, _ in column[new]}):
                        frames = result * BLOCK_FRAMES
                        trace = []
                        run_sequencer(times, trace=trace)
                        moves += 1
                        improved = True
                        break
                    move(new, -shift)
                times[position] = t
            if improved:
                break
        if not improved:
            break
    if frames != target:
        raise SongError("one pass lasts %d frames, expected %d; %d one-tick moves could not close the gap "
                        "(change a section's swing)" % (frames, target, moves))
    return moves


def compile_song(text, report=None):
    song = parse(text)
    tracks = arrange(song)
    for index, notes in enumerate(tracks):
        check_overlaps(index, notes)
    moves = 0
    if "frames" in song.expect:
        moves = fit_frames(song, tracks, song.expect["frames"])
    blocks, summary = [], []
    for index, notes in enumerate(tracks):
        events = events_of(notes)
        natural = natural_size(events)
        figures = song.expect["track"].get(index, {})
        want = figures.get("bytes", natural)
        spare = sum(1 for _, s, _, v in events if s == NOTE_ON and v == 127)
        if not natural <= want <= natural + spare:
            raise SongError("track %d: the notes need %d..%d bytes, expected %d" % (
                index, natural, natural + spare, want))
        block = encode_track(events, want - natural)
        blocks.append(block)
        summary.append(track_summary(index, events, block))
    offsets, position = [], 4 + 4 * TRACKS
    for block in blocks:
        offsets.append(position)
        position += len(block)
    total_events = sum(s["events"] for s in summary)
    image = struct.pack("<17I", 5 * total_events, *offsets) + b"".join(blocks)
    frames = pass_frames(distinct_times(tracks))
    check_expectations(song, summary, image, offsets, frames)
    if report:
        write_report(report, summary, image, offsets, frames, moves, song)
    return image


def track_summary(index, events, block):
    pitches = [p for _, _, p, _ in events]
    return {
        "track": index,
        "events": len(events),
        "sum": events[-1][0] if events else 0,
        "notes": (min(pitches), max(pitches)) if pitches else None,
        "bytes": len(block),
        "silent": sum(1 for _, s, _, v in events if s == NOTE_ON and v == 0),
        "ons": sum(1 for _, s, _, _ in events if s == NOTE_ON),
    }


def check_expectations(song, summary, image, offsets, frames):
    problems = []
    for index, figures in sorted(song.expect["track"].items()):
        for key, want in figures.items():
            got = summary[index][key]
            if got != want:
                problems.append("track %d %s: got %s, expected %s" % (index, key, got, want))
    whole = {"length": struct.unpack_from("<I", image)[0], "size": len(image), "frames": frames,
             "events": sum(s["events"] for s in summary), "offsets": offsets}
    for key in ("length", "size", "frames", "events", "offsets"):
        if key in song.expect and song.expect[key] != whole[key]:
            problems.append("%s: got %s, expected %s" % (key, whole[key], song.expect[key]))
    if problems:
        raise SongError("the song does not meet its figures:\n  " + "\n  ".join(problems))


def write_report(stream, summary, image, offsets, frames, moves, song):
    names = {i: n for n, i in song.tracks.items()}
    stream.write("track name       events    sum  notes    bytes offset  silent\n")
    for s, offset in zip(summary, offsets):
        notes = "%d..%d" % s["notes"] if s["notes"] else "-"
        stream.write("%5d %-9s %7d %6d  %-7s %6d %6d %6d\n" % (
            s["track"], names.get(s["track"], ""), s["events"], s["sum"], notes, s["bytes"], offset, s["silent"]))
    stream.write("songLength %d, size %d, one pass %d frames (%.2f s), %d one-tick moves\n" % (
        struct.unpack_from("<I", image)[0], len(image), frames, frames / 44100.0, moves))


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    if len(args) != 2 or any(a not in ("--report",) for a in argv[1:] if a.startswith("--")):
        sys.stderr.write("usage: songc.py SONG.txt OUTPUT.bin [--report]\n")
        return 2
    try:
        with open(args[0], encoding="utf-8") as source:
            text = source.read()
    except OSError as error:
        sys.stderr.write("songc: %s\n" % error)
        return 1
    try:
        image = compile_song(text, sys.stdout if "--report" in argv else None)
    except SongError as error:
        sys.stderr.write("%s: %s\n" % (args[0], error))
        return 1
    with open(args[1], "wb") as out:
        out.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
