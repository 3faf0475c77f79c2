#!/usr/bin/env bash
# The Windows plugin: cross-builds the .clap and .vst3 and the CLAP test host with
# MinGW-w64, then plays the plugin test cases through the Windows .clap in the
# Windows host under Wine and compares each render with the Linux songrender.
#   LINUX_SONGRENDER=build/songrender tests/plugin/wine_clap.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/setup wine  # MinGW-w64 and Wine; never removes a package
render=${LINUX_SONGRENDER:?set LINUX_SONGRENDER to the Linux songrender}

echo "== Windows plugin build (MinGW-w64)"
start=$SECONDS
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DSONG_TESTS=OFF -DSONG_PLAYER=OFF >/dev/null
cmake --build build-win -j"$(nproc)" --target songsynth-clap songsynth-vst3 clap_host
echo "built in $((SECONDS - start)) s: $(stat -c %s build-win/bin/songsynth.clap) bytes songsynth.clap," \
  "$(stat -c %s build-win/bin/songsynth.vst3/Contents/x86_64-win/songsynth.vst3) bytes songsynth.vst3"
for module in build-win/bin/songsynth.clap build-win/bin/songsynth.vst3/Contents/x86_64-win/songsynth.vst3; do
  imports=$(x86_64-w64-mingw32-objdump -p "$module" | sed -n 's/.*DLL Name: //p' | sort | tr '\n' ' ')
  echo "$(basename "$module") imports: $imports"
  for dll in $imports; do
    case ${dll^^} in
      KERNEL32.DLL | MSVCRT.DLL | USER32.DLL | OLE32.DLL | SHELL32.DLL) ;;
      *) echo "FAIL: $module imports $dll (not self-contained)"; exit 1 ;;
    esac
  done
done

work=$(mktemp -d)
trap 'WINEPREFIX=$work/prefix timeout 30 wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" HOME=$work
timeout 240 wine wineboot --init >"$work/wineboot.log" 2>&1
timeout 60 wineserver -w
echo "== The Windows .clap in the Windows CLAP host under Wine"
timeout 1200 python3 tests/plugin/plugin_render_test.py --runner "timeout 300 wine" \
  --host build-win/tests/plugin/clap_host.exe --plugin build-win/bin/songsynth.clap \
  --songrender "$render" --work "$work/cases" --instruments 0,3,8,11 --random-cases 2
