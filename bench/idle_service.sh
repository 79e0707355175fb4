#!/usr/bin/env bash
# Idle cost of the running service: CPU time and resident memory of orvek-player-service over a
# stretch of wall time (60 s by default) with every job it has registered, once for an unlinked
# player and once for a player linked to the fake cloud on loopback. The fake cloud, an idle HTTP
# server measured over the same stretch, is the peer.
#
#   bench/idle_service.sh [build-dir] [seconds]
#
# The build is non-production (a build-config.json beside a copy of the program) with host
# statistics switched on, so that every job of the service exists and the gates pass where they can.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-60}
service_bin="$build/service/cmd/orvek-player-service/orvek-player-service"
cloud_bin="$build/testing/fakecloud/orvek-fakecloud"
for f in "$service_bin" "$cloud_bin"; do
  [ -x "$f" ] || { echo "idle_service.sh: missing $f (build first)" >&2; exit 1; }
done

. "$root/bench/lib.sh"

# Measures the given pids together over $seconds after a 5 s settling time; prints one line each.
measure() {
  local label=("$@")
  sleep 5
  local -A t0 peak
  for p in "${!targets[@]}"; do t0[$p]=$(cpu_ticks "$p"); peak[$p]=0; done
  for ((i = 0; i < seconds; i++)); do
    sleep 1
    for p in "${!targets[@]}"; do
      local r
      r=$(proc_status "$p" VmRSS)
      ((r > peak[$p])) && peak[$p]=$r
    done
  done
  for p in "${!targets[@]}"; do
    local dt=$(($(cpu_ticks "$p") - t0[$p]))
    awk -v name="${targets[$p]}" -v dt="$dt" -v hz="$hz" -v s="$seconds" -v rss="$(proc_status "$p" VmRSS)" \
        -v peak="${peak[$p]}" -v th="$(proc_status "$p" Threads)" \
        'BEGIN { printf "%-28s cpu %6.3f%% of one core (%.2f s in %d s)  rss %6.1f MiB (peak %.1f)  threads %d\n",
                 name, 100 * dt / hz / s, dt / hz, s, rss / 1024, peak / 1024, th }'
  done
}

start_service() {  # $1: scenario name; prints the pid
  local dir="$work/$1"
  mkdir -p "$dir/bin" "$dir/data/state"
  cp "$service_bin" "$dir/bin/"
  echo '{"environment": "dev"}' >"$dir/bin/build-config.json"
  echo '{"enabled": true, "hostStats": {"enabled": true, "intervalSec": 60, "lokiEveryN": 1}}' \
    >"$dir/data/state/monitoring.json"
  ORVEK_PLAYER_DATA="$dir/data" ORVEK_NO_SUPERVISOR=1 TERM= \
    "$dir/bin/orvek-player-service" -addr "127.0.0.1:$(free_port)" -display "$dir/display" \
    >"$dir/stdout.log" 2>&1 </dev/null &
  echo $!
}

echo "idle service over ${seconds} s (after 5 s to settle)"

# Unlinked: the cloud jobs are gated every second, the screen policy and host statistics run.
declare -A targets
svc=$(start_service unlinked)
pids+=("$svc")
targets=([$svc]="service, unlinked")
measure
kill "$svc"
wait "$svc" 2>/dev/null || true

# Linked to the fake cloud: the jobs run and upload to it.
cloud_port=$(free_port)
"$cloud_bin" -port "$cloud_port" >"$work/cloud.log" 2>&1 &
cloud=$!
pids+=("$cloud")
mkdir -p "$work/linked/data"
printf '{"playerId": "bench", "token": "bench-token", "playerApiBaseUrl": "http://127.0.0.1:%s/v1"}\n' \
  "$cloud_port" >"$work/linked/data/config.json"
svc=$(start_service linked)
pids+=("$svc")
targets=([$svc]="service, linked" [$cloud]="peer: fake cloud (idle)")
measure
