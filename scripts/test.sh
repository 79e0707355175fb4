#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests (normal and sanitizer builds) through CTest,
# the concurrency tests (label "tsan") under ThreadSanitizer, then the page tests. Exits non-zero
# on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

jobs=${ORVEK_JOBS:-$(nproc)}
export CCACHE_BASEDIR="$root"

status=0
stage() { echo; echo "=== $* ==="; }

stage "build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
stage "tests"
(cd build && ctest --output-on-failure -j "$jobs") || status=1

if [ "${ORVEK_SKIP_SANITIZE:-0}" != "1" ]; then
  stage "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEK_SANITIZE=ON -DORVEK_BUILD_DISPLAY=OFF
  cmake --build build-asan -j "$jobs"
  stage "tests under sanitizers"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs" -LE no-sanitize) || status=1
fi

if [ "${ORVEK_SKIP_TSAN:-0}" != "1" ]; then
  stage "build (ThreadSanitizer, concurrency tests only)"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEK_TSAN=ON -DORVEK_BUILD_DISPLAY=OFF
  cmake --build build-tsan -j "$jobs" --target orvek_tsan_tests
  stage "concurrency tests under ThreadSanitizer"
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
     ctest --output-on-failure -j "$jobs" -L tsan) || status=1
fi

# --- Fuzzing of the meter protocol decoders (scripts/fuzz.sh; ORVEK_SKIP_FUZZ=1 skips it) ---
if [ "${ORVEK_SKIP_FUZZ:-0}" != "1" ]; then
  stage "fuzzing the meter protocol decoders (libFuzzer, ASan+UBSan)"
  bash scripts/fuzz.sh || status=1
fi
# --- End of fuzzing ---

if [ -x display/web/tests/run.sh ]; then
  stage "page tests"
  ORVEK_BUILD_DIR="$root/build" display/web/tests/run.sh || status=1
fi

if [ "$status" -ne 0 ]; then
  echo "test.sh: FAILED"
else
  echo "test.sh: all tests passed"
fi
exit "$status"
