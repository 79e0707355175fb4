#!/usr/bin/env bash
# Sets up, builds and runs every test; exits non-zero on any failure. In this order:
#  1. the build (build/): every C++ test and the programs the page tests start (the service, its X
#     helper, the fake cloud), all under AddressSanitizer + UndefinedBehaviorSanitizer, and the
#     display program, which is never instrumented; beside it, with the processor theirs first, the
#     page tests that need no build (display/web/tests/run.sh unit browser: the page scripts in jsdom,
#     the pages in Chromium against a fake service);
#  2. every C++ test, those labelled "no-sanitize" (they drive the display program) as a group of
#     their own; meanwhile, at low priority, the ThreadSanitizer build of the concurrency tests (label
#     "tsan") and the fuzz targets of the meter protocol decoders;
#  3. the end-to-end page tests against the sanitized service and the display program (and one run of
#     scripts/run.sh itself, as a newcomer's first run: the service, its X helper and the display
#     program are moved out of build/ first, so its build step must make them again);
#  4. the concurrency tests under ThreadSanitizer, unless their build failed;
#  5. the fuzzing of the meter protocol decoders (scripts/fuzz.sh; ORVEK_SKIP_FUZZ=1 skips it), unless
#     its build failed.
# A step left out because its build failed says so, and the run fails.
# At its end it prints each phase's wall time and the total, then every test that was skipped, with
# its reason (CTest reports a test program that skipped some of its tests as skipped): a run that
# covered less than it seems says so.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

jobs=${ORVEK_JOBS:-$(nproc)}
# The tests mostly wait (on peers, clocks, the screen): more of them run at once than there are cores.
test_jobs=$((jobs * 2))
export CCACHE_BASEDIR="$root"
logs="$root/build-logs"
mkdir -p "$logs"
times="$logs/phase-times.tsv"
: >"$times"
rm -f "$logs/failed-builds"
start=$(date +%s)
status=0

stage() { echo; echo "=== $* ==="; }

# Where the skipped tests are read from at the end: the reports of the test programs of each ctest
# run (GoogleTest's XML, one folder per run) and the page tests' output (TAP).
skipped="$logs/skipped"
rm -rf "$skipped" "$logs/system_pages.log"
mkdir -p "$skipped"
# gtest_reports <run>: the GTEST_OUTPUT of the ctest run <run>.
gtest_reports() { echo "xml:$skipped/$1/"; }

# Every skipped test with its reason, one a line: "<run>: <program> <Suite.Test>: <reason>".
list_skipped() {
  local xml page
  for xml in "$skipped"/*/*.xml; do
    [ -f "$xml" ] || continue
    awk -v run="$(basename "$(dirname "$xml")")" -v program="$(basename "$xml" .xml)" '
      function attr(line, key,   at, rest) {
        at = index(line, " " key "=\"")
        if (!at) return ""
        rest = substr(line, at + length(key) + 3)
        return substr(rest, 1, index(rest, "\"") - 1)
      }
      function unescape(text) {
        gsub(/&#x0D;/, "", text)
        gsub(/&#x0A;|&#x09;/, " ", text)
        gsub(/&lt;/, "<", text)
        gsub(/&gt;/, ">", text)
        gsub(/&quot;/, "\"", text)
        gsub(/&apos;/, "\047", text)
        gsub(/&amp;/, "\\&", text)
        return text
      }
      /<testcase / { name = attr($0, "classname") "." attr($0, "name") }
      /<skipped / {
        # The message is "<file>:<line>" and, on the lines after it, the reason.
        why = attr($0, "message")
        at = index(why, "&#x0A;")
        why = at ? unescape(substr(why, at + 6)) : ""
        sub(/^ +/, "", why)
        sub(/ +$/, "", why)
        printf "%s: %s %s: %s\n", run, program, name, why == "" ? "(no reason given)" : why
      }' "$xml"
  done
  for page in "$logs/early_pages.log" "$logs/system_pages.log"; do
    [ -f "$page" ] || continue
    awk '/^ *ok [0-9]+ - .* # SKIP/ {
        line = $0
        sub(/^ *ok [0-9]+ - /, "", line)
        at = index(line, " # SKIP")
        name = substr(line, 1, at - 1)
        gsub(/\\#/, "#", name)
        why = substr(line, at + 7)
        sub(/^ +/, "", why)
        printf "page tests: %s: %s\n", name, why == "" ? "(no reason given)" : why
      }' "$page"
  done
}

# timed <phase> <command...>: runs the command and notes its wall time and outcome.
timed() {
  local phase=$1 began
  shift
  began=$(date +%s)
  "$@"
  local rc=$?
  printf '%s\t%s\t%s\n' "$phase" $(($(date +%s) - began)) "$rc" >>"$times"
  return "$rc"
}

# background <name> <function>: runs the function at low priority with its output in a log file;
# `finish <name>` waits for it and prints that log.
declare -A bg_pid
background() {
  (renice -n "${3:-19}" -p "$BASHPID" >/dev/null; "$2") >"$logs/$1.log" 2>&1 &
  bg_pid[$1]=$!
}
# niced <niceness> <command...>: runs the command (a function too) at that niceness.
niced() {
  (renice -n "$1" -p "$BASHPID" >/dev/null; shift; "$@")
}
declare -A finished
finish() {
  wait "${bg_pid[$1]}"
  local rc=$?
  finished[$1]=1
  cat "$logs/$1.log"
  return "$rc"
}

# The builds compile each component's files as one unit: the heavy library headers are then read and
# their templates instantiated once per component, not once per file.
unity="-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16"
# One build serves the tests and scripts/run.sh alike: run.sh configures build/ as RelWithDebInfo, so
# that is the type here too, with its flags (no optimisation, line tables) kept in the folder's cache,
# and its build step finds made what this build made.
build_main() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-g1 -DCMAKE_C_FLAGS_RELWITHDEBINFO=-g1 $unity &&
    cmake --build build -j "$jobs" --target orvek_sanitize_tests orvek_plain_tests orvek-player-service \
      orvek-player-display orvek-player-x11ctl orvek-fakecloud
}
build_tsan() {
  stage "build (ThreadSanitizer, concurrency tests only)"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEK_TSAN=ON -DORVEK_BUILD_DISPLAY=OFF \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 $unity &&
    cmake --build build-tsan -j "$jobs" --target orvek_tsan_tests
}
build_fuzz() {
  stage "build (fuzz targets, libFuzzer)"
  bash scripts/fuzz.sh --build-only
}
# The page tests that need no build: the page scripts in jsdom and the pages in Chromium against a
# fake service.
early_page_tests() {
  timed "page tests (scripts, pages in Chromium)" display/web/tests/run.sh unit browser
}
# The end-to-end page tests, their output also kept for the list of skipped tests.
system_page_tests() {
  display/web/tests/run.sh system | tee "$logs/system_pages.log"
}
# The two builds stand apart: one failing never keeps the other's tests from running. Each failed
# one is noted in $failed_builds.
failed_builds="$logs/failed-builds"
later_builds() {
  local rc=0
  timed "build (ThreadSanitizer)" build_tsan || { echo tsan >>"$failed_builds"; rc=1; }
  if [ "${ORVEK_SKIP_FUZZ:-0}" != "1" ]; then
    timed "build (fuzz targets)" build_fuzz || { echo fuzz >>"$failed_builds"; rc=1; }
  fi
  return "$rc"
}
built() { ! grep -qx "$1" "$failed_builds" 2>/dev/null; }

stage "set-up"
timed "set-up" bash scripts/install-deps.sh || exit 1

# They run beside the build, which yields the processor to them.
background early_pages early_page_tests 0
stage "build (AddressSanitizer + UndefinedBehaviorSanitizer; the display program without)"
if timed "build (sanitizers; display program without)" niced 10 build_main; then
  # The ThreadSanitizer and fuzz builds go on beside the tests.
  background later later_builds
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
  stage "tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  (cd build && export GTEST_OUTPUT=$(gtest_reports sanitizers) &&
    timed "tests (AddressSanitizer + UndefinedBehaviorSanitizer)" \
    ctest --output-on-failure -j "$test_jobs" -LE no-sanitize) || status=1

  stage "tests labelled no-sanitize (the display program)"
  (cd build && export GTEST_OUTPUT=$(gtest_reports display) &&
    timed "tests (display program)" ctest --output-on-failure -j "$test_jobs" -L no-sanitize) || status=1

  stage "page tests in jsdom and Chromium (run beside the build)"
  finish early_pages || status=1

  stage "end-to-end page tests"
  ORVEK_BUILD_DIR="$root/build" \
    timed "page tests (end to end)" system_page_tests || status=1

  finish later || status=1
  if built tsan; then
    stage "concurrency tests under ThreadSanitizer"
    (cd build-tsan && export GTEST_OUTPUT=$(gtest_reports tsan) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      timed "tests (ThreadSanitizer)" ctest --output-on-failure -j "$test_jobs" -L tsan) || status=1
  else
    stage "concurrency tests under ThreadSanitizer: NOT RUN, their build failed (its output is above)"
  fi
  if [ "${ORVEK_SKIP_FUZZ:-0}" = "1" ]; then
    :
  elif built fuzz; then
    stage "fuzzing the meter protocol decoders (libFuzzer, ASan+UBSan)"
    timed "fuzzing" bash scripts/fuzz.sh || status=1
  else
    stage "fuzzing the meter protocol decoders: NOT RUN, the fuzz build failed (its output is above)"
  fi
else
  status=1
fi
# On a failed build the early page tests are still waited for, and their output shown.
if [ -z "${finished[early_pages]:-}" ]; then
  finish early_pages || status=1
fi

stage "phase times (wall clock; the page tests in jsdom and Chromium run beside the build, the ThreadSanitizer and fuzz builds beside the tests)"
while IFS=$'\t' read -r phase secs rc; do
  printf '  %-55s %3d:%02d%s\n' "$phase" $((secs / 60)) $((secs % 60)) "$([ "$rc" = 0 ] || echo "  (failed)")"
done <"$times"
total=$(($(date +%s) - start))
printf '  %-55s %3d:%02d\n' "total" $((total / 60)) $((total % 60))

skips=$(list_skipped)
count=0
[ -z "$skips" ] || count=$(printf '%s\n' "$skips" | wc -l)
stage "skipped tests: $count (what they cover was not tested in this run)"
[ -z "$skips" ] || printf '%s\n' "$skips" | sed 's/^/  /'

if [ "$status" -ne 0 ]; then
  echo "test.sh: FAILED"
elif [ "$count" -gt 0 ]; then
  echo "test.sh: all tests passed but $count skipped (listed above)"
else
  echo "test.sh: all tests passed"
fi
exit "$status"
