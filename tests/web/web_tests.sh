#!/usr/bin/env bash
# The browser build end to end, from a fresh Debian 12 machine (root or sudo): installs
# clang-14, lld-14, wasi-libc and the wasm32 C++ runtime, Node.js and the browser
# (scripts/setup web), builds the engine module and the page (build-wasm/), builds the
# Linux songrender for the comparisons (or takes the one named by $LINUX_SONGRENDER),
# and checks:
# - the module under Node, driven as the worklet drives it, renders the same float mix
#   and 16-bit output as songrender: a whole pass and seeded random preset variations
#   (tests/web/wasm_identity.py);
# - the page in chromium, driven by puppeteer-core from npm (tests/web/package.json,
#   installed with npm ci; it never downloads a browser): loading, the worklet in an
#   OfflineAudioContext against songrender, dropped files, Download WAV
#   (tests/web/browser_test.py). Screenshots and the downloaded file stay in
#   build-wasm/browser-test/.
#   tests/web/web_tests.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

# Node.js may come from elsewhere than Debian (then with its own npm): only what is
# missing is installed (scripts/setup: never removes a package).
node=()
command -v node >/dev/null || node+=(nodejs)
command -v npm >/dev/null || node+=(npm)
scripts/setup web "${node[@]}"

jobs=$(nproc)
echo "== WebAssembly build"
cmake -S . -B build-wasm -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/wasm32.cmake -DCMAKE_BUILD_TYPE=Release \
  -DSONG_TESTS=OFF -DSONG_PLAYER=OFF >/dev/null
cmake --build build-wasm -j"$jobs"
echo "songweb.wasm: $(stat -c %s build-wasm/page/songweb.wasm) bytes"

linux_render=${LINUX_SONGRENDER:-}
if [[ -z $linux_render || ! -x $linux_render ]]; then
  echo "== Linux songrender (for the comparisons)"
  cmake -S . -B build-web-native -G Ninja -DSONG_TESTS=OFF -DSONG_PLAYER=OFF >/dev/null
  cmake --build build-web-native -j"$jobs" --target songrender
  linux_render=build-web-native/songrender
fi

failed=0
echo "== The module under Node against songrender"
timeout 1800 python3 tests/web/wasm_identity.py --songrender "$linux_render" \
  --module build-wasm/page/songweb.wasm --random-tables 2 || failed=1
echo "== The page in chromium"
(cd tests/web && timeout 600 npm ci --no-audit --no-fund --loglevel=error)
# A player for songtool to pack, when the build beside songrender has one.
tools_dir=$(dirname "$linux_render")
packing=()
if [[ -x $tools_dir/songtool && -x $tools_dir/songplayer ]]; then
  packing=(--songtool "$tools_dir/songtool" --player "$tools_dir/songplayer")
fi
timeout 2400 python3 tests/web/browser_test.py --songrender "$linux_render" --page build-wasm/page \
  --out build-wasm/browser-test --browser "$(command -v chromium)" "${packing[@]}" || failed=1
exit $failed
