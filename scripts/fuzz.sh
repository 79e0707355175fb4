#!/usr/bin/env bash
# Fuzzes the meter protocol decoders (HDLC frames, the association answer, A-XDR data) with clang's
# libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer: builds the targets in build-fuzz,
# then runs each for ORVEK_FUZZ_SECONDS (default 20) from a copy of the seed corpus committed in
# service/internal/dlms/fuzz/corpus. Exits non-zero on a crash, a sanitizer report or a failed build;
# a crashing input is kept in build-fuzz/artifacts. With --build-only it only builds them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${ORVEK_FUZZ_SECONDS:-20}
jobs=${ORVEK_JOBS:-$(nproc)}
cxx=${ORVEK_FUZZ_CXX:-clang++-16}
src=service/internal/dlms/fuzz
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
export CCACHE_BASEDIR="$root"

cmake -S "$src" -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs"
[ "${1:-}" = "--build-only" ] && exit 0

if command -v llvm-symbolizer >/dev/null 2>&1; then
  export ASAN_SYMBOLIZER_PATH
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

mkdir -p build-fuzz/artifacts
status=0
for target in frame association data; do
  work=$(mktemp -d)
  cp "$src/corpus/$target"/* "$work"/
  echo "fuzz: $target for ${seconds}s"
  # New inputs go to the scratch copy; the committed seeds stay as they are.
  if ! "build-fuzz/dlms_${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/${target}-" \
      "$work" >"build-fuzz/${target}.log" 2>&1; then
    echo "fuzz: $target FAILED; the end of its log:" >&2
    tail -n 60 "build-fuzz/${target}.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "build-fuzz/${target}.log" | tail -n 1
  fi
  rm -rf "$work"
done
exit "$status"
