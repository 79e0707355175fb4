#!/usr/bin/env bash
# A slow cloud must not slow the local API. Runs the service linked to the fake cloud twice: once
# with every cloud request answered at once (the peer) and once with every request held 1 s. Over
# the same stretch (30 s by default, sync cycles included) it polls /healthz and /state every
# 100 ms and prints the slowest and the 99th-percentile answer of each, the ratio to the peer, and
# how many IO-lane jobs were ever in flight at once (the lane allows two).
#
#   bench/slow_cloud.sh [build-dir] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-30}
service_bin="$build/service/cmd/orvek-player-service/orvek-player-service"
cloud_bin="$build/testing/fakecloud/orvek-fakecloud"
for f in "$service_bin" "$cloud_bin"; do
  [ -x "$f" ] || { echo "slow_cloud.sh: missing $f (build first)" >&2; exit 1; }
done

. "$root/bench/lib.sh"

# $1: scenario, $2: delay in ms of every cloud request. Prints "healthz_max healthz_p99 state_max
# state_p99 max_in_flight" in milliseconds.
run() {
  local dir="$work/$1" cloud_port svc_port
  mkdir -p "$dir/bin" "$dir/data"
  cloud_port=$(free_port)
  "$cloud_bin" -port "$cloud_port" >"$dir/cloud.log" 2>&1 &
  local cloud=$!
  pids+=("$cloud")
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$cloud_port/__control/health" >/dev/null && break; sleep 0.1; done
  if (($2 > 0)); then
    curl -fs -X POST "http://127.0.0.1:$cloud_port/__control/script" \
      -d "{\"method\": \"*\", \"path\": \"*\", \"status\": 200, \"body\": \"{}\", \"delay_ms\": $2, \"times\": 100000}" >/dev/null
  fi
  printf '{"playerId": "bench", "token": "bench-token", "playerApiBaseUrl": "http://127.0.0.1:%s/v1"}\n' \
    "$cloud_port" >"$dir/data/config.json"
  cp "$service_bin" "$dir/bin/"
  echo '{"environment": "dev"}' >"$dir/bin/build-config.json"
  svc_port=$(free_port)
  ORVEK_PLAYER_DATA="$dir/data" ORVEK_NO_SUPERVISOR=1 TERM= \
    "$dir/bin/orvek-player-service" -addr "127.0.0.1:$svc_port" -display "$dir/display" \
    >"$dir/stdout.log" 2>&1 </dev/null &
  local svc=$!
  pids+=("$svc")
  for _ in $(seq 300); do curl -fs "http://127.0.0.1:$svc_port/healthz" >/dev/null && break; sleep 0.1; done

  local end=$((SECONDS + seconds)) in_flight=0
  : >"$dir/healthz" && : >"$dir/state"
  while ((SECONDS < end)); do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$svc_port/healthz" >>"$dir/healthz"
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$svc_port/state" >>"$dir/state"
    local n
    n=$(curl -s "http://127.0.0.1:$svc_port/debug/jobs" | grep -o '"inFlight":true' | wc -l || true)
    ((n > in_flight)) && in_flight=$n
    sleep 0.1
  done
  kill "$svc" "$cloud" 2>/dev/null || true
  wait "$svc" "$cloud" 2>/dev/null || true
  stats() { sort -n "$1" | awk '{ v[NR] = $1 * 1000 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.1f %.1f", v[NR], v[i] }'; }
  echo "$(stats "$dir/healthz") $(stats "$dir/state") $in_flight"
}

echo "local API answers over ${seconds} s with the service linked to the fake cloud"
read -r fh_max fh_p99 fs_max fs_p99 f_jobs < <(run fast 0)
read -r sh_max sh_p99 ss_max ss_p99 s_jobs < <(run slow 1000)
printf '%-34s /healthz max %7.1f ms p99 %6.1f   /state max %7.1f ms p99 %6.1f   jobs in flight <= %d\n' \
  "peer: cloud answers at once" "$fh_max" "$fh_p99" "$fs_max" "$fs_p99" "$f_jobs" \
  "cloud holds every request 1 s" "$sh_max" "$sh_p99" "$ss_max" "$ss_p99" "$s_jobs"
awk -v a="$sh_max" -v b="$fh_max" -v c="$ss_max" -v d="$fs_max" \
  'BEGIN { printf "slow / peer: /healthz max %.2f, /state max %.2f\n", a / (b > 0 ? b : 1), c / (d > 0 ? d : 1) }'
