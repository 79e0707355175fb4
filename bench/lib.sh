# Sourced by the shell benchmarks: a scratch folder and background processes that go with the
# script, a free loopback port, and readings of a process from /proc.

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

hz=$(getconf CLK_TCK)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }  # $1: pid; user + system time
proc_status() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }  # $1: pid, $2: e.g. VmRSS
