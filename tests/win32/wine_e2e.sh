#!/usr/bin/env bash
# The Windows program end to end under Wine, from a fresh Debian 12 machine (root or
# sudo, no display, no sound card): installs the cross compiler, Wine and the test
# tools (scripts/setup wine), cross-builds songplayer.exe, songrender.exe and songtool.exe
# (build-win/), builds the Linux songrender and songtool for the render comparison and
# the packed piece (build-win-native/, or the ones beside $LINUX_SONGRENDER), and runs
# tests/win32/wine_e2e.py.
#   tests/win32/wine_e2e.sh [wine_e2e.py options and cases]
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/setup wine  # never removes a package: without PulseAudio the sound cases are skipped

jobs=$(nproc)
echo "== Windows build (MinGW-w64)"
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DSONG_TESTS=OFF -DSONG_PLAYER=OFF >/dev/null
cmake --build build-win -j"$jobs" --target songplayer songrender songtool direct_sound_system_test
size=$(stat -c %s build-win/songplayer.exe)
imports=$(x86_64-w64-mingw32-objdump -p build-win/songplayer.exe | sed -n 's/.*DLL Name: //p' | sort | tr '\n' ' ')
echo "songplayer.exe: $size bytes; imports: $imports"
for dll in $imports; do
  case ${dll^^} in
    KERNEL32.DLL | USER32.DLL | DSOUND.DLL | MSVCRT.DLL) ;;
    *) echo "FAIL: songplayer.exe imports $dll"; exit 1 ;;
  esac
done

linux_render=${LINUX_SONGRENDER:-}
linux_songtool=$(dirname "${linux_render:-.}")/songtool
if [[ -z $linux_render || ! -x $linux_render || ! -x $linux_songtool ]]; then
  echo "== Linux songrender and songtool (for the render comparison and packing)"
  cmake -S . -B build-win-native -G Ninja -DSONG_TESTS=OFF -DSONG_PLAYER=OFF >/dev/null
  cmake --build build-win-native -j"$jobs" --target songrender songtool
  linux_render=build-win-native/songrender
  linux_songtool=build-win-native/songtool
fi

echo "== Wine end to end"
exec timeout 1200 python3 tests/win32/wine_e2e.py --player build-win/songplayer.exe \
  --render build-win/songrender.exe --linux-render "$linux_render" --songtool "$linux_songtool" "$@"
