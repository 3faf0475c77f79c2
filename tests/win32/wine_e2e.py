#!/usr/bin/env python3
"""The Windows program end to end under Wine, on a virtual display with a window
manager and a private PulseAudio server with a null sink.

    wine_e2e.py --player songplayer.exe --render songrender.exe [--linux-render songrender]
                [--songtool songtool]

Cases (each with its own run of the player):
  return      the dialog appears; the null sink's monitor is recorded for a few
              seconds; Return ends the program with exit code 1; the recording, once
              past its leading silence, is the offline render of the same frames
  alt-f4      Alt+F4 closes the dialog: exit code 0
  escape      Escape leaves the dialog open and the music playing (the null sink keeps
              receiving sound); Return then ends it with 1
  no-server   no sound server: the box "Couldn't create DirectSound object!" (caption
              "Error") comes first; dismissed, the dialog appears; Return gives 1
  load        the return case for --load-seconds (30) while twice as many busy
              processes as cores spin at normal priority: the recording, aligned with
              the offline render, is reported with every dropout located and named
  platform    direct_sound_system_test.exe (built beside the player): a null or refused
              foreground window falls back to the desktop window
  renders     songrender.exe under Wine writes exactly the bytes of the Linux
              songrender (only with --linux-render): the built-in song and presets for
              a whole pass, and seeded random variations of the preset table that
              reach every module, every other one with a random song for all 13
              instruments
  packed      (with --songtool) a piece packed by the Linux songtool into the built
              program, with another song: it plays exactly songrender's render of
              that song; with one byte of its data changed, a box reports the damage
              and the program exits 2 without playing; a larger piece grows the
              file and plays, and packing the first piece into that gives the first
              packed file back

Every step has a time-out; the daemons are ended by their process ids. A case whose
only failure is the audio comparison is run once more. Where pulseaudio or parec is not
installed (scripts/setup leaves PulseAudio out where it would replace PipeWire) the
cases that need the sound server are skipped. Exit status 0 passed, 1 failed.
"""

import argparse
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import recording  # noqa: E402

BYTES_PER_SECOND = 176400
FRAME = 4
TITLE = "songplayer"


class Failure(Exception):
    pass


class AudioMismatch(Failure):
    """Only the recorded sound differs: worth one more try on a loaded machine."""


def check(condition, message, kind=Failure):
    if not condition:
        raise kind(message)


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        check(time.monotonic() < deadline, f"{what} did not happen within {seconds} s")
        time.sleep(0.1)


def end_process(process, grace=5):
    """Ends one process we started, by its id: SIGTERM, then SIGKILL."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(grace)


class Session:
    """Private folders, Xvfb, jwm, PulseAudio and a Wine prefix."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.daemons = []
        home, runtime = os.path.join(tmp, "home"), os.path.join(tmp, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.socket = os.path.join(tmp, "pa.sock")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "WINEPREFIX": os.path.join(tmp, "prefix"),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "PULSE_LATENCY_MSEC": "100",  # Wine's default 30 ms drops samples on a busy machine
            "LANG": "C",
        }

    def log(self, name):
        return open(os.path.join(self.tmp, name), "ab")

    def start_display(self):
        read_end, write_end = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
                                   "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                  stderr=self.log("xvfb.log"), start_new_session=True)
        self.daemons.append(server)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n"):
            check(time.monotonic() < deadline, "Xvfb did not start")
            chunk = os.read(read_end, 16)
            check(chunk, "Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.env["DISPLAY"] = f":{number.decode().strip()}"
        manager = subprocess.Popen(["jwm"], env=self.env, stdout=subprocess.DEVNULL, stderr=self.log("jwm.log"),
                                   start_new_session=True)
        self.daemons.append(manager)
        time.sleep(0.5)
        check(manager.poll() is None, "the window manager did not start")

    def start_sound_server(self):
        server = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
             f"--load=module-native-protocol-unix auth-anonymous=1 socket={self.socket}",
             "--load=module-null-sink sink_name=ci rate=44100 channels=2 format=s16le"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=self.log("pulseaudio.log"), start_new_session=True)
        self.daemons.append(server)
        wait_for(lambda: os.path.exists(self.socket) or server.poll() is not None, 20, "the sound server start")
        check(server.poll() is None, "the private sound server did not start")

    def make_prefix(self):
        started = time.monotonic()
        self.wine(["wineboot", "--init"], timeout=240)
        self.wine(["wineserver", "-w"], timeout=240, program="wineserver")
        return time.monotonic() - started

    def wine(self, arguments, timeout, program="wine", env=None):
        with self.log("wine.log") as log:
            return subprocess.run([program] + arguments, env=env or self.env, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=log, timeout=timeout).returncode

    def sound_env(self):
        return dict(self.env, PULSE_SERVER=f"unix:{self.socket}")

    def silent_env(self):
        # No server to reach: DirectSound cannot open a device.
        return dict(self.env, PULSE_SERVER=f"unix:{os.path.join(self.tmp, 'nobody.sock')}")

    def close(self):
        try:
            subprocess.run(["wineserver", "-k"], env=self.env, timeout=30, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        except (subprocess.TimeoutExpired, OSError):
            pass
        for daemon in reversed(self.daemons):
            end_process(daemon)


# ---------------------------------------------------------------- windows and keys

def windows_named(session, name):
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"], env=session.env,
                            capture_output=True, timeout=15)
    return result.stdout.decode().split()


def find_window(session, player, name, seconds=90):
    def found():
        check(player.poll() is None, f"the program ended (code {player.poll()}) before '{name}' appeared")
        windows = windows_named(session, name)
        return windows[0] if windows else None
    return wait_for(found, seconds, f"the window '{name}'")


def press(session, window, key):
    subprocess.run(["xdotool", "windowactivate", "--sync", window], env=session.env, timeout=15,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=session.env, timeout=15, check=True)
    subprocess.run(["xdotool", "key", key], env=session.env, timeout=15, check=True)


def start_player(session, exe, env):
    log = session.log("player.log")
    return subprocess.Popen(["wine", exe], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)


def finish(player, seconds=30):
    try:
        return player.wait(seconds)
    except subprocess.TimeoutExpired:
        player.kill()
        player.wait()
        raise Failure(f"the program did not end within {seconds} s")


# ---------------------------------------------------------------- sound

def strip_leading_silence(data):
    start = 0
    while start + FRAME <= len(data) and data[start:start + FRAME] == b"\0" * FRAME:
        start += FRAME
    return data[start:]


def render(session, args, frames, presets=None, song=None, linux=False):
    """songrender's PCM for `frames` frames (a multiple of 100)."""
    out = os.path.join(session.tmp, "linux.raw" if linux else "windows.raw")
    options = ["--frames", str(frames), "-o", out]
    if presets:
        options += ["--presets", presets]
    if song:
        options += ["--song", song]
    if linux:
        code = subprocess.run([args.linux_render] + options, timeout=600, capture_output=True).returncode
    else:
        # songrender.exe's files are Windows paths: Wine maps Z: to /.
        windows_options = [("Z:" + o.replace("/", "\\")) if o.startswith("/") else o for o in options]
        code = session.wine([args.render] + windows_options, timeout=900)
    check(code == 0, f"{'songrender' if linux else 'songrender.exe'} failed with exit code {code}")
    with open(out, "rb") as file:
        data = file.read()
    os.remove(out)
    check(len(data) == frames * FRAME, f"songrender wrote {len(data)} bytes for {frames} frames")
    return data


def exact_run(played, at, expected, start):
    """How many bytes of played from `at` equal expected from `start`, in whole frames."""
    overlap = min(len(played) - at, len(expected) - start)
    same, step = 0, 4096
    while same < overlap and played[at + same:at + same + step] == expected[start + same:start + same + step]:
        same += step
    while same < overlap and played[at + same] == expected[start + same]:
        same += 1
    return min(same, overlap) // FRAME * FRAME


def compare_sound(capture, reference, minimum_seconds):
    """The capture past its leading silence must be the reference from its first
    sounding frame on, exactly, for at least minimum_seconds (the recording ends with
    the program). On a busy machine the sequencer may be late for its first blocks,
    which are written right at the play cursor: then a start of at most a second may
    differ, and the rest must be exact from the reference's 0.5 s or 1 s mark on."""
    played = strip_leading_silence(capture)
    expected = strip_leading_silence(reference)
    check(expected, "the reference render is silent")
    minimum = int(minimum_seconds * BYTES_PER_SECOND) // FRAME * FRAME
    check(len(played) >= minimum, f"only {len(played) / BYTES_PER_SECOND:.2f} s of sound recorded; want "
                                   f"{minimum_seconds} s", AudioMismatch)
    same = exact_run(played, 0, expected, 0)
    if same >= minimum:
        return f"{same // FRAME} frames ({same / BYTES_PER_SECOND:.2f} s) identical to the offline render"
    for mark in (BYTES_PER_SECOND // 2, BYTES_PER_SECOND):
        key = expected[mark:mark + 4096]
        at = played.find(key)
        while at != -1 and at <= mark + BYTES_PER_SECOND:
            run = exact_run(played, at, expected, mark) if at % FRAME == 0 else 0
            if run >= minimum - mark:
                return (f"the first {same // FRAME} frames identical, then a start-up glitch; "
                        f"{run // FRAME} frames identical from the render's frame {mark // FRAME} on")
            at = played.find(key, at + 1)
    samples = lambda data: [int.from_bytes(data[i:i + 2], "little", signed=True) for i in range(0, len(data), 2)]
    window = samples(played[same:same + 4000]), samples(expected[same:same + 4000])
    largest = max((abs(a - b) for a, b in zip(*window)), default=0)
    raise AudioMismatch(f"the recording leaves the offline render after {same // FRAME} frames "
                        f"({same / BYTES_PER_SECOND:.2f} s; want {minimum_seconds} s); largest difference in the "
                        f"next 1000 frames: {largest}")


def record(session, path):
    out = open(path, "wb")
    recorder = subprocess.Popen(["parec", "--latency-msec=20", "-d", "ci.monitor", "--format=s16le", "--rate=44100",
                                 "--channels=2", "--raw"], env=session.sound_env(), stdout=out,
                                stderr=session.log("parec.log"), start_new_session=True)
    out.close()
    session.daemons.append(recorder)
    wait_for(lambda: os.path.getsize(path) > 0 or recorder.poll() is not None, 20, "the recording start")
    check(recorder.poll() is None, "the recorder did not start")
    return recorder


# ---------------------------------------------------------------- cases

def play_and_compare(session, args, program, what, song=None):
    """Plays `program` for args.seconds while the null sink's monitor is recorded, ends
    it with Return (exit code 1) and compares the recording past its leading silence
    with the offline render of the same frames."""
    capture_path = os.path.join(session.tmp, "monitor.raw")
    recorder = record(session, capture_path)
    player = start_player(session, program, session.sound_env())
    try:
        window = find_window(session, player, TITLE)
        time.sleep(args.seconds)
        check(player.poll() is None, f"{what} ended while playing")
        press(session, window, "Return")
        code = finish(player)
    finally:
        end_process(player)
        time.sleep(0.3)
        end_process(recorder)
        session.daemons.remove(recorder)
    check(code == 1, f"Return: exit code {code}, want 1")
    with open(capture_path, "rb") as file:
        capture = file.read()
    os.remove(capture_path)
    played = len(strip_leading_silence(capture)) // FRAME
    reference = render(session, args, (played + 44100 + 99) // 100 * 100, presets=args.presets, song=song)
    return compare_sound(capture, reference, args.seconds - 2)


def case_return(session, args):
    return f"exit code 1; {play_and_compare(session, args, args.player, 'the program')}"


def case_alt_f4(session, args):
    player = start_player(session, args.player, session.sound_env())
    try:
        window = find_window(session, player, TITLE)
        time.sleep(1)
        press(session, window, "alt+F4")
        code = finish(player)
    finally:
        end_process(player)
    check(code == 0, f"Alt+F4: exit code {code}, want 0")
    return "exit code 0"


def case_escape(session, args):
    capture_path = os.path.join(session.tmp, "escape.raw")
    recorder = record(session, capture_path)
    player = start_player(session, args.player, session.sound_env())
    try:
        window = find_window(session, player, TITLE)
        time.sleep(1)
        press(session, window, "Escape")
        escaped = os.path.getsize(capture_path)
        time.sleep(2)
        check(player.poll() is None, f"Escape ended the program (exit code {player.poll()})")
        check(windows_named(session, TITLE), "Escape closed the dialog")
        with open(capture_path, "rb") as file:
            file.seek(escaped)
            after = file.read()
        check(len(after) >= BYTES_PER_SECOND and after.strip(b"\0"), "no music after Escape")
        press(session, window, "Return")
        code = finish(player)
    finally:
        end_process(player)
        end_process(recorder)
        session.daemons.remove(recorder)
    os.remove(capture_path)
    check(code == 1, f"Escape, then Return: exit code {code}, want 1")
    return f"Escape ignored ({len(after) / BYTES_PER_SECOND:.1f} s of music after it), then Return: exit code 1"


def case_no_server(session, args):
    player = start_player(session, args.player, session.silent_env())
    try:
        box = find_window(session, player, "Error")
        text = subprocess.run(["xdotool", "getwindowname", box], env=session.env, capture_output=True, timeout=15)
        check(text.stdout.decode().strip() == "Error", "the box's caption is not 'Error'")
        check(not windows_named(session, TITLE), "the dialog came before the box was dismissed")
        press(session, box, "Return")
        window = find_window(session, player, TITLE)
        time.sleep(1)
        check(player.poll() is None, "the program ended without a sound device")
        press(session, window, "Return")
        code = finish(player)
    finally:
        end_process(player)
    check(code == 1, f"no sound server: exit code {code}, want 1")
    return "box 'Error' first, dismissed; then the dialog; Return: exit code 1"


def case_packed(session, args):
    """A piece packed by songtool into the built program: it plays exactly what
    songrender renders for its song and presets; the same piece with one byte of its
    data changed shows the damage in a box and exits 2 without playing."""
    check(args.songtool, "needs --songtool (the Linux songtool)")
    midi, song = os.path.join(session.tmp, "piece.mid"), os.path.join(session.tmp, "piece.bin")
    piece, presets = os.path.join(session.tmp, "piece.exe"), args.presets
    for command in ([args.songtool, "export", "-o", midi],
                    [args.songtool, "import", midi, "--timing", "clock", "-o", song],
                    [args.songtool, "pack", "--song", song, "--title", "A packed piece", "--player", args.player,
                     "-o", piece] + (["--presets", presets] if presets else [])):
        result = subprocess.run(command, capture_output=True, timeout=120)
        check(result.returncode == 0, f"{' '.join(command)}: {result.stderr.decode(errors='replace')}")
    sound = play_and_compare(session, args, piece, "the packed program", song=song)

    with open(piece, "rb") as file:
        data = bytearray(file.read())
    data[data.find(b"songplayer:piece") + 40 + 100] ^= 1
    with open(piece, "wb") as file:
        file.write(data)
    player = start_player(session, piece, session.sound_env())
    try:
        box = find_window(session, player, TITLE)
        time.sleep(0.5)
        check(len(windows_named(session, TITLE)) == 1, "more than the damage box is on screen")
        press(session, box, "Return")
        code = finish(player)
    finally:
        end_process(player)
    check(code == 2, f"damaged piece: exit code {code}, want 2")

    # The built program's file holds only the bytes of its data area that its piece
    # uses: a larger piece (18000 silent notes, 57 KB of the 64 KiB) grows the file
    # and loads undamaged (the dialog, not the box: Return gives 1); packing the first
    # piece into that gives, byte for byte, the first piece packed into the build.
    big, grown = os.path.join(session.tmp, "big.bin"), os.path.join(session.tmp, "grown.exe")
    first, again = os.path.join(session.tmp, "first.exe"), os.path.join(session.tmp, "again.exe")
    notes = 18000
    with open(big, "wb") as file:
        file.write(struct.pack("<17I", 5 * notes, *([68] + [68 + 3 * notes + 2] * 15)) + b"\1" * notes +
                   b"\xff\xff" + b"\0" * notes + b"\x80" * notes + b"\xff\xff")
    presets_option = ["--presets", presets] if presets else []
    for source, song_path, output in ((args.player, big, grown), (args.player, song, first), (grown, song, again)):
        command = [args.songtool, "pack", "--song", song_path, "--title", "A packed piece", "--player", source,
                   "-o", output] + presets_option
        result = subprocess.run(command, capture_output=True, timeout=120)
        check(result.returncode == 0, f"{' '.join(command)}: {result.stderr.decode(errors='replace')}")
    sizes = [os.path.getsize(path) for path in (args.player, grown)]
    check(sizes[1] > sizes[0], f"the larger piece left the file at {sizes[1]} bytes (built: {sizes[0]})")
    with open(first, "rb") as one, open(again, "rb") as other:
        check(one.read() == other.read(), "packing into the grown file does not give the first packed file")
    player = start_player(session, grown, session.sound_env())
    try:
        window = find_window(session, player, TITLE)
        time.sleep(1.0)
        check(player.poll() is None, "the program with the larger piece ended")
        press(session, window, "Return")
        code = finish(player)
    finally:
        end_process(player)
    check(code == 1, f"larger piece: exit code {code}, want 1 (the dialog)")
    return (f"exit code 1; {sound}; damaged: a box, exit code 2; a larger piece grows the file from {sizes[0]} "
            f"to {sizes[1]} bytes and plays; packed back, the first file")


def random_presets(path, seed, base):
    """The built-in preset table with a seeded random 30 % of its bytes replaced by
    random values 0..100: modules switched on, off and over with settings nobody chose,
    while most instruments still sound (a wholly random table is mostly silent)."""
    generator = random.Random(seed)
    with open(path, "wb") as file:
        file.write(bytes(generator.randrange(101) if generator.random() < 0.3 else byte for byte in base))


def random_song(path, seed):
    """A one-bar song, compiled from text by tools/songc.py: each of the 13 instruments
    plays its own random line of notes, chords and rests over the whole keyboard, at
    random velocities. Rendered for several seconds it loops, as the player does."""
    generator = random.Random(seed)
    letters = "CDEFGAB"
    lines = ["step 12", "meter 16"] + [f"track {t} i{t}" for t in range(13)]
    for track in range(13):
        items, steps = [], 0
        while steps < 16:
            length = min(generator.choice((1, 1, 2, 3)), 16 - steps)
            steps += length
            kind = generator.random()
            velocity = generator.randrange(0, 128)
            if kind < 0.2:
                items.append(f".:{length}")
            elif kind < 0.35:
                notes = generator.sample([f"{letter}{octave}" for letter in letters for octave in range(1, 8)], 3)
                chord = " ".join(notes)
                items.append(f"[{chord}]:{length}@{velocity}")
            else:
                items.append(f"{generator.choice(letters)}{generator.randrange(0, 9)}:{length}@{velocity}")
        lines += [f"pattern p{track}", "  notes " + " ".join(items), "end"]
    lines += ["section a bars 1"] + [f"  i{t} p{t}" for t in range(13)] + ["end", "form a"]
    source = path + ".txt"
    with open(source, "w") as file:
        file.write("\n".join(lines) + "\n")
    compiler = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "songc.py")
    result = subprocess.run([sys.executable, compiler, source, path], capture_output=True, timeout=60)
    check(result.returncode == 0, f"the random song did not compile: {result.stderr.decode(errors='replace')}")


def case_renders(session, args):
    if not args.linux_render:
        return "skipped (no --linux-render)"
    builtin = os.path.join(session.tmp, "builtin_presets.bin")
    result = subprocess.run([args.linux_render, "--dump-presets", builtin], capture_output=True, timeout=60)
    check(result.returncode == 0, "songrender --dump-presets failed")
    with open(builtin, "rb") as file:
        base = file.read()
    results = []
    jobs = [("built-in song and presets", None, None, args.pass_frames)]
    for seed in range(args.random_tables):
        presets = os.path.join(session.tmp, f"presets{seed}.bin")
        random_presets(presets, seed, base)
        song = None
        if seed % 2 == 1:
            song = os.path.join(session.tmp, f"song{seed}.bin")
            random_song(song, seed)
        jobs.append((f"{'random song, ' if song else ''}random preset variation {seed}", song, presets,
                     args.random_frames))
    for name, song, presets, frames in jobs:
        windows = render(session, args, frames, presets=presets, song=song)
        linux = render(session, args, frames, presets=presets, song=song, linux=True)
        if windows != linux:
            first = next(i for i in range(len(linux)) if windows[i] != linux[i])
            raise Failure(f"{name}: songrender.exe and songrender differ from byte {first} "
                          f"(frame {first // FRAME}, {first / BYTES_PER_SECOND:.3f} s)")
        results.append(f"{name}: {frames} frames identical")
    return "; ".join(results)


def busy_loops(count):
    """count processes that spin at normal priority until ended."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"], start_new_session=True)
            for _ in range(count)]


def wine_threads(exe):
    """The scheduling of every thread of the Wine process running exe (a diagnostic)."""
    policies = {0: "normal", 1: "fifo", 2: "rr", 3: "batch", 5: "idle"}
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as file:
                if exe.encode() not in file.read():
                    continue
            for task in sorted(os.listdir(f"/proc/{pid}/task")):
                with open(f"/proc/{pid}/task/{task}/stat") as file:
                    stat = file.read()
                fields = stat[stat.rindex(")") + 2:].split()
                policy, priority, nice = int(fields[38]), int(fields[15]), int(fields[16])
                name = stat[stat.index("(") + 1:stat.rindex(")")]
                level = f"{-priority - 1}" if policy in (1, 2) else f"nice {nice}"
                found.append(f"{name} {policies.get(policy, policy)} {level}")
        except OSError:
            continue
    return ", ".join(found)


def case_load(session, args):
    """The program on a machine whose every core is busy (twice as many spinning
    processes as cores, normal priority) for args.load_seconds: the recording past its
    leading silence is aligned with the offline render and every dropout (inserted
    silence, skip, repeat, changed frames) is located and reported. A figure, not a
    verdict: under Wine the mixer and the sound server's client run in Wine's own
    threads at normal priority (Wine gives the time-critical sequencer thread no
    higher Unix priority either), which the program cannot change."""
    capture_path = os.path.join(session.tmp, "load.raw")
    recorder = record(session, capture_path)
    spinners = busy_loops(2 * os.cpu_count())
    player = None
    try:
        time.sleep(0.5)
        player = start_player(session, args.player, session.sound_env())
        window = find_window(session, player, TITLE)
        print(f"  threads: {wine_threads(os.path.basename(args.player))}", flush=True)
        time.sleep(args.load_seconds)
        check(player.poll() is None, "the program ended while playing")
        press(session, window, "Return")
        code = finish(player)
    finally:
        for spinner in spinners:
            end_process(spinner)
        end_process(player)
        time.sleep(0.3)
        end_process(recorder)
        session.daemons.remove(recorder)
    with open(capture_path, "rb") as file:
        capture = file.read()
    os.remove(capture_path)
    played = len(strip_leading_silence(capture)) // FRAME
    frames = (played + 3 * 44100 + 99) // 100 * 100
    reference = render(session, args, frames, presets=args.presets, linux=bool(args.linux_render))
    events, matched = recording.align(capture, reference)
    for event in events:
        print(f"  {event}", flush=True)
    return (f"{len(spinners)} busy processes; {matched / BYTES_PER_SECOND:.2f} s identical to the offline render; "
            f"{len(events)} dropouts in {args.load_seconds:.0f} s; exit code {code}")


def case_platform(session, args):
    """The Windows layer's own test program (direct_sound_system_test.exe, built beside
    the player): the cooperative level against a scripted DirectSound object."""
    program = os.path.join(os.path.dirname(args.player), "direct_sound_system_test.exe")
    if not os.path.exists(program):
        return "skipped (direct_sound_system_test.exe not built)"
    log_path = os.path.join(session.tmp, "platform.log")
    with open(log_path, "wb") as log:
        code = subprocess.run(["wine", program], env=session.env, stdin=subprocess.DEVNULL, stdout=log,
                              stderr=subprocess.DEVNULL, timeout=120).returncode
    with open(log_path, errors="replace") as file:
        lines = [line.strip() for line in file if line.startswith(("PASS", "FAIL", "  "))]
    check(code == 0 and lines, "direct_sound_system_test.exe: " + ("; ".join(lines) or f"exit code {code}"))
    return f"{len(lines)} cases: " + "; ".join(line[5:] for line in lines)


CASES = {"return": case_return, "alt-f4": case_alt_f4, "escape": case_escape, "no-server": case_no_server,
         "renders": case_renders, "packed": case_packed, "load": case_load, "platform": case_platform}
SOUND_SERVER_CASES = {"return", "alt-f4", "escape", "packed", "load"}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--player", required=True, help="songplayer.exe (or one built with other presets)")
    parser.add_argument("--render", required=True, help="songrender.exe")
    parser.add_argument("--presets", help="the raw preset table the player was built with (default: built-in)")
    parser.add_argument("--linux-render", help="the Linux songrender, for the renders case")
    parser.add_argument("--songtool", help="the Linux songtool, for the packed case")
    parser.add_argument("--seconds", type=float, default=6.0, help="how long to record in the return case")
    parser.add_argument("--load-seconds", type=float, default=30.0, help="how long to play in the load case")
    parser.add_argument("--pass-frames", type=int, default=8878100, help="frames of the built-in render")
    parser.add_argument("--random-tables", type=int, default=4)
    parser.add_argument("--random-frames", type=int, default=441000)
    parser.add_argument("cases", nargs="*", default=list(CASES))
    args = parser.parse_args()
    for name in args.cases:
        check(name in CASES, f"unknown case {name}")
    for path in (args.player, args.render):
        check(os.path.exists(path), f"{path} does not exist")
    args.player, args.render = os.path.abspath(args.player), os.path.abspath(args.render)
    if args.presets:
        args.presets = os.path.abspath(args.presets)
    if args.songtool:
        args.songtool = os.path.abspath(args.songtool)
    elif "packed" in args.cases:
        print("SKIP packed: no --songtool", flush=True)
        args.cases.remove("packed")
    if not (shutil.which("pulseaudio") and shutil.which("parec")):
        for name in [name for name in args.cases if name in SOUND_SERVER_CASES]:
            print(f"SKIP {name}: pulseaudio or parec is not installed", flush=True)
            args.cases.remove(name)
    if not args.cases:
        return 0
    failed = 0
    with tempfile.TemporaryDirectory(prefix="wine-e2e-") as tmp:
        session = Session(tmp)
        try:
            session.start_display()
            if SOUND_SERVER_CASES & set(args.cases):
                session.start_sound_server()
            print(f"wine prefix made in {session.make_prefix():.1f} s", flush=True)
            for name in args.cases:
                for attempt in (1, 2):
                    started = time.monotonic()
                    try:
                        result = CASES[name](session, args)
                        print(f"PASS {name} ({time.monotonic() - started:.1f} s): {result}", flush=True)
                        break
                    except AudioMismatch as mismatch:
                        print(f"{'FAIL' if attempt == 2 else 'RETRY'} {name}: {mismatch}", flush=True)
                        failed += attempt == 2
                    except (Failure, subprocess.TimeoutExpired, subprocess.CalledProcessError) as failure:
                        print(f"FAIL {name}: {failure}", flush=True)
                        failed += 1
                        break
        except Failure as failure:
            print(f"FAIL setup: {failure}", flush=True)
            failed += 1
        finally:
            session.close()
            if failed:
                for name in ("player.log", "wine.log", "pulseaudio.log"):
                    path = os.path.join(tmp, name)
                    if os.path.exists(path):
                        tail = open(path, "rb").read()[-2000:].decode(errors="replace")
                        print(f"--- {name} (end)\n{tail}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
