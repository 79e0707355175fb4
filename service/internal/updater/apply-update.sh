#!/bin/sh
# The player's installer. Installs a downloaded release package over the installation and
# restarts the service. The package is a zip holding one folder with the new installation
# (VERSION, service/orvek-player-service and the rest). The service starts it detached:
#
#   sh apply-update.sh -ZipPath <zip> -LogPath <log> -InstallRoot <dir> -ServiceUnit <unit> [-Systemctl <cmd>]
#
# Every step is a line of the log. One installer runs at a time: the lock is the log folder itself
# (flock), and apply-update.lock beside the log exists while an installer runs. On success it
# leaves last-update-result.json beside the log, which the service's next start reports.

set -u
LC_ALL=C
export LC_ALL

zip=""
log=/var/lib/OrvekPlayer/state/update-install.log
root=""
unit=OrvekPlayerService.service
systemctl=systemctl
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { printf 'apply-update: %s needs a value\n' "$1" >&2; exit 2; }
  case $1 in
    -ZipPath) zip=$2 ;;
    -LogPath) log=$2 ;;
    -InstallRoot) root=$2 ;;
    -ServiceUnit) unit=$2 ;;
    -Systemctl) systemctl=$2 ;;
    *) printf 'apply-update: unknown argument %s\n' "$1" >&2; exit 2 ;;
  esac
  shift 2
done

# What a package may hold: entries, their total unpacked size, one entry's size.
max_entries=10000
max_total=2147483648
max_entry_blocks=4194304  # 2 GiB in 512-byte blocks

state_dir=$(dirname -- "$log")
mkdir -p -- "$state_dir" || exit 1
lock=$state_dir/apply-update.lock
result=$state_dir/last-update-result.json

say() {
  printf '%s %s\n' "$(date +%Y-%m-%dT%H:%M:%S.%7N%:z)" "$*" >>"$log"
}

own_lock=""
work=""
staged=""
cleanup() {
  [ -n "$work" ] && rm -rf -- "$work"
  [ -n "$staged" ] && rm -rf -- "$staged"
  [ -n "$own_lock" ] && rm -f -- "$lock"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

fail() {
  say "ERROR: $*"
  exit 1
}

# One installer at a time: a lock on the log's folder, held until this shell ends.
exec 9<"$state_dir" || exit 1
if ! flock -n 9; then
  say "apply-update skipped: another install in progress"
  exit 0
fi
: >"$lock" || fail "create lock: $lock"
own_lock=1

say "apply-update start zip=$zip"
[ -f "$zip" ] || fail "zip not found: $zip"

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
    }'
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

# The new tree is made complete beside the installation, then swapped in with two renames.
parent=$(dirname -- "$root")
name=$(basename -- "$root")
staged=$parent/.$name.update.$$
old=$parent/.$name.previous.$$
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
mv -- "$root" "$old" || fail "move $root aside"
if ! mv -- "$staged" "$root"; then
  mv -- "$old" "$root"
  fail "move the new installation to $root"
fi
staged=""

printf '{\n  "from": "%s",\n  "to": "%s",\n  "finishedAt": "%s"\n}\n' "$from" "$to" \
  "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$result.tmp" && mv -f -- "$result.tmp" "$result"
say "installed to $root"

out=$("$systemctl" restart "$unit" 2>&1)
rc=$?
if [ "$rc" -ne 0 ]; then
  # The old installation comes back, so the screen keeps a working player.
  rm -f -- "$result"
  staged=$parent/.$name.failed.$$
  mv -- "$root" "$staged" && mv -- "$old" "$root"
  "$systemctl" restart "$unit" >/dev/null 2>&1
  fail "$systemctl restart $unit exited with $rc: $(printf '%s' "$out" | head -n 1)"
fi
rm -rf -- "$old"
say "apply-update done"
exit 0
