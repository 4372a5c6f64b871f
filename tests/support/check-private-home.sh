#!/usr/bin/env bash
# Checks that a test run through run-with-daemons.sh leaves the user's own folders alone:
#   check-private-home.sh <run-with-daemons.sh> [test program...]
#
# The user's folders are played by a watched folder: HOME, the XDG folders, the runtime folder and
# TMPDIR point into it, empty, as this script starts. A probe run through the wrapper must see
# other folders (each a writable folder of its own, the runtime folder mode 0700) and write into
# each; then every test program named runs through the wrapper as CTest runs it. After each run
# the watched folder must still be empty: what a test wrote (settings, the debug log, a sound
# server's cookie, temporary files) stayed in the wrapper's folder, and that folder is gone.
set -euo pipefail

wrapper=$1
shift

watched=$(mktemp -d "${TMPDIR:-/tmp}/tovra-watched.XXXXXX")
trap 'rm -rf "$watched"' EXIT
mkdir -m 0700 -p "$watched/home" "$watched/config" "$watched/data" "$watched/cache" "$watched/state" \
  "$watched/run" "$watched/tmp"
export HOME=$watched/home XDG_CONFIG_HOME=$watched/config XDG_DATA_HOME=$watched/data
export XDG_CACHE_HOME=$watched/cache XDG_STATE_HOME=$watched/state XDG_RUNTIME_DIR=$watched/run
export TMPDIR=$watched/tmp

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Whatever is in the watched folder after a run, listed.
left_behind() {
  find "$watched" -mindepth 2 -print
}

check_untouched() {
  local what=$1 left
  left=$(left_behind)
  if [ -n "$left" ]; then
    fail "$what left files in the user's folders:"
    echo "$left" >&2
    find "$watched" -mindepth 2 -delete
  fi
}

# The probe: every folder set, private, writable, and none of them the user's.
probe=$(
  cat <<'PROBE'
set -eu
watched=$1
for name in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_RUNTIME_DIR TMPDIR; do
  dir=${!name:-}
  [ -n "$dir" ] || { echo "$name is not set" >&2; exit 1; }
  [ -d "$dir" ] && [ -w "$dir" ] || { echo "$name ($dir) is not a writable folder" >&2; exit 1; }
  case $dir/ in
    "$watched"/home/* | "$watched"/config/* | "$watched"/data/* | "$watched"/cache/* | \
      "$watched"/state/* | "$watched"/run/*)
      echo "$name ($dir) is one of the user's folders" >&2
      exit 1
      ;;
  esac
  echo written >"$dir/probe-$name"
done
mode=$(stat -c %a "$XDG_RUNTIME_DIR")
[ "$mode" = 700 ] || { echo "XDG_RUNTIME_DIR has mode $mode" >&2; exit 1; }
[ -z "${DBUS_SESSION_BUS_ADDRESS:-}${PULSE_SERVER:-}${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] \
  || { echo "the user's bus, sound server or display is still reachable" >&2; exit 1; }
PROBE
)
# The user's bus, sound server and display, as a desktop session has them.
if DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent PULSE_SERVER=unix:/nonexistent DISPLAY=:99 \
  bash "$wrapper" -- bash -c "$probe" probe "$watched"; then
  :
else
  fail "the probe did not see a private home"
fi
check_untouched "the probe"

for program in "$@"; do
  status=0
  bash "$wrapper" -- "$program" >"$watched.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$watched.log" >&2
    fail "$(basename "$program") failed (status $status)"
  fi
  rm -f "$watched.log"
  check_untouched "$(basename "$program")"
done

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "the user's folders stayed untouched"
