#!/usr/bin/env bash
# How fast the service hands a cached media file to the display, and with how much memory: the real
# orvek-player-service serves GET /media/<name> for a 1 GiB file of random bytes in its media cache,
# and nginx serves the same file from the same folder on loopback in the same run, as the peer.
# Timed with curl, each measurement repeated and the median kept:
#   whole     the whole file in one GET
#   ranged    64 ranges of 4 MiB spread over the file, one connection-reusing curl run
#   open-end  one open-ended range from 600 MiB to the end
# Two peers: nginx with sendfile, as it ships, and nginx copying through its own buffers as the
# service does. Prints MiB/s for each and the ratios service/nginx, the CPU seconds each serving
# process spent per GiB sent (steadier than the speeds on a busy machine), and the service's peak
# resident memory.
#
#   bench/media_route.sh [build-dir] [repeats]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
repeats=${2:-5}
service_bin="$build/service/cmd/orvek-player-service/orvek-player-service"
[ -x "$service_bin" ] || { echo "media_route.sh: missing $service_bin (build first)" >&2; exit 1; }
nginx_bin=$(command -v nginx || true)
[ -n "$nginx_bin" ] || { [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx; }
if [ -z "$nginx_bin" ]; then
  echo "media_route.sh: nginx is needed as the peer; install it with: sudo apt-get install nginx" >&2
  exit 1
fi
command -v curl >/dev/null || { echo "media_route.sh: curl is needed: sudo apt-get install curl" >&2; exit 1; }

. "$root/bench/lib.sh"

mib=$((1 << 20))
size=$((1024 * mib))
name=clip.bin
media="$work/data/cache/media"
mkdir -p "$media" "$work/display" "$work/nginx"
# Random bytes, so neither server reads holes of a sparse file; the first full read warms the
# page cache for both alike.
head -c "$size" /dev/urandom >"$media/$name"

wait_up() {  # $1: url, $2: pid
  for _ in $(seq 100); do
    curl -s -o /dev/null "$1" && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "media_route.sh: server for $1 did not come up" >&2
  exit 1
}

svc_port=$(free_port)
ORVEK_NO_SUPERVISOR=1 TERM= "$service_bin" -addr "127.0.0.1:$svc_port" -data-dir "$work/data" \
  -display "$work/display" >"$work/service.log" 2>&1 </dev/null &
svc=$!
pids+=("$svc")
wait_up "http://127.0.0.1:$svc_port/healthz" "$svc"

# nginx as the current user with a configuration, pid, logs and temporary folders of its own.
# $1: name, $2: "on" or "off" for sendfile; prints "<port> <master pid>".
start_nginx() {
  local dir="$work/nginx/$1" port
  port=$(free_port)
  mkdir -p "$dir/tmp"
  local user_line=""
  [ "$(id -u)" = 0 ] && user_line="user $(id -un) $(id -gn);"
  cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile $2;
  tcp_nopush on;
  keepalive_requests 1000;
  server {
    listen 127.0.0.1:$port;
    root $work/data/cache;
  }
}
EOF
  "$nginx_bin" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" >"$dir/stdout.log" 2>&1 </dev/null &
  echo "$port $!"
}
read -r ngx_port ngx < <(start_nginx sendfile on)
pids+=("$ngx")
read -r cpy_port cpy < <(start_nginx copy off)
pids+=("$cpy")
wait_up "http://127.0.0.1:$ngx_port/" "$ngx"
wait_up "http://127.0.0.1:$cpy_port/" "$cpy"

# Every answer must be the right bytes before any of them is timed.
check() {  # $1: base url, $2: label
  local want got
  want=$(dd if="$media/$name" iflag=skip_bytes,count_bytes skip=$((300 * mib)) count=1000 status=none | md5sum)
  got=$(curl -sf -r $((300 * mib))-$((300 * mib + 999)) "$1/media/$name" | md5sum)
  [ "$want" = "$got" ] || { echo "media_route.sh: $2 served wrong bytes for a range" >&2; exit 1; }
  got=$(curl -sf "$1/media/$name" | md5sum)
  [ "$got" = "$(md5sum <"$media/$name")" ] || { echo "media_route.sh: $2 served a wrong file" >&2; exit 1; }
}

# Each prints the throughput in MiB/s, from curl's own timing of the transfers (the curl program's
# start is not counted), and the bytes received; any answer of the wrong status or length fails.
whole() {  # $1: base url
  curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}\n' "$1/media/$name" |
    awk -v want="$size" -v mib="$mib" '$1 != 200 || $2 != want { exit 1 } { printf "%.1f %d\n", $2 / $3 / mib, $2 }'
}
n_ranges=64
range_len=$((4 * mib))
ranged() {
  local args=() i start step=$(((size - range_len) / (n_ranges - 1)))
  for ((i = 0; i < n_ranges; i++)); do
    # Out of order, as a seeking player asks.
    start=$(((i * 37 % n_ranges) * step))
    ((i > 0)) && args+=(--next)
    args+=(-s -o /dev/null -r "$start-$((start + range_len - 1))"
      -w '%{http_code} %{size_download} %{time_total}\n' "$1/media/$name")
  done
  curl "${args[@]}" | awk -v want="$range_len" -v n="$n_ranges" -v mib="$mib" '
    $1 != 206 || $2 != want { bad = 1 } { bytes += $2; secs += $3; count++ }
    END { if (bad || count != n) exit 1; printf "%.1f %d\n", bytes / secs / mib, bytes }'
}
open_end() {
  local from=$((600 * mib))
  curl -s -o /dev/null -r "$from-" -w '%{http_code} %{size_download} %{time_total}\n' "$1/media/$name" |
    awk -v want=$((size - from)) -v mib="$mib" '$1 != 206 || $2 != want { exit 1 } { printf "%.1f %d\n", $2 / $3 / mib, $2 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A url=([service]="http://127.0.0.1:$svc_port" [nginx]="http://127.0.0.1:$ngx_port"
  [nginx-copy]="http://127.0.0.1:$cpy_port")
servers=(service nginx nginx-copy)
for s in "${servers[@]}"; do check "${url[$s]}" "$s"; done

# The process that does the serving: the service itself, the nginx worker.
declare -A server_pid=([service]="$svc" [nginx]="$(pgrep -P "$ngx" | head -1)"
  [nginx-copy]="$(pgrep -P "$cpy" | head -1)")
svc_rss_before=$(proc_status "$svc" VmRSS)

printf 'GET /media/<1 GiB file> on loopback, median of %d; MiB/s, then server CPU seconds per GiB sent\n' "$repeats"
printf '%-9s %9s %9s %10s %7s %10s | %8s %8s %10s\n' "" service nginx nginx-copy ratio ratio-copy \
  cpu-svc cpu-ngx cpu-ngx-cpy
for kind in whole ranged open_end; do
  declare -A samples=() ticks=() bytes=()
  # The servers take turns within each repeat, so a slow stretch of the machine hits them alike.
  for ((r = 0; r < repeats; r++)); do
    for s in "${servers[@]}"; do
      t0=$(cpu_ticks "${server_pid[$s]}")
      read -r v n < <("$kind" "${url[$s]}" || echo fail) || true
      [ "${n:-}" != "" ] || { echo "media_route.sh: $s answered $kind wrongly" >&2; exit 1; }
      ticks[$s]=$((${ticks[$s]:-0} + $(cpu_ticks "${server_pid[$s]}") - t0))
      bytes[$s]=$((${bytes[$s]:-0} + n))
      samples[$s]+="$v"$'\n'
    done
  done
  declare -A med=() cpu=()
  for s in "${servers[@]}"; do
    med[$s]=$(printf '%s' "${samples[$s]}" | median)
    cpu[$s]=$(awk -v t="${ticks[$s]}" -v hz="$hz" -v b="${bytes[$s]}" 'BEGIN { print t / hz / (b / 2^30) }')
  done
  awk -v k="${kind/_/-}" -v a="${med[service]}" -v b="${med[nginx]}" -v c="${med[nginx-copy]}" \
    -v ca="${cpu[service]}" -v cb="${cpu[nginx]}" -v cc="${cpu[nginx-copy]}" \
    'BEGIN { printf "%-9s %9.1f %9.1f %10.1f %7.2f %10.2f | %8.3f %8.3f %10.3f\n", k, a, b, c, a / b, a / c, ca, cb, cc }'
done

awk -v before="$svc_rss_before" -v peak="$(proc_status "$svc" VmHWM)" -v ngx="$(proc_status "${server_pid[nginx]}" VmHWM)" 'BEGIN {
  printf "service resident memory: %.1f MiB before the runs, peak %.1f MiB (VmHWM); nginx worker peak %.1f MiB\n",
         before / 1024, peak / 1024, ngx / 1024 }'
