#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: CTest, then the front end's type check and
# unit tests, then the browser tests against the built server and front end (skipped, with a message, when no
# chromium is installed).
# With --sanitize the build goes to build-asan with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=build
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ "${1:-}" == "--sanitize" ]]; then
  build_dir=build-asan
  options=(-DCMAKE_BUILD_TYPE=Debug -DTAVIK_SANITIZE=ON)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
cmake -S . -B "$build_dir" "${options[@]}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" --timeout 600

./scripts/build-frontend.sh "$build_dir/frontend-web"
cd frontend
npx tsc --noEmit
npx vitest run
chromium=${CHROMIUM_PATH:-$(command -v chromium || true)}
if [[ -z "$chromium" ]]; then
  echo "Browser tests skipped: no chromium found (Debian's chromium package, or CHROMIUM_PATH)." >&2
  exit 0
fi
CHROMIUM_PATH="$chromium" TAVIK_SERVER_BIN="$PWD/../$build_dir/tavikasset-native-service" \
  TAVIK_WEB_DIR="$PWD/../$build_dir/frontend-web" TAVIK_ARTIFACTS="$PWD/../$build_dir/browser-artifacts" \
  npx vitest run --config vitest.browser.config.ts
