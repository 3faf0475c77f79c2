#!/usr/bin/env python3
"""scripts/setup, run with stand-ins for apt-get, dpkg-query, id and sudo first on
PATH, so that nothing on this machine is installed or removed.

    setup_test.py fakes     stand-ins that answer from a table: what is installed,
                            what installing a package would remove, what apt does not
                            know; every call is logged and checked
    setup_test.py desktop   the real apt-get and dpkg-query, pointed at a generated
                            package state: a Debian 12 GNOME desktop whose sound server
                            is PipeWire (gnome-core, pipewire-audio and everything they
                            depend on, as apt would install them on an empty system).
                            apt's own reasoning decides what would be removed; the
                            install step is only simulated (with the script's options,
                            --no-remove among them)

Exit status 0 passed, 1 failed, 77 skipped (desktop: no apt package lists here).
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SETUP = os.path.join(ROOT, "scripts", "setup")
PLAY = ["build-essential", "cmake", "ninja-build", "pkg-config", "python3", "libsdl2-dev"]
TEST = PLAY + ["libgtest-dev", "libbenchmark-dev", "clang", "libclang-rt-14-dev", "xvfb", "xfonts-base", "xdotool", "python3-mido", "sox",
               "dpf-source", "libsoxr-dev", "lv2-dev", "sordi", "liblilv-dev", "pulseaudio", "pulseaudio-utils"]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"  FAIL: {message}", flush=True)
    return condition


def write_tool(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, 0o755)


def run_setup(folder, group, env):
    env = dict(os.environ, PATH=f"{folder}:{os.environ.get('PATH', '/usr/bin:/bin')}", LC_ALL="C", **env)
    return subprocess.run([SETUP] + (group if isinstance(group, list) else [group] if group else []), env=env, capture_output=True, text=True, timeout=1800)


# ---------------------------------------------------------------- stand-ins

FAKE_APT = r'''#!/usr/bin/env python3
# apt-get from a table: logs the call; "-s install" prints a plan (Remv lines for
# what the table says a package removes, Inst lines, or apt's error for an unknown
# package); update and a real install do nothing.
import json, os, sys
table = json.load(open(os.environ["FAKE_TABLE"]))
args = sys.argv[1:]
with open(os.environ["FAKE_LOG"], "a") as log:
    log.write(json.dumps({"tool": "apt-get", "args": args, "sudo": os.environ.get("FAKE_SUDO") == "1"}) + "\n")
names = [a for a in args if not a.startswith("-") and a not in ("install", "update")]
if "-s" in args:
    unknown = [n for n in names if n in table["unknown"]]
    if unknown:
        print("Reading package lists...")
        print(f"E: Unable to locate package {unknown[0]}")
        sys.exit(100)
    removed = sorted({r for n in names for r in table["removes"].get(n, [])})
    for r in removed:
        print(f"Remv {r} [1.0]")
    for n in names:
        print(f"Inst {n} (1.0 Debian:12/stable [amd64])")
    print(f"0 upgraded, {len(names)} newly installed, {len(removed)} to remove and 0 not upgraded.")
'''

FAKE_DPKG_QUERY = r'''#!/usr/bin/env python3
# dpkg-query -W -f='${Package} ${Status}\n' NAMES from the table's installed list
# (as dpkg-query does: the known ones printed, an error and status 1 for the others).
import json, os, sys
table = json.load(open(os.environ["FAKE_TABLE"]))
with open(os.environ["FAKE_LOG"], "a") as log:
    log.write(json.dumps({"tool": "dpkg-query", "args": sys.argv[1:]}) + "\n")
assert sys.argv[1:3] == ["-W", "-f=${Package} ${Status}\\n"], sys.argv
code = 0
for name in sys.argv[3:]:
    if name in table["states"]:
        print(f"{name} {table['states'][name]}")
    elif name in table["installed"]:
        print(f"{name} install ok installed")
    else:
        print(f"dpkg-query: no packages found matching {name}", file=sys.stderr)
        code = 1
sys.exit(code)
'''

FAKE_ID = '''#!/bin/sh
# id -u as the table says.
[ "$1" = -u ] && exec python3 -c 'import json, os; print(json.load(open(os.environ["FAKE_TABLE"]))["uid"])'
exec /usr/bin/id "$@"
'''

FAKE_SUDO = '''#!/bin/sh
FAKE_SUDO=1 exec "$@"
'''

# Each case: the group, what is installed (None: all of the group), the table, and
# what must happen: exit status, the packages installed (None: no install call),
# what stderr and stdout must contain, whether apt-get may be called at all.
FAKE_CASES = [
    dict(name="nothing missing: silent, no apt-get", group="test", installed=None,
         code=0, installs=None, apt_called=False, quiet=True),
    dict(name="play: only the missing build packages, never the test tools", group="play",
         installed=[p for p in PLAY if p not in ("cmake", "libsdl2-dev")],
         code=0, installs=["cmake", "libsdl2-dev"], stdout=["Installing: cmake libsdl2-dev"]),
    dict(name="play on a PipeWire desktop whose SDL would remove its sound server: stops", group="play",
         installed=[p for p in PLAY if p != "libsdl2-dev"], removes={"libsdl2-dev": ["pipewire-audio", "gnome-core"]},
         code=1, installs=None,
         stderr=["installing libsdl2-dev would remove gnome-core pipewire-audio", "nothing was installed",
                 "apt-get install --no-install-recommends libsdl2-dev"]),
    dict(name="test on a PipeWire desktop: PulseAudio left out, the rest installed", group="test",
         installed=[p for p in TEST if p not in ("xvfb", "pulseaudio", "pulseaudio-utils")],
         removes={"pulseaudio": ["gnome-core", "pipewire-audio"]},
         code=0, installs=["xvfb", "pulseaudio-utils"],
         stdout=["not installing pulseaudio: it would remove gnome-core pipewire-audio",
                 "report themselves skipped", "Installing: xvfb pulseaudio-utils"], notes=1),
    dict(name="test: only PulseAudio missing, and it would remove something: no update, no sudo", group="test",
         installed=[p for p in TEST if p != "pulseaudio"], removes={"pulseaudio": ["pipewire-audio"]}, uid=1000,
         code=0, installs=None, update=False, stdout=["not installing pulseaudio: it would remove pipewire-audio"]),
    dict(name="held counts as installed, removed with its settings left as missing", group="play",
         installed=PLAY, states={"cmake": "hold ok installed", "libsdl2-dev": "deinstall ok config-files"},
         code=0, installs=["libsdl2-dev"]),
    dict(name="a package apt does not know: stops before installing", group="play",
         installed=[p for p in PLAY if p not in ("ninja-build", "libsdl2-dev")], unknown=["ninja-build"],
         code=1, installs=None, stderr=["Unable to locate package ninja-build", "nothing was installed"]),
    dict(name="not root: update and install through sudo, the simulation without", group="play",
         installed=[p for p in PLAY if p != "cmake"], uid=1000, code=0, installs=["cmake"], sudo=True),
    dict(name="no group: usage, exit 2", group=None, installed=[], code=2, installs=None, apt_called=False,
         stderr=["usage: scripts/setup play|test|wine|web"]),
    dict(name="further names after the group are required too", group=["play", "nodejs"], installed=PLAY,
         code=0, installs=["nodejs"]),
]


def fakes():
    for case in FAKE_CASES:
        print(f"case: {case['name']}", flush=True)
        with tempfile.TemporaryDirectory(prefix="setup-test-") as folder:
            group_packages = {"play": PLAY, "test": TEST, None: []}[case["group"] if not isinstance(case["group"], list) else case["group"][0]]
            table = {"installed": group_packages if case["installed"] is None else case["installed"],
                     "removes": case.get("removes", {}), "states": case.get("states", {}), "unknown": case.get("unknown", []),
                     "uid": case.get("uid", 0)}
            table_path, log_path = os.path.join(folder, "table.json"), os.path.join(folder, "log")
            with open(table_path, "w") as file:
                json.dump(table, file)
            open(log_path, "w").close()
            for name, text in (("apt-get", FAKE_APT), ("dpkg-query", FAKE_DPKG_QUERY), ("id", FAKE_ID),
                               ("sudo", FAKE_SUDO)):
                write_tool(folder, name, text)
            result = run_setup(folder, case["group"], {"FAKE_TABLE": table_path, "FAKE_LOG": log_path})
            calls = [json.loads(line) for line in open(log_path)]
        apt = [c for c in calls if c["tool"] == "apt-get"]
        installs = [c for c in apt if "install" in c["args"] and "-s" not in c["args"]]
        check(result.returncode == case["code"],
              f"{case['name']}: exit {result.returncode}, want {case['code']}\n{result.stdout}{result.stderr}")
        for text in case.get("stderr", []):
            check(text in result.stderr, f"{case['name']}: stderr lacks {text!r}: {result.stderr!r}")
        for text in case.get("stdout", []):
            check(text in result.stdout, f"{case['name']}: stdout lacks {text!r}: {result.stdout!r}")
        if case.get("stderr") and case["code"] != 0:
            check(result.stderr.strip().count("\n") == 0 or "E:" in result.stderr,
                  f"{case['name']}: the message is not one line: {result.stderr!r}")
        if "notes" in case:
            notes = result.stdout.count("not installing")
            check(notes == case["notes"], f"{case['name']}: {notes} notes, want {case['notes']}")
        if case.get("quiet"):
            check(result.stdout == "" and result.stderr == "", f"{case['name']}: not silent: {result.stdout!r}")
        if not case.get("apt_called", True):
            check(not apt, f"{case['name']}: apt-get was called: {apt}")
        if case.get("update", True) is False:
            check(not any("update" in c["args"] for c in apt), f"{case['name']}: apt-get update was run")
        if case["installs"] is None:
            check(not installs, f"{case['name']}: installed something: {installs}")
        elif check(len(installs) == 1, f"{case['name']}: {len(installs)} install calls, want 1"):
            args = installs[0]["args"]
            named = [a for a in args if not a.startswith("-") and a != "install"]
            check(named == case["installs"], f"{case['name']}: installed {named}, want {case['installs']}")
            for option in ("--no-remove", "--no-upgrade", "--no-install-recommends", "-y"):
                check(option in args, f"{case['name']}: install without {option}: {args}")
            # The plan was simulated with exactly these packages first.
            simulated = [c["args"] for c in apt if "-s" in c["args"]]
            check(any([a for a in s if not a.startswith("-") and a != "install"] == named for s in simulated),
                  f"{case['name']}: {named} installed without being simulated together")
        for call in apt:
            as_root_only = "update" in call["args"] or call in installs
            if case.get("sudo"):
                check(call["sudo"] == as_root_only, f"{case['name']}: sudo {call['sudo']} for {call['args']}")
            else:
                check(not call["sudo"], f"{case['name']}: sudo as root for {call['args']}")


# ---------------------------------------------------------------- a simulated desktop

WRAP_APT = r'''#!/bin/sh
# The real apt-get over the simulated package state; update does nothing and an
# install is only simulated (its plan is kept for the test).
state="-o Dir::State::status=$SIM_STATE/status -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache="
for a in "$@"; do [ "$a" = update ] && exit 0; done
for a in "$@"; do [ "$a" = -s ] && exec /usr/bin/apt-get $state "$@"; done
n=$(ls "$SIM_STATE"/plan.* 2>/dev/null | wc -l)
/usr/bin/apt-get -s $state "$@" >"$SIM_STATE/plan.$n" 2>&1
'''

WRAP_DPKG_QUERY = '''#!/bin/sh
exec /usr/bin/dpkg-query --admindir="$SIM_STATE" "$@"
'''


def apt(state, *args):
    return subprocess.run(["apt-get", "-s", "-o", f"Dir::State::status={state}/status", "-o", "Dir::Cache::pkgcache=",
                           "-o", "Dir::Cache::srcpkgcache="] + list(args),
                          capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"), timeout=1200)


def make_desktop(state):
    """A dpkg state with gnome-core, pipewire-audio and all they need, as apt would
    install them on an empty system."""
    empty = os.path.join(state, "empty")
    open(empty, "w").close()
    plan = subprocess.run(["apt-get", "-s", "-o", f"Dir::State::status={empty}", "-o", "Dir::Cache::pkgcache=",
                           "-o", "Dir::Cache::srcpkgcache=", "install", "gnome-core", "pipewire-audio"],
                          capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"), timeout=1200)
    if plan.returncode != 0:
        raise RuntimeError(f"apt cannot plan a GNOME desktop here: {plan.stderr.strip()}")
    wanted = [f"{m.group(1)}:{m.group(3)}={m.group(2)}"
              for m in re.finditer(r"^Inst (\S+) \((\S+) [^\[]*\[([a-z0-9]+)\]", plan.stdout, re.M)]
    shown = subprocess.run(["apt-cache", "show", "--no-all-versions"] + wanted, capture_output=True, text=True,
                           env=dict(os.environ, LC_ALL="C"), timeout=1200, check=True).stdout
    stanzas = []
    archive_only = ("Filename:", "Size:", "MD5sum:", "SHA1:", "SHA256:", "SHA512:", "Description-md5:")
    for stanza in shown.split("\n\n"):
        lines = [line for line in stanza.split("\n") if line and not line.startswith(archive_only)]
        if lines:
            stanzas.append("\n".join(lines[:1] + ["Status: install ok installed"] + lines[1:]))
    with open(os.path.join(state, "status"), "w") as file:
        file.write("\n\n".join(stanzas) + "\n")
    for folder in ("info", "updates"):
        os.makedirs(os.path.join(state, folder))
    return len(stanzas)


def desktop():
    if not shutil.which("apt-get") or not shutil.which("dpkg-query"):
        print("SKIP: no apt-get here")
        return 77
    if subprocess.run(["apt-cache", "show", "gnome-core", "pipewire-audio"], capture_output=True).returncode != 0:
        print("SKIP: the apt package lists here do not have gnome-core and pipewire-audio (apt-get update first)")
        return 77
    with tempfile.TemporaryDirectory(prefix="setup-desktop-") as folder:
        state = os.path.join(folder, "state")
        os.makedirs(state)
        print(f"a GNOME desktop with PipeWire: {make_desktop(state)} packages", flush=True)
        # What the issue describes: on this state apt would trade the desktop's sound
        # server for PulseAudio, and --no-remove makes it refuse.
        plain = apt(state, "install", "--no-install-recommends", "pulseaudio")
        removed = re.findall(r"^Remv (\S+)", plain.stdout, re.M)
        check("pipewire-audio" in removed, f"installing pulseaudio here removes {removed}, not pipewire-audio")
        print(f"plain 'apt-get install pulseaudio' would remove: {' '.join(removed)}", flush=True)
        guarded = apt(state, "install", "--no-install-recommends", "--no-remove", "pulseaudio")
        check(guarded.returncode != 0 and "Remv" not in guarded.stdout,
              f"--no-remove did not refuse: {guarded.returncode} {guarded.stdout[-300:]}")

        # dpkg reads the state too (the script asks it what is installed).
        known = subprocess.run(["dpkg-query", f"--admindir={state}", "-W", "-f=${Status}", "gnome-core"],
                               capture_output=True, text=True)
        check(known.stdout == "install ok installed", f"dpkg-query cannot read the state: {known.stderr.strip()}")

        tools = os.path.join(folder, "tools")
        os.makedirs(tools)
        write_tool(tools, "apt-get", WRAP_APT)
        write_tool(tools, "dpkg-query", WRAP_DPKG_QUERY)
        write_tool(tools, "sudo", "#!/bin/sh\nexec \"$@\"\n")
        for group, must, must_not in (("play", ["libsdl2-dev", "cmake", "build-essential"], ["pulseaudio"]),
                                      ("test", ["libgtest-dev", "xvfb", "pulseaudio-utils", "libsdl2-dev"],
                                       ["pulseaudio"]),
                                      ("wine", ["wine", "jwm", "g++-mingw-w64-x86-64"], ["pulseaudio"]),
                                      ("web nodejs npm", ["wasi-libc", "binaryen", "chromium", "nodejs", "npm"], [])):
            print(f"case: scripts/setup {group} on the desktop", flush=True)
            for old in [f for f in os.listdir(state) if f.startswith("plan.")]:
                os.remove(os.path.join(state, old))
            result = run_setup(tools, group.split(), {"SIM_STATE": state})
            plans = sorted(f for f in os.listdir(state) if f.startswith("plan."))
            check(result.returncode == 0, f"{group}: exit {result.returncode}\n{result.stdout}{result.stderr}")
            if not check(len(plans) == 1, f"{group}: {len(plans)} install steps, want 1"):
                continue
            plan = open(os.path.join(state, plans[0])).read()
            installed = re.findall(r"^Inst (\S+)", plan, re.M)
            check(not re.search(r"^(Remv|Purg) ", plan, re.M), f"{group}: the install removes packages:\n{plan}")
            check(re.search(r"^Inst ", plan, re.M) and "E:" not in plan, f"{group}: the install failed:\n{plan}")
            for name in must:
                check(name in installed, f"{group}: {name} not installed")
            for name in must_not:
                check(name not in installed, f"{group}: {name} installed")
            named = next((line.split()[1:] for line in result.stdout.splitlines() if line.startswith("Installing:")), [])
            check("python3" not in named, f"{group}: installed python3 is named: {named}")
            upgraded = re.findall(r"^Inst (\S+) \[", plan, re.M)
            check(not upgraded, f"{group}: upgrades installed packages: {upgraded}")
            if group in ("test", "wine"):
                check("not installing pulseaudio: it would remove" in result.stdout,
                      f"test: no note about leaving PulseAudio out: {result.stdout!r}")
            print(f"  {len(installed)} packages installed, none removed or upgraded; "
                  f"{result.stdout.strip().splitlines()[0] if result.stdout.strip() else ''}", flush=True)
    return 0


def main():
    mode = sys.argv[1] if len(sys.argv) == 2 else ""
    if mode == "fakes":
        fakes()
    elif mode == "desktop":
        try:
            code = desktop()
        except RuntimeError as error:
            print(f"SKIP: {error}")
            return 77
        if code:
            return code
    else:
        print("usage: setup_test.py fakes|desktop", file=sys.stderr)
        return 2
    print("FAILED" if failures else "passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
