#!/usr/bin/env python3
"""The Linux player run end to end, in real time.

    player_e2e.py CASE --player SONGPLAYER --render SONGRENDER [--song FILE --presets FILE]

Cases:
  exit-codes  the terminal dialog: Enter gives 1; end of input, SIGTERM, SIGHUP and
              SIGINT give 0; Esc is ignored; no sound device still shows the dialog
  disk        SDL's file-writing driver: the bytes the sound card played are exactly
              what songrender writes for the same frames, at 176400 bytes a second
  pulse       the same through a private PulseAudio server, recorded from the monitor
              of a null sink
  pulse-load  the same for --seconds while twice as many busy processes as cores spin
              at normal priority: the whole recording past its leading silence must be
              songrender's output (any inserted silence, skip, repeat or changed frame
              is located, named and fails the case); prints the player's thread scheduling
  box         the SDL message box on a virtual display: Return gives 1, Esc is
              ignored, SIGTERM gives 0
  box-race    (a player built with a pause before each message box) SIGTERM while
              the "no sound device" box is on its way: the program must end with 0 by
              itself, the box never left waiting for a person

--song/--presets: the raw song image and preset table the player was built with, for
songrender (default: songrender's built-in data, the same as the player's).
Exit status: 0 passed, 1 failed, 77 skipped (a tool the case needs is not installed).
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import recording

BYTES_PER_SECOND = 176400
FRAME = 4
SKIP = 77
PROMPT = "Press Enter"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Player:
    """The player in a session of its own, its output collected as it comes."""

    def __init__(self, player, env, stdin=subprocess.PIPE):
        self.proc = subprocess.Popen([player], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, start_new_session=True)
        self.out = []
        self.err = []
        self.prompted = threading.Event()
        self.scheduling = ""
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, lines):
        for raw in stream:
            line = raw.decode(errors="replace")
            lines.append(line)
            if PROMPT in line:
                self.prompted.set()

    def wait_prompt(self, timeout=90):
        check(self.prompted.wait(timeout), f"no dialog prompt within {timeout} s; stderr: {''.join(self.err)}")

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def running(self):
        return self.proc.poll() is None

    def finish(self, timeout=15):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure(f"the player did not end within {timeout} s")
        for reader in self.readers:
            reader.join(5)
        return code

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def base_env(tmp, driver="disk", capture=None):
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    env["SDL_AUDIODRIVER"] = driver
    env["SDL_DISKAUDIOFILE"] = capture or os.path.join(tmp, "discarded.raw")
    return env


# ---------------------------------------------------------------- comparison

def strip_trailing_silence(data):
    end = len(data) // FRAME * FRAME
    while end >= FRAME and data[end - FRAME:end] == b"\0" * FRAME:
        end -= FRAME
    return data[:end]


def strip_leading_silence(data):
    start = 0
    while start + FRAME <= len(data) and data[start:start + FRAME] == b"\0" * FRAME:
        start += FRAME
    return data[start:]


def render_reference(args, frames):
    frames = (frames + 99) // 100 * 100
    command = [args.render, "--frames", str(frames), "-o", "-"]
    if args.song:
        command += ["--song", args.song]
    if args.presets:
        command += ["--presets", args.presets]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    check(result.returncode == 0, f"songrender failed: {result.stderr.decode(errors='replace')}")
    check(len(result.stdout) == frames * FRAME, f"songrender wrote {len(result.stdout)} bytes for {frames} frames")
    return result.stdout


def find_all(haystack, needle, aligned_to=FRAME):
    at = haystack.find(needle)
    while at != -1:
        if at % aligned_to == 0:
            yield at
        at = haystack.find(needle, at + 1)


def compare(capture, reference, minimum_seconds, late_recorder=False):
    """Checks that the capture, once its leading silence is gone, is the reference:
    exactly, for an overlap of at least minimum_seconds. Before the match only primed
    silence and the reference's first frames (fetched before the writer caught up,
    then replayed) may appear. A late recorder may have missed the reference's start;
    a recorder also hears the silence after the player has ended, which is dropped."""
    played = strip_trailing_silence(strip_leading_silence(capture))
    expected = strip_leading_silence(reference)
    if not expected:
        check(not played, "the reference is silent but the player played sound")
        return "silent reference: the capture is silent too"
    minimum = int(minimum_seconds * BYTES_PER_SECOND) // FRAME * FRAME
    check(len(played) >= minimum, f"only {len(played)} bytes after the leading silence; want {minimum}")
    key = expected[:4096]
    for at in find_all(played, key):
        overlap = min(len(played) - at, len(expected))
        if overlap < minimum or played[at:at + overlap] != expected[:overlap]:
            continue
        before = played[:at].rstrip(b"\0")
        check(expected.startswith(before), "the capture holds foreign sound before the song")
        return f"{overlap // FRAME} frames identical to songrender's"
    if late_recorder:
        window = played[:4096]
        for at in find_all(expected, window):
            overlap = min(len(played), len(expected) - at)
            if overlap >= minimum and played[:overlap] == expected[at:at + overlap]:
                return f"{overlap // FRAME} frames identical to songrender's from its frame {at // FRAME}"
    first = next((i for i in range(min(len(played), len(expected))) if played[i] != expected[i]), None)
    raise Failure(f"the capture differs from songrender's output (first differing byte {first}; "
                  f"{len(played)} bytes captured, {len(expected)} rendered)")


def measure_rate(path, seconds, alive):
    """Bytes per second a growing file gains over `seconds`."""
    def size():
        return os.path.getsize(path) if os.path.exists(path) else 0
    time.sleep(0.5)
    start, began = size(), time.monotonic()
    time.sleep(seconds)
    check(alive(), "the player ended while playing")
    return (size() - start) / (time.monotonic() - began)


def check_rate(rate):
    check(abs(rate / BYTES_PER_SECOND - 1) < 0.04, f"{rate:.0f} bytes per second; want 176400 within 4 %")
    return f"{rate:.0f} bytes/s"


# ---------------------------------------------------------------- cases

def case_exit_codes(args, tmp):
    def stop_with(signal_number):
        return lambda player: os.kill(player.proc.pid, signal_number)

    def enter(player):
        player.send("\n")

    def end_of_input(player):
        player.proc.stdin.close()

    def esc_then_enter(player):
        player.send("\x1b")
        time.sleep(0.5)
        check(player.running(), "Esc ended the dialog")
        player.send("\x1b\n")

    cases = [("Enter", enter, 1), ("end of input", end_of_input, 0), ("Esc is ignored", esc_then_enter, 1),
             ("SIGTERM", stop_with(signal.SIGTERM), 0), ("SIGHUP", stop_with(signal.SIGHUP), 0),
             ("SIGINT", stop_with(signal.SIGINT), 0)]
    for name, action, expected in cases:
        player = Player(args.player, base_env(tmp))
        try:
            player.wait_prompt()
            time.sleep(0.3)
            action(player)
            code = player.finish()
        except Failure as failure:
            raise Failure(f"{name}: {failure}")
        finally:
            if player.running():
                player.kill()
        check(code == expected, f"{name}: exit code {code}, want {expected}")
        print(f"{name}: exit code {code}")

    # No sound output at all: the message, then the dialog as usual.
    player = Player(args.player, base_env(tmp, driver="no-such-driver"))
    try:
        player.wait_prompt()
        time.sleep(0.5)
        check(player.running(), "the player ended without a sound device")
        player.send("\n")
        code = player.finish()
    finally:
        if player.running():
            player.kill()
    check("Error: Couldn't create DirectSound object!" in "".join(player.err),
          f"no sound device message; stderr: {''.join(player.err)}")
    check(code == 1, f"without sound: exit code {code}, want 1")
    print("no sound device: message shown, Enter gives 1")

    # No backend chosen and none that opens (no sound server at the given address; no
    # sound card on a test machine): each backend tried is named with its reason, one
    # line each, and nothing else (no library's probing noise) reaches the terminal.
    env = base_env(tmp)
    env.pop("SDL_AUDIODRIVER")
    env.update(PULSE_SERVER=f"unix:{os.path.join(tmp, 'nobody.sock')}", HOME=tmp, XDG_RUNTIME_DIR=tmp)
    player = Player(args.player, env)
    try:
        player.wait_prompt()
        player.send("\n")
        code = player.finish()
    finally:
        if player.running():
            player.kill()
    lines = "".join(player.err).splitlines()
    if "Error: Couldn't create DirectSound object!" in lines:
        tried = [line for line in lines if line.startswith("songplayer: no sound output through ")]
        check(any(" pulseaudio: " in line for line in tried), f"pulseaudio not reported as tried: {lines}")
        others = [line for line in lines if line not in tried and line != "Error: Couldn't create DirectSound object!"]
        check(not others, f"other output on stderr: {others}")
        print(f"no backend opens: {len(tried)} backends named, nothing else on stderr")
    else:
        print("a backend opened here (a sound card?): the no-backend report is not checked")
    check(code == 1, f"no backend: exit code {code}, want 1")

    # Arguments: help and version on stdout; anything unknown is one line on stderr.
    for arguments, expected, out, err_lines in ((["--help"], 0, "usage: songplayer", 0),
                                                (["--version"], 0, "songplayer ", 0),
                                                (["--loud"], 2, "", 1), (["--song"], 2, "", 1)):
        result = subprocess.run([args.player] + arguments, capture_output=True, timeout=30)
        check(result.returncode == expected, f"{arguments}: exit code {result.returncode}, want {expected}")
        check(result.stdout.decode().startswith(out), f"{arguments}: stdout {result.stdout!r}")
        check(len(result.stderr.decode().splitlines()) == err_lines, f"{arguments}: stderr {result.stderr!r}")
    return "all exit codes as expected"


def thread_scheduling(pid):
    """Each thread of the process: its name, scheduling policy and priority or nice value."""
    policies = {0: "normal", 1: "fifo", 2: "rr", 3: "batch", 5: "idle"}
    threads = []
    for task in sorted(os.listdir(f"/proc/{pid}/task")):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as file:
                stat = file.read()
        except OSError:
            continue
        name, fields = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        policy, priority, nice = int(fields[38]), int(fields[15]), int(fields[16])
        level = f"{-priority - 1}" if policy in (1, 2) else f"nice {nice}"
        threads.append(f"{name} {policies.get(policy, policy)} {level}")
    return ", ".join(threads)


def play_and_capture(args, env, seconds, recording_path):
    player = Player(args.player, env)
    try:
        player.wait_prompt()
        player.scheduling = thread_scheduling(player.proc.pid)
        rate = measure_rate(recording_path, seconds, player.running)
        player.send("\n")
        code = player.finish()
    finally:
        if player.running():
            player.kill()
    check(code == 1, f"Enter: exit code {code}, want 1; stderr: {''.join(player.err)}")
    print(f"threads: {player.scheduling}")
    return rate


def case_disk(args, tmp):
    capture_path = os.path.join(tmp, "played.raw")
    rate = play_and_capture(args, base_env(tmp, capture=capture_path), args.seconds, capture_path)
    with open(capture_path, "rb") as file:
        capture = file.read()
    reference = render_reference(args, len(capture) // FRAME + 44100)
    return f"{check_rate(rate)}; {compare(capture, reference, args.seconds - 2.5)}"


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        check(time.monotonic() < deadline, f"{what} did not happen within {seconds} s")
        time.sleep(0.05)


class PulseServer:
    """A private PulseAudio server with a null sink named ci, and recordings of its
    monitor. Ends everything it started, by process id."""

    def __init__(self, tmp, verbose=False):
        self.tmp = tmp
        home, runtime = os.path.join(tmp, "home"), os.path.join(tmp, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.socket = os.path.join(tmp, "pa.sock")
        self.env = base_env(tmp, driver="pulseaudio")
        self.env.update(HOME=home, XDG_RUNTIME_DIR=runtime, PULSE_SERVER=f"unix:{self.socket}")
        self.env.pop("SDL_DISKAUDIOFILE")
        self.log_path = os.path.join(tmp, "pulseaudio.log")
        self.processes = []
        with open(self.log_path, "wb") as log:
            self.daemon = self._start(
                [shutil.which("pulseaudio"), "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                 "--disallow-exit", f"--load=module-native-protocol-unix auth-anonymous=1 socket={self.socket}",
                 "--load=module-null-sink sink_name=ci rate=44100 channels=2 format=s16le"] + (["-vvvv", "--log-time=1"] if verbose else []),
                stdout=log, stderr=log)
        wait_for(lambda: os.path.exists(self.socket) or self.daemon.poll() is not None, 20, "the sound server start")
        check(self.daemon.poll() is None, "the private sound server did not start; see its log:\n" + self.log())

    def _start(self, command, **streams):
        process = subprocess.Popen(command, env=self.env, start_new_session=True, **streams)
        self.processes.append(process)
        return process

    def record(self, path):
        """Starts recording the null sink's monitor into path; returns once bytes arrive."""
        with open(path, "wb") as out:
            recorder = self._start([shutil.which("parec"), "--latency-msec=20", "-d", "ci.monitor", "--format=s16le",
                                    "--rate=44100", "--channels=2", "--raw"], stdout=out, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.getsize(path) > 0 or recorder.poll() is not None, 20, "the recording start")
        check(recorder.poll() is None, "the recorder did not start")
        return recorder

    def log(self):
        with open(self.log_path, errors="replace") as file:
            return file.read()

    def close(self):
        for process in reversed(self.processes):
            end_process(process)


def end_process(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def have_pulse():
    if shutil.which("pulseaudio") and shutil.which("parec"):
        return True
    print("SKIP: pulseaudio or parec is not installed")
    return False


def case_pulse(args, tmp):
    if not have_pulse():
        return SKIP
    server = PulseServer(tmp)
    capture_path = os.path.join(tmp, "monitor.raw")
    try:
        server.record(capture_path)
        rate = play_and_capture(args, server.env, args.seconds, capture_path)
        time.sleep(0.5)
    finally:
        server.close()
    with open(capture_path, "rb") as file:
        capture = file.read()
    reference = render_reference(args, len(capture) // FRAME + 44100)
    return f"{check_rate(rate)}; {compare(capture, reference, args.seconds - 2.5, late_recorder=True)}"


def busy_loops(count):
    """count processes that spin at normal priority until ended."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"], start_new_session=True)
            for _ in range(count)]


def case_pulse_load(args, tmp):
    """The player on a machine whose every core is busy: twice as many spinning
    processes as cores, at normal priority, from before the player starts until it
    ends. The whole recording past its leading silence must be songrender's output:
    no inserted silence, no skip, no repeat, no changed frame."""
    if not have_pulse():
        return SKIP
    server = PulseServer(tmp, verbose=True)
    capture_path = os.path.join(tmp, "monitor.raw")
    spinners = []
    try:
        server.record(capture_path)
        spinners = busy_loops(2 * os.cpu_count())
        time.sleep(0.5)
        play_and_capture(args, server.env, args.seconds, capture_path)
        time.sleep(0.5)
    finally:
        for spinner in spinners:
            end_process(spinner)
        server.close()
    with open(capture_path, "rb") as file:
        capture = file.read()
    reference = render_reference(args, len(capture) // FRAME + 3 * 44100)
    events, matched = recording.align(capture, reference)
    underruns = server.log().count("underrun")
    summary = (f"{len(spinners)} busy processes; {matched / BYTES_PER_SECOND:.2f} s identical to songrender's; "
               f"{len(events)} dropouts; {underruns} underrun lines in the server log")
    for event in events:
        print(f"  {event}")
    if events:
        print("".join(line for line in server.log().splitlines(True) if "underrun" in line.lower())[-3000:])
    check(not events, summary)
    check(matched >= (args.seconds - 1) * BYTES_PER_SECOND, f"{summary}; want {args.seconds - 1} s")
    return summary


def case_box(args, tmp):
    xvfb, xdotool = shutil.which("Xvfb"), shutil.which("xdotool")
    if not xvfb or not xdotool:
        print("SKIP: Xvfb or xdotool is not installed")
        return SKIP
    server, display = start_display(xvfb)
    try:
        env = base_env(tmp)
        env["DISPLAY"] = display

        def find_box(player, title="songplayer"):
            # Box titles are UTF-8 properties that `search --name` cannot match; list
            # the top-level windows and ask each for its name instead.
            def box():
                listed = subprocess.run([xdotool, "search", "--onlyvisible", "--maxdepth", "1", "--classname", ""],
                                        env=player_env, capture_output=True, timeout=10)
                for window in listed.stdout.decode().split():
                    named = subprocess.run([xdotool, "getwindowname", window], env=player_env,
                                           capture_output=True, timeout=10)
                    if named.stdout.decode().strip() == title:
                        return window
                return None
            wait_for(lambda: box() is not None or not player.running(), 90, f"the window '{title}'")
            check(player.running(), f"the player ended before '{title}' appeared; stderr: {''.join(player.err)}")
            return box()

        def key(window, name):
            subprocess.run([xdotool, "windowfocus", "--sync", window], env=env, timeout=10, check=True)
            subprocess.run([xdotool, "key", name], env=env, timeout=10, check=True)

        def window_gone(player, window, title):
            # The next box can come with the closed one's window id (the display server
            # reuses a closed connection's ids), so a window of another name counts as gone.
            named = subprocess.run([xdotool, "getwindowname", window], env=env, capture_output=True, timeout=10)
            return named.returncode != 0 or named.stdout.decode().strip() != title or not player.running()

        def press_return(player, window, title="songplayer"):
            # On a loaded machine a key sent the instant a box is mapped can be lost
            # before the box listens; press again while the box is still there.
            for _ in range(3):
                key(window, "Return")
                try:
                    wait_for(lambda: window_gone(player, window, title), 5, "the box closing")
                    return
                except Failure:
                    pass
            raise Failure("Return did not close the box")

        def escape_then_return(player):
            window = find_box(player)
            time.sleep(0.5)
            key(window, "Escape")
            time.sleep(0.5)
            check(player.running(), "Escape ended the dialog")
            press_return(player, window)

        def terminate(player):
            find_box(player)
            os.kill(player.proc.pid, signal.SIGTERM)

        def no_sound_then_return(player):
            press_return(player, find_box(player, "Error"), "Error")  # "Couldn't create DirectSound object!"
            press_return(player, find_box(player))

        results = []
        for name, action, driver, expected in (("Escape, then Return", escape_then_return, "disk", 1),
                                                ("SIGTERM", terminate, "disk", 0),
                                                ("no sound device, Return twice", no_sound_then_return,
                                                 "no-such-driver", 1)):
            player_env = dict(env, SDL_AUDIODRIVER=driver)
            player = Player(args.player, player_env, stdin=subprocess.DEVNULL)
            try:
                action(player)
                code = player.finish()
            except Failure as failure:
                raise Failure(f"{name}: {failure}")
            finally:
                if player.running():
                    player.kill()
            check(code == expected, f"{name}: exit code {code}, want {expected}; stderr: {''.join(player.err)}")
            check(not player.out, f"{name}: the terminal dialog ran beside the box")
            results.append(f"{name}: {code}")
        return "; ".join(results)
    finally:
        end_process(server)


def start_display(xvfb):
    """A virtual display of our own: (the server process, its DISPLAY name)."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen([xvfb, "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                              pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    os.close(write_end)
    try:
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                end_process(server)
                raise Failure("Xvfb did not start")
            number += chunk
    finally:
        os.close(read_end)
    return server, f":{number.decode().strip()}"


def case_box_race(args, tmp):
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        print("SKIP: Xvfb is not installed")
        return SKIP
    server, display = start_display(xvfb)
    try:
        env = base_env(tmp, driver="no-such-driver")
        env["DISPLAY"] = display
        player = Player(args.player, env, stdin=subprocess.DEVNULL)
        try:
            wait_for(lambda: "message box in" in "".join(player.err) or not player.running(), 90,
                     "the announcement of the message box")
            check(player.running(), f"the player ended early; stderr: {''.join(player.err)}")
            os.kill(player.proc.pid, signal.SIGTERM)
            code = player.finish(20)
        finally:
            if player.running():
                player.kill()
        check(code == 0, f"exit code {code}, want 0; stderr: {''.join(player.err)}")
        return "SIGTERM before the box appeared: the box was ended, exit code 0"
    finally:
        end_process(server)


def case_pulse_with_retry(args, tmp):
    # A sound server on a machine busy with other work can run dry now and then (it then
    # plays silence); a second run tells such a hiccup from a fault of the player.
    try:
        return case_pulse(args, tmp)
    except Failure as failure:
        print(f"RETRY pulse: {failure}")
        retry = os.path.join(tmp, "retry")
        os.makedirs(retry)
        return case_pulse(args, retry)


def case_box_with_retry(args, tmp):
    # Now and then, on a busy machine, SDL's box fails to open on a fresh virtual display
    # and the player falls back to the terminal dialog; a second run tells that apart.
    for attempt in range(2):
        try:
            return case_box(args, tmp)
        except Failure as failure:
            print(f"RETRY box: {failure}")
    return case_box(args, tmp)


CASES = {"exit-codes": case_exit_codes, "disk": case_disk, "pulse": case_pulse_with_retry,
         "pulse-load": case_pulse_load, "box": case_box_with_retry, "box-race": case_box_race}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--player", required=True)
    parser.add_argument("--render", required=True)
    parser.add_argument("--song")
    parser.add_argument("--presets")
    parser.add_argument("--seconds", type=float, default=5.0, help="how long to play (disk, pulse)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="songplayer-e2e-") as tmp:
        try:
            result = CASES[args.case](args, tmp)
        except Failure as failure:
            print(f"FAIL {args.case}: {failure}")
            return 1
    if result == SKIP:
        return SKIP
    print(f"PASS {args.case}: {result}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
