#!/usr/bin/env bash
# Sets up, builds and starts the player in this console: the service (with its X helper), its data
# folder in run-data/ under the checkout, serving the checkout's display pages; on a machine with a
# screen (DISPLAY set, or a graphical session when run as root) the service starts the display
# program there too. Extra arguments go to the service (for example -data-dir /srv/player). Ctrl+C (or
# SIGTERM) stops the service and then the display program that this run's service started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

service_program="$root/build/service/cmd/orvek-player-service/orvek-player-service"
addr=127.0.0.1:4700
data="$root/run-data"
display_given=0
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -addr=* | --addr=*) addr=${args[i]#*=} ;;
    -addr | --addr) addr=${args[i + 1]:-$addr} ;;
    -data-dir=* | --data-dir=*) data=${args[i]#*=} ;;
    -data-dir | --data-dir) data=${args[i + 1]:-$data} ;;
    -display | --display | -display=* | --display=*) display_given=1 ;;
  esac
done

# The command line is the service's to judge: asked so, it reads the line without starting and
# answers 0 (right), 2 (wrong: its reason and the list of options are printed) or 3 (-h: the list).
# The time limit keeps a service too old to know the question from running in its place.
check_command_line() {
  local status=0
  ORVEK_CHECK_COMMAND_LINE=1 timeout 30 "$service_program" -data-dir "$data" "$@" || status=$?
  return "$status"
}
# Whether build/ holds a service made after every change to the service's sources and build files.
service_is_current() {
  [ -x "$service_program" ] &&
    [ -z "$(find "$root/service" "$root/CMakeLists.txt" -newer "$service_program" -print -quit 2>/dev/null)" ]
}

# With a current service at hand, a wrong command line ends here, before the set-up and the build;
# otherwise (a fresh clone, a changed checkout) it is checked once the build is done.
if service_is_current; then
  check=0
  check_command_line "$@" || check=$?
  case "$check" in
    2) exit 2 ;;
    3) exit 0 ;;
  esac
elif (($#)); then
  echo "run.sh: the command line is checked by the service once it is built (set-up and build first)"
fi

bash scripts/install-deps.sh

export CCACHE_BASEDIR="$root"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The service with its X helper (the display window's hang check, monitor power, screen capture), and
# the display program, unless the build leaves it out (-DORVEK_BUILD_DISPLAY=OFF).
targets=(orvek-player-service orvek-player-x11ctl)
if grep -q '^ORVEK_BUILD_DISPLAY:BOOL=ON' build/CMakeCache.txt; then targets+=(orvek-player-display); fi
cmake --build build -j "${ORVEK_JOBS:-$(nproc)}" --target "${targets[@]}"

# The service made by this build reads the command line before anything is started, announced or
# made: a wrong one ends here with its reason and the list of options (status 2); -h shows the list.
check=0
check_command_line "$@" || check=$?
case "$check" in
  0) ;;
  3) exit 0 ;;
  *) exit "$check" ;;
esac

# Whether the service can put the display program on a screen: its own DISPLAY, or (as root) the
# graphical session logind knows.
has_screen() {
  [ -n "${DISPLAY:-}" ] && return 0
  [ "$(id -u)" = 0 ] && command -v loginctl >/dev/null 2>&1 || return 1
  local id
  for id in $(loginctl list-sessions --no-legend 2>/dev/null | awk '{print $1}'); do
    case "$(loginctl show-session "$id" -p Type --value 2>/dev/null)" in x11 | wayland) return 0 ;; esac
  done
  return 1
}

program="$root/build/display/orvek-player-display"
display_args=()
if ((display_given)); then
  :
elif [ -x "$program" ]; then
  # The program, and the pages the build copied beside it (build/display/web).
  display_args=(-display "$program")
  if has_screen; then
    echo "run.sh: the service starts the display program on the screen (${DISPLAY:-the graphical session})"
  else
    export ORVEK_NO_SUPERVISOR=1
    echo "run.sh: no screen here (no DISPLAY, no graphical session): the display program is not started."
    echo "run.sh: to watch the player on a virtual screen, in another console:"
    echo "    Xvfb :5 -screen 0 1920x1080x24 -nolisten tcp &"
    echo "    DISPLAY=:5 $program"
  fi
else
  # No display program in this build: the pages alone, for a browser or a display started by hand.
  display_args=(-display "$root/display/web")
  export ORVEK_NO_SUPERVISOR=1
  echo "run.sh: no display program in this build; serving the pages of $root/display/web"
fi

mkdir -p "$data"
echo "run.sh: service at http://$addr (health: http://$addr/healthz), data in $data"
service=("$service_program" -data-dir "$data" "${display_args[@]}" "$@")
if ((display_given)) || [ "${display_args[1]:-}" != "$program" ] || [ "${ORVEK_NO_SUPERVISOR:-}" = 1 ]; then
  # The service starts no display program of ours: nothing to stop after it.
  exec "${service[@]}"
fi

# The display programs of this checkout's build in this pid namespace: the one the service started
# (the service keeps one, and stops any other), with its own process group that its web
# processes share.
process_group() {
  local stat fields
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  stat=${stat##*) } # after the program's name: state, parent, process group, ...
  read -r -a fields <<<"$stat"
  echo "${fields[2]:-}"
}
# One find lists every process's program and pid namespace (a readlink for each process would
# take seconds on a busy machine); a zombie has no program any more and is left out.
display_groups() {
  local want ns path link pid
  local -A exe_of=() ns_of=()
  want=$(readlink -f "$program")
  ns=$(readlink /proc/$$/ns/pid)
  while read -r path link; do
    pid=${path#/proc/}
    pid=${pid%%/*}
    case "$path" in
      */exe) exe_of[$pid]=${link% (deleted)} ;;
      */ns/pid) ns_of[$pid]=$link ;;
    esac
  done < <(find /proc/[0-9]*/exe /proc/[0-9]*/ns/pid -maxdepth 0 -printf '%p %l\n' 2>/dev/null)
  for pid in "${!exe_of[@]}"; do
    [ "${exe_of[$pid]}" = "$want" ] && [ "${ns_of[$pid]:-}" = "$ns" ] || continue
    echo "$pid $(process_group "$pid")"
  done
}

# A console run is a session of its own: when it ends, so does the display program its service
# started. (The installed service leaves the display running when it stops; the next start's first
# supervisor pass replaces it.)
stop_display() {
  local own pid group pids=() groups=()
  own=$(process_group $$)
  while read -r pid group; do
    pids+=("$pid")
    # Its group holds the web processes too; never signal this script's own group.
    if [ -n "$group" ] && [ "$group" != "$own" ] && [ "$group" != 0 ]; then groups+=("-$group"); fi
  done < <(display_groups)
  ((${#pids[@]})) || return 0
  echo "run.sh: stopping the display program (pid ${pids[*]})"
  kill -TERM "${groups[@]}" "${pids[@]}" 2>/dev/null || true
  # 5 s on the wall clock, however long each look takes on a busy machine.
  local deadline=$((SECONDS + 5))
  while ((SECONDS < deadline)); do
    [ -z "$(display_groups)" ] && return 0
    sleep 0.1
  done
  kill -KILL "${groups[@]}" "${pids[@]}" 2>/dev/null || true
}

# In the background so this script can hear Ctrl+C and SIGTERM and hand them on; standard input
# stays the console's.
"${service[@]}" <&0 &
service_pid=$!
trap 'kill -TERM "$service_pid" 2>/dev/null || true' INT TERM HUP
status=0
while :; do
  if wait "$service_pid"; then status=0; else status=$?; fi
  # wait also returns when a signal arrives; go on until the service has ended.
  kill -0 "$service_pid" 2>/dev/null || break
done
trap - INT TERM HUP
stop_display
exit "$status"
