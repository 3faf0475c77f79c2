#!/usr/bin/env bash
# One run of the side-by-side: the built-in song rendered by songrender on one
# thread and on every core, and the same piece exported to MIDI rendered by
# fluidsynth with the General MIDI soundfont, each twice. Prints wall and CPU
# time (user + system) and multiples of real time.
#   bench/compare_fluidsynth.sh [build folder]    (needs fluidsynth, fluid-soundfont-gm)
set -euo pipefail
build=${1:-build}
soundfont=/usr/share/sounds/sf2/FluidR3_GM.sf2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/songtool" export -o "$work/song.mid"
seconds=$(python3 -c "print(8878100 / 44100)")

measure() {  # label, command...
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>&1
  read -r wall user system peak <"$work/time"
  python3 - "$label" "$wall" "$user" "$system" "$peak" "$seconds" <<'PY'
import sys
label, wall, user, system, peak, seconds = sys.argv[1], *map(float, sys.argv[2:])
cpu = user + system
print(f"{label:28s} wall {wall:6.2f} s ({seconds / wall:5.1f}x)  CPU {cpu:6.2f} s ({seconds / cpu:5.1f}x)  peak {peak / 1024:5.1f} MB")
PY
}

for round in 1 2; do
  measure "songrender --threads 1" "$build/songrender" --threads 1 --quiet -o "$work/one.wav"
  measure "songrender (all cores)" "$build/songrender" --quiet -o "$work/all.wav"
  measure "fluidsynth" fluidsynth -ni -q -F "$work/fluid.wav" -r 44100 -T wav "$soundfont" "$work/song.mid"
done
cmp "$work/one.wav" "$work/all.wav" && echo "songrender: one thread and all cores give the same bytes"
