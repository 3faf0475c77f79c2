#!/usr/bin/env python3
"""What the Linux player costs while it plays: CPU time and context switches.

    bench/playing_share.py --player build/songplayer [--seconds 30] [--driver disk|pulse] [--runs N]

Starts the player with the terminal as its dialog (no display), lets it settle for
3 s, then reads its threads' CPU time (/proc/PID/task/TID/schedstat, nanoseconds) and
context switches (/proc/PID/task/TID/status) at the start and the end of --seconds of
playing, and prints the share of one core and the switches per second, for the whole
process and for each thread. --driver disk plays through SDL's file driver into
/dev/null (paced in real time by SDL); pulse through a private PulseAudio server with a
null sink, as the end-to-end tests do.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import player_e2e  # noqa: E402  (the private PulseAudio server of the end-to-end tests)

SETTLE_SECONDS = 3.0


def threads(pid):
    """{tid: (name, cpu nanoseconds, voluntary switches, involuntary switches)}"""
    found = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as file:
                cpu = int(file.read().split()[0])
            fields = {}
            with open(f"/proc/{pid}/task/{task}/status") as file:
                for line in file:
                    key, _, value = line.partition(":")
                    fields[key] = value.strip()
        except OSError:
            continue
        found[int(task)] = (fields["Name"], cpu, int(fields["voluntary_ctxt_switches"]),
                            int(fields["nonvoluntary_ctxt_switches"]))
    return found


def measure(player, env, seconds):
    process = subprocess.Popen([player], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env, start_new_session=True)
    try:
        time.sleep(SETTLE_SECONDS)
        if process.poll() is not None:
            raise SystemExit(f"the player ended early with exit code {process.returncode}")
        before, start = threads(process.pid), time.monotonic()
        time.sleep(seconds)
        after, wall = threads(process.pid), time.monotonic() - start
    finally:
        process.stdin.close()  # end of input closes the dialog
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    rows = []
    for tid, (name, cpu, voluntary, involuntary) in sorted(after.items()):
        _, cpu0, voluntary0, involuntary0 = before.get(tid, (name, 0, 0, 0))
        rows.append((name, (cpu - cpu0) / 1e9, (voluntary - voluntary0) + (involuntary - involuntary0)))
    return wall, rows


def report(wall, rows):
    total_cpu = sum(cpu for _, cpu, _ in rows)
    total_switches = sum(switches for _, _, switches in rows)
    print(f"  process: {100 * total_cpu / wall:.2f} % of a core, {total_switches / wall:.0f} context switches/s "
          f"({total_cpu:.3f} s CPU over {wall:.1f} s)")
    for name, cpu, switches in rows:
        if cpu > 0 or switches > 0:
            print(f"    {name:16} {100 * cpu / wall:6.2f} %  {switches / wall:7.1f} switches/s")
    return 100 * total_cpu / wall, total_switches / wall


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--player", required=True)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--driver", choices=("disk", "pulse"), default="disk")
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    with open("/proc/loadavg") as file:
        print(f"load average at start: {file.read().split()[0]}")
    with tempfile.TemporaryDirectory(prefix="playing-share-") as tmp:
        server = None
        if args.driver == "pulse":
            if not player_e2e.have_pulse():
                return 77
            server = player_e2e.PulseServer(tmp)
            env = server.env
        else:
            env = player_e2e.base_env(tmp, capture="/dev/null")
        try:
            for run in range(args.runs):
                print(f"run {run + 1}: {args.driver}, {args.seconds:g} s")
                report(*measure(args.player, env, args.seconds))
        finally:
            if server:
                server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
