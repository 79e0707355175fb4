#!/usr/bin/env bash
# Sets up, builds and starts the player service in this console, with its data folder in
# run-data/ under the checkout. Extra arguments go to the service (for example -addr 127.0.0.1:4800).
# Ctrl+C stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

export CCACHE_BASEDIR="$root"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The display program too, unless the build leaves it out (-DORVEK_BUILD_DISPLAY=OFF).
targets=(orvek-player-service)
if grep -q '^ORVEK_BUILD_DISPLAY:BOOL=ON' build/CMakeCache.txt; then targets+=(orvek-player-display); fi
cmake --build build -j "${ORVEK_JOBS:-$(nproc)}" --target "${targets[@]}"
if [ -x build/display/orvek-player-display ]; then
  echo "run.sh: display program: DISPLAY=${DISPLAY:-:0} $root/build/display/orvek-player-display"
fi

addr=127.0.0.1:4700
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -addr=* | --addr=*) addr=${args[i]#*=} ;;
    -addr | --addr) addr=${args[i + 1]:-$addr} ;;
  esac
done

mkdir -p "$root/run-data"
echo "run.sh: service at http://$addr (health: http://$addr/healthz), data in $root/run-data"
exec "$root/build/service/cmd/orvek-player-service/orvek-player-service" -data-dir "$root/run-data" "$@"
