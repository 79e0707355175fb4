#!/bin/sh
# The player's installer. Installs a downloaded release package over the installation and
# restarts the service. The package is a zip holding one folder with the new installation
# (VERSION, service/orvek-player-service and the rest). The service starts it detached:
#
#   sh apply-update.sh -ZipPath <zip> -LogPath <log> -InstallRoot <dir> -ServiceUnit <unit>
#      [-Systemctl <cmd>] [-HealthURL <url>] [-HealthWait <seconds>] [-SettleSeconds <seconds>]
#   sh apply-update.sh -Repair -LogPath <log> -InstallRoot <dir>
#
# Every step is a line of the log. One installer runs at a time: the lock is the log folder itself
# (flock), and apply-update.lock beside the log exists while an installer runs; a lock file whose
# installer is gone is removed by the next repair or installer. The old installation stays beside
# the new one until the new version has proved itself (started, answered HealthURL, still the same
# process SettleSeconds later); otherwise it is put back and started again. Only once the new version
# has proved itself does it leave last-update-result.json beside the log, synced before the record
# says so: the new version, which waits for the installer to end, reports it.
#
# The installation root is never left missing: an installer that ends (a failure, a signal) with
# the old tree moved aside puts it back. Before each step that touches the trees it writes, and
# syncs, a record of that step (apply-update.record beside the log); one that ended without its exit
# handler (killed, power cut) is repaired from that record by -Repair, which the service's unit runs
# before every start of the service, and by the next installer before it does anything else. The
# repair never leaves a tree that did not prove itself installed while the proven one waits aside,
# and deletes the tree moved aside only once the installed one has proved itself.

set -u
LC_ALL=C
export LC_ALL

zip=""
log=/var/lib/OrvekPlayer/state/update-install.log
root=""
unit=OrvekPlayerService.service
systemctl=systemctl
health_url=http://127.0.0.1:4700/healthz
health_wait=60
settle=30
repair_only=""
while [ $# -gt 0 ]; do
  if [ "$1" = -Repair ]; then
    repair_only=1
    shift
    continue
  fi
  [ $# -ge 2 ] || { printf 'apply-update: %s needs a value\n' "$1" >&2; exit 2; }
  case $1 in
    -ZipPath) zip=$2 ;;
    -LogPath) log=$2 ;;
    -InstallRoot) root=$2 ;;
    -ServiceUnit) unit=$2 ;;
    -Systemctl) systemctl=$2 ;;
    -HealthURL) health_url=$2 ;;
    -HealthWait) health_wait=$2 ;;
    -SettleSeconds) settle=$2 ;;
    *) printf 'apply-update: unknown argument %s\n' "$1" >&2; exit 2 ;;
  esac
  shift 2
done

# What a package may hold: entries, their total unpacked size, one entry's size.
max_entries=10000
max_total=2147483648
max_entry_blocks=4194304  # 2 GiB in 512-byte blocks

state_dir=$(dirname -- "$log")
record=$state_dir/apply-update.record
lock=$state_dir/apply-update.lock
result=$state_dir/last-update-result.json

# The repair before a start of the service: when no installer left a record and the installation
# is there, nothing was left unfinished but, from an installer cut off before its first record or
# after its last, the lock file (and a record's temporary file); they go unless an installer runs.
if [ -n "$repair_only" ] && [ ! -e "$record" ] && [ ! -L "$record" ] && { [ -z "$root" ] || [ -e "$root" ]; }; then
  if [ -e "$lock" ] || [ -L "$lock" ]; then
    exec 9<"$state_dir" && flock -n 9 && rm -f -- "$lock" "$record".*
  fi
  exit 0
fi

mkdir -p -- "$state_dir" || exit 1

say() {
  printf '%s %s\n' "$(date +%Y-%m-%dT%H:%M:%S.%7N%:z)" "$*" >>"$log"
}

fail() {
  say "ERROR: $*"
  exit 1
}

# Where the run stands, for the exit handler:
#   preparing  unpacking and staging beside the installation, which is untouched
#   swapping   between the two renames: the installation root may be missing
#   checking   the new tree is the installation; the old one waits under its temporary name
#   retiring   the new version proved itself; the old tree is being deleted
#   done       nothing is left to undo
phase=""
signal=""
own_lock=""
work=""
staged=""
old=""
failed=""
parent=""
name=""

# Makes what is under the folder durable (its whole file system), so a power cut after the next
# step can't leave empty files behind.
sync_fs() {
  sync -f -- "$1"
}

# Puts the old tree back as the installation root; a new tree in its place goes aside first (and
# comes back when the old one can't be moved).
put_back() {
  if [ -e "$root" ] || [ -L "$root" ]; then
    failed=$parent/.$name.failed.$$
    mv -- "$root" "$failed" || { failed=""; return 1; }
  fi
  if ! mv -- "$old" "$root"; then
    [ -z "$failed" ] || { mv -- "$failed" "$root" && failed=""; }
    return 1
  fi
  old=""
  sync_fs "$parent" || true
}

# The record of the step about to be taken, on disk before the step is: what the repair needs when
# this installer ends without its exit handler. The temporary file names the step.
from=""
to=""
marked=""
mark() {
  tmp=$record.$1
  printf 'step=%s\npid=%s\nroot=%s\nfrom=%s\nto=%s\nend\n' "$1" "$$" "$root" "$from" "$to" >"$tmp" &&
    sync -- "$tmp" && mv -f -- "$tmp" "$record" && sync -- "$state_dir" || return 1
  marked=1
}
unmark() {
  rm -f -- "$record" "$record".* && sync -- "$state_dir"
}

# One field of the record; the record is read only when it is whole (its last line is "end").
field() {
  sed -n "s/^$1=//p" -- "$record" | head -n 1
}

# Sets right what an installer that ended without its exit handler left, by its record. Runs with
# the lock held, so never beside a live installer. Steps and what they leave:
#   staging           the installation untouched, a partial new tree beside it
#   swapping/checking the proven tree under .<name>.previous.<pid> (unless it was never moved or is
#                     back), the installation root missing or holding the new tree, which never
#                     proved itself: the proven tree comes back and the new one goes
#   retiring          the new tree proved itself: only the proven old tree's deletion remains
# Without a usable record nothing is deleted that may be the proven tree: a missing root gets the
# newest tree moved aside back, and trees moved aside are kept.
repair() {
  [ -n "$root" ] || return 0
  parent=$(dirname -- "$root")
  name=$(basename -- "$root")
  r_step=""
  r_pid=""
  if [ -e "$record" ] || [ -L "$record" ]; then
    if [ -f "$record" ] && [ ! -L "$record" ] && [ "$(tail -n 1 -- "$record")" = end ] &&
      [ "$(field root)" = "$root" ]; then
      r_step=$(field step)
      r_pid=$(field pid)
      r_to=$(field to)
    fi
    case $r_pid in '' | *[!0-9]*) r_step="" ;; esac
    case $r_step in
      staging | swapping | checking | retiring) ;;
      *)
        say "ERROR: unreadable installation record $record: trees beside $root are kept"
        r_step=""
        ;;
    esac
  fi
  rc=0
  case $r_step in
    staging | swapping | checking)
      prev=$parent/.$name.previous.$r_pid
      outcome="the installed version stays"
      if [ -d "$prev" ] && [ ! -L "$prev" ]; then
        # A tree under the aside name never proved itself; the name must be free for the move.
        aside=$parent/.$name.failed.$r_pid
        rm -rf -- "$aside"
        if [ -e "$root" ] || [ -L "$root" ]; then
          mv -- "$root" "$aside" || { say "ERROR: move the unproven $root aside"; return 1; }
        fi
        if ! mv -- "$prev" "$root"; then
          [ ! -e "$aside" ] || mv -- "$aside" "$root"
          say "ERROR: put $prev back to $root"
          return 1
        fi
        sync_fs "$parent" || true
        say "put back $root from $prev, left by an installer that did not finish"
        outcome="the previous version is back"
      fi
      rm -f -- "$result"
      say "ERROR: the installation of ${r_to:-the new version} stopped while $r_step: $outcome"
      ;;
    retiring)
      if [ -d "$root" ]; then
        rm -rf -- "$parent/.$name.previous.$r_pid"
        say "apply-update done"
      fi
      ;;
  esac
  if [ ! -e "$root" ] && [ ! -L "$root" ]; then
    newest=""
    for d in "$parent/.$name".previous.*; do
      [ -d "$d" ] && [ ! -L "$d" ] || continue
      if [ -z "$newest" ] || [ "$d" -nt "$newest" ]; then newest=$d; fi
    done
    if [ -n "$newest" ]; then
      if mv -- "$newest" "$root"; then
        sync_fs "$parent" || true
        say "put back $root from $newest, left by an installer that did not finish"
      else
        say "ERROR: put $newest back to $root"
        rc=1
      fi
    fi
  fi
  if [ -d "$root" ]; then
    # Trees that were never installed, or were installed and never proved themselves.
    for d in "$parent/.$name".update.* "$parent/.$name".failed.*; do
      [ -e "$d" ] || [ -L "$d" ] || continue
      rm -rf -- "$d"
    done
  fi
  if [ "$rc" -eq 0 ] && { [ -e "$record" ] || [ -L "$record" ]; }; then
    unmark || rc=1
  fi
  return "$rc"
}

finish() {
  rc=$?
  trap '' HUP INT TERM
  if [ -n "$signal" ] && [ -n "$phase" ] && [ "$phase" != retiring ] && [ "$phase" != done ]; then
    say "ERROR: interrupted by signal $signal while $phase"
  fi
  case $phase in
    swapping | checking)
      # The new version did not prove itself (or the swap did not end): the old one comes back.
      if [ -z "$old" ] || [ ! -d "$old" ]; then
        : # nothing was moved aside
      elif put_back; then
        rm -f -- "$result"
        say "the previous installation is back in $root"
        if [ "$phase" = checking ]; then
          # The new version may be running: the old one starts again. A signal may mean the
          # machine is shutting down, which must not wait for this.
          if [ -n "$signal" ]; then
            "$systemctl" restart --no-block "$unit" >/dev/null 2>&1
          elif ! out=$("$systemctl" restart "$unit" 2>&1); then
            say "ERROR: $systemctl restart $unit for the previous installation failed: $(printf '%s' "$out" | head -n 1)"
          fi
        fi
      else
        say "ERROR: the previous installation could not be put back from $old to $root"
        # Both trees stay where they are, and so does the record: the repair sorts them out.
        old=""
        failed=""
        marked=""
      fi
      ;;
    retiring)
      # The new version proved itself: only the old tree's deletion was cut short.
      [ -z "$old" ] || rm -rf -- "$old"
      say "apply-update done"
      ;;
  esac
  [ -z "$work" ] || rm -rf -- "$work"
  [ -z "$staged" ] || rm -rf -- "$staged"
  [ -z "$failed" ] || rm -rf -- "$failed"
  [ -z "$marked" ] || unmark
  [ -z "$own_lock" ] || rm -f -- "$lock"
  exit "$rc"
}

if [ -n "$repair_only" ]; then
  # A live installer holds the lock and sees to its own steps; the service it restarts comes here too.
  exec 9<"$state_dir" || exit 1
  flock -n 9 || exit 0
  # No installer runs, so a lock file is one that an installer cut off left; whatever the repair
  # finds, it must not hold the next installation back.
  rm -f -- "$lock"
  repair || exit 1
  exit 0
fi

trap finish EXIT
trap 'signal=HUP; exit 129' HUP
trap 'signal=INT; exit 130' INT
trap 'signal=TERM; exit 143' TERM

# One installer at a time: a lock on the log's folder, held until this shell ends. The service, to
# tell whether an installer runs, takes it for an instant: that is waited for.
exec 9<"$state_dir" || exit 1
if ! flock -w 1 9; then
  say "apply-update skipped: another install in progress"
  exit 0
fi
: >"$lock" || fail "create lock: $lock"
own_lock=1
phase=preparing

# What an installer that ended without its exit handler left.
if [ -n "$root" ]; then
  repair || fail "repair of what an earlier installer left in $(dirname -- "$root")"
  parent=$(dirname -- "$root")
  name=$(basename -- "$root")
fi

say "apply-update start zip=$zip"
[ -f "$zip" ] || fail "zip not found: $zip"
command -v curl >/dev/null 2>&1 || fail "curl missing: the new version could not be checked"

# The listing decides whether the package is unpacked at all: plain names inside one folder,
# regular files and folders only, within the caps.
check_zip() {
  entries=$(zipinfo -h -- "$1" 2>/dev/null | sed -n 's/.*number of entries: *\([0-9][0-9]*\).*/\1/p')
  [ -n "$entries" ] || { echo "not a zip file"; return 1; }
  [ "$entries" -le "$max_entries" ] || { printf 'too many entries: %s\n' "$entries"; return 1; }
  names=$(zipinfo -1 -- "$1" 2>/dev/null) || { echo "unreadable zip file"; return 1; }
  [ "$(printf '%s\n' "$names" | wc -l)" -eq "$entries" ] || { echo "unsafe entry names"; return 1; }
  bad=$(printf '%s\n' "$names" | awk -v odd='[^A-Za-z0-9 ._+@=,~()/-]' '
    $0 == "" || substr($0, 1, 1) == "/" || index("/" $0 "/", "/../") || $0 ~ odd { print; exit }')
  [ -z "$bad" ] || { printf 'unsafe entry in zip: %s\n' "$bad"; return 1; }
  zipinfo -s -- "$1" 2>/dev/null | awk -v n="$entries" -v cap="$max_total" '
    NR > 2 && NR <= n + 2 {
      t = substr($1, 1, 1)
      if (t != "-" && t != "d") { print "unsafe entry in zip: not a regular file or folder"; bad = 1; exit }
      total += $4
    }
    END {
      if (bad) exit 1
      if (total > cap) { print "package too large when unpacked: " total " bytes"; exit 1 }
    }' || return 1
  # The caps hold for the sizes the listing declares, so no file may hold more: each is decompressed
  # into nothing, up to one byte past its declared size, before anything is unpacked.
  zipinfo -s -- "$1" 2>/dev/null | awk -v n="$entries" '
    NR > 2 && NR <= n + 2 && substr($1, 1, 1) == "-" {
      name = $0
      for (i = 0; i < 8; i++) sub(/^ *[^ ]+/, "", name)
      size[substr(name, 2)] += $4
    }
    END { for (name in size) print size[name] " " name }' |
    while IFS= read -r line; do
      size=${line%% *}
      name=${line#* }
      got=$(unzip -p -- "$1" "$name" 2>/dev/null | head -c "$((size + 1))" | wc -c)
      if [ "$got" -gt "$size" ]; then
        printf 'zip entry "%s": holds more than the %s bytes it declares\n' "$name" "$size"
        return 1
      fi
    done
}
if ! why=$(check_zip "$zip"); then
  fail "$why"
fi

# A private folder beside the package, created here (mode 0700) and removed at the end.
work=$(mktemp -d -- "$(dirname -- "$zip")/apply-update.XXXXXX") || fail "create work folder"
(ulimit -f "$max_entry_blocks" && unzip -qq -o -- "$zip" -d "$work") </dev/null >/dev/null 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "unzip exited with $rc"
odd=$(find "$work" ! -type f ! -type d -print | head -n 1)
[ -z "$odd" ] || fail "unsafe entry in zip: ${odd#"$work"/}"
say "expanded to $work"

pkg=""
for d in "$work"/*; do
  if [ -d "$d" ] && [ ! -L "$d" ]; then
    pkg=$d
    break
  fi
done
[ -n "$pkg" ] || fail "package folder missing in zip"
[ -f "$pkg/service/orvek-player-service" ] || fail "service/orvek-player-service missing in $pkg"
[ -f "$pkg/VERSION" ] || fail "VERSION missing in $pkg"
[ -n "$root" ] || fail "installation root unknown"
[ -d "$root" ] || fail "installation root not found: $root"

version_of() {
  head -n 1 -- "$1" 2>/dev/null | tr -cd 'A-Za-z0-9._+-' | cut -c1-64
}
from=$(version_of "$root/VERSION")
to=$(version_of "$pkg/VERSION")
say "installing from $pkg to $root"

# The new tree is made complete beside the installation and on disk, then swapped in with two
# renames; the old one stays until the new version has proved itself.
staged=$parent/.$name.update.$$
mark staging || fail "write $record"
rm -rf -- "$staged"
cp -R -- "$pkg" "$staged" || fail "copy package to $staged"
chmod -R go-w,ug-s -- "$staged" || fail "set permissions in $staged"
for program in service/orvek-player-service service/orvek-player-x11ctl display/orvek-player-display; do
  [ -f "$staged/$program" ] && chmod 0755 -- "$staged/$program"
done
# The installation's field stamp belongs to this screen, not to the release.
if [ -f "$root/field-stamp.json" ] && [ ! -e "$staged/field-stamp.json" ]; then
  cp -p -- "$root/field-stamp.json" "$staged/field-stamp.json" || fail "keep field-stamp.json"
fi
sync_fs "$staged" || fail "sync $staged"

old=$parent/.$name.previous.$$
mark swapping || fail "write $record"
phase=swapping
mv -- "$root" "$old" || { old=""; fail "move $root aside"; }
mv -- "$staged" "$root" || fail "move the new installation to $root"
staged=""
phase=checking
sync_fs "$root" || fail "sync $root"
mark checking || fail "write $record"

# systemd's restart waits for the new version's ready notice, which it sends once its listener is
# bound and its start-up has passed.
say "restarting $unit"
out=$("$systemctl" restart "$unit" 2>&1)
rc=$?
[ "$rc" -eq 0 ] || fail "$systemctl restart $unit exited with $rc: $(printf '%s' "$out" | head -n 1)"

healthy() {
  curl -fsS --noproxy '*' --max-time 5 -o /dev/null -- "$health_url" >/dev/null 2>&1
}
main_pid() {
  "$systemctl" show --property=MainPID --value "$unit" 2>/dev/null
}
deadline=$(($(date +%s) + health_wait))
until healthy; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "the new version did not answer $health_url within ${health_wait}s"
  sleep 1
done
pid=$(main_pid)
case $pid in '' | 0 | *[!0-9]*) fail "the new version is not running after its start" ;; esac
say "the new version answers $health_url as pid $pid"
sleep "$settle"
now=$(main_pid)
[ "$now" = "$pid" ] || fail "the new version stopped within ${settle}s of its start (pid $pid, now ${now:-none})"
healthy || fail "the new version stopped answering $health_url within ${settle}s of its start"

# The new version has proved itself: the result it reports once this installer has ended. On disk
# before the record says retiring, so that a power cut can't lose it; until then the repair rolls
# the new version back and deletes the result with it.
rm -f -- "$result.tmp"
if ! { printf '{\n  "from": "%s",\n  "to": "%s",\n  "finishedAt": "%s"\n}\n' "$from" "$to" \
  "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$result.tmp" && sync -- "$result.tmp" &&
  mv -f -- "$result.tmp" "$result" && sync -- "$state_dir"; }; then
  rm -f -- "$result.tmp"
  say "could not write $result: the installation is not reported to the cloud"
fi
mark retiring || fail "write $record"
phase=retiring
say "installed to $root"
rm -rf -- "$old"
old=""
phase=done
say "apply-update done"
exit 0
