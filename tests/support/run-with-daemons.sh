#!/usr/bin/env bash
# Runs a test command in a private home, next to private daemons of its own:
#   run-with-daemons.sh [--keyring] [--pulse] [--x11] [--wm] [--wayland] [--sni] -- command
#                       [arguments...]
#
# Every test of the suite runs through it (tovra_add_test), most with no daemon at all: HOME,
# XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR (mode 0700) and
# TMPDIR point into one temporary folder that is removed afterwards, so nothing the command
# writes (settings, the debug log, a sound-server cookie, temporary files) reaches the user's own
# folders, and the user's bus, sound server and display are out of its reach.
#
# --keyring  a session bus (dbus-run-session) with gnome-keyring-daemon's secret service on it,
#            whose login collection is created unlocked and is the default collection.
# --pulse    a PulseAudio daemon without any of the user's configuration: a null sink as the
#            default sink (so its monitor is a monitor source: what is played into the sink) and
#            a sine source as the default source (a stand-in microphone: 440 Hz at amplitude
#            0.5, 16 kHz float), reached through a socket in the temporary folder (PULSE_SERVER).
# --x11      a private X server (Xvfb, no window manager) on a display number it picks itself,
#            its screen 1600x1000x24 or TOVRA_TEST_SCREEN (WIDTHxHEIGHTxDEPTH);
#            the command runs on Qt's xcb platform there (DISPLAY, QT_QPA_PLATFORM=xcb), for
#            what needs a real window system: popups, focus, the tray.
# --wm       the private X server (implies --x11) with a window manager on it: openbox with its
#            packaged configuration (none of the user's), for stacking and focus as a desktop
#            has them; the command starts once openbox manages windows.
# --wayland  a private Wayland compositor (weston's headless backend with its desktop shell, no
#            Xwayland) on a socket in the private runtime folder; the command runs on Qt's
#            wayland platform there (WAYLAND_DISPLAY, QT_QPA_PLATFORM=wayland).
# --sni      a StatusNotifierItem tray as Debian has it (implies --x11, with a session bus):
#            status-notifier-watcher on the session bus and gtk-sni-tray-standalone's panel on the
#            private X server as its host; the command starts once the watcher knows the host.
#
# For each daemon that answers, the command sees TOVRA_TEST_KEYRING=1, TOVRA_TEST_PULSE=1,
# TOVRA_TEST_X11=1, TOVRA_TEST_WM=1, TOVRA_TEST_WAYLAND=1 or TOVRA_TEST_SNI=1. A daemon that
# cannot be started fails the run under CI (CI=true); elsewhere the command runs without it and
# its tests skip themselves. The exit status is the command's.
set -euo pipefail

log() { echo "run-with-daemons: $*" >&2; }

# Polls a readiness check while the daemon (its process id first) lives, for ten seconds at
# most; daemons start in well under a second.
wait_until_up() {
  local pid=$1 tries=100
  shift
  until "$@" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || return 1
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

daemon_missing() {
  if [ "${CI:-}" = true ]; then
    log "$1 (a failure under CI)"
    exit 1
  fi
  log "$1; the tests that need it skip"
}

if [ -z "${TOVRA_DAEMONS_DIR:-}" ]; then
  # Outer part: the temporary folder and, when the keyring is wanted, the session bus.
  want_bus=false
  for arg in "$@"; do
    [ "$arg" = -- ] && break
    [ "$arg" = --keyring ] && want_bus=true
    [ "$arg" = --sni ] && want_bus=true
  done

  work=$(mktemp -d "${TMPDIR:-/tmp}/tovra-test.XXXXXX")
  # A test may leave folders it made unreadable behind; they go too.
  trap 'chmod -R u+rwX "$work" 2>/dev/null; rm -rf "$work"' EXIT
  mkdir -m 0700 -p "$work/home" "$work/run" "$work/config" "$work/data" "$work/cache" "$work/state" "$work/tmp"
  export TOVRA_DAEMONS_DIR=$work
  export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config
  export XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_STATE_HOME=$work/state TMPDIR=$work/tmp
  # Nothing may reach the user's own bus or sound server.
  unset DBUS_SESSION_BUS_ADDRESS PULSE_SERVER PULSE_COOKIE DISPLAY WAYLAND_DISPLAY
  unset TOVRA_TEST_KEYRING TOVRA_TEST_PULSE TOVRA_TEST_X11 TOVRA_TEST_WM TOVRA_TEST_WAYLAND TOVRA_TEST_SNI

  status=0
  if $want_bus; then
    if command -v dbus-run-session >/dev/null; then
      dbus-run-session -- bash "$0" "$@" || status=$?
    else
      daemon_missing "dbus-run-session is not installed"
      bash "$0" "$@" || status=$?
    fi
  else
    bash "$0" "$@" || status=$?
  fi
  exit "$status"
fi

# Inner part: inside the temporary folder (and the session bus, when there is one).
want_keyring=false
want_pulse=false
want_x11=false
want_wm=false
want_wayland=false
want_sni=false
while [ $# -gt 0 ]; do
  case $1 in
    --keyring) want_keyring=true ;;
    --pulse) want_pulse=true ;;
    --x11) want_x11=true ;;
    --wm) want_x11=true want_wm=true ;;
    --wayland) want_wayland=true ;;
    --sni) want_x11=true want_sni=true ;;
    --) shift; break ;;
    *) log "unknown option $1"; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] || { log "no command given"; exit 2; }

work=$TOVRA_DAEMONS_DIR
pids=()
stop_daemons() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_daemons EXIT

if $want_keyring; then
  keyring_ready() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'
  }
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    : # reported by the outer part
  elif ! command -v gnome-keyring-daemon >/dev/null; then
    daemon_missing "gnome-keyring-daemon is not installed"
  else
    # --unlock reads the password of the login keyring from standard input and creates that
    # keyring, unlocked, as the default collection.
    printf '%s' "throwaway-test-password" \
      | gnome-keyring-daemon --foreground --unlock --components=secrets \
          >"$work/keyring.log" 2>&1 &
    pids+=($!)
    if wait_until_up "${pids[-1]}" keyring_ready; then
      export TOVRA_TEST_KEYRING=1
    else
      cat "$work/keyring.log" >&2
      daemon_missing "gnome-keyring-daemon did not come up on the session bus"
    fi
  fi
fi

if $want_pulse; then
  if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null; then
    daemon_missing "pulseaudio or pactl is not installed"
  else
    mkdir -m 0700 -p "$work/pulse"
    socket=$work/pulse/native
    # The socket lives in a private folder, so anonymous access is no wider than the folder.
    cat >"$work/pulse/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$socket
load-module module-null-sink sink_name=tovra_test_output
load-module module-sine-source source_name=tovra_test_input rate=16000 frequency=440
set-default-sink tovra_test_output
set-default-source tovra_test_input
PA
    # -n and -F: only this file, none of the system's or the user's configuration. Running as
    # root (CI, containers) only draws a warning in user mode.
    pulseaudio -n -F "$work/pulse/default.pa" --daemonize=no --system=false \
      --exit-idle-time=-1 --disallow-exit --use-pid-file=no --disable-shm=yes \
      --log-target=stderr >"$work/pulse.log" 2>&1 &
    pids+=($!)
    export PULSE_SERVER=unix:$socket
    if wait_until_up "${pids[-1]}" pactl info; then
      export TOVRA_TEST_PULSE=1
    else
      unset PULSE_SERVER
      cat "$work/pulse.log" >&2
      daemon_missing "pulseaudio did not answer on $socket"
    fi
  fi
fi

if $want_x11; then
  if ! command -v Xvfb >/dev/null; then
    daemon_missing "Xvfb is not installed"
  else
    # -displayfd: the server writes the display number it took once it accepts clients.
    rm -f "$work/x11.display"
    Xvfb -displayfd 3 -screen 0 "${TOVRA_TEST_SCREEN:-1600x1000x24}" -nolisten tcp 3>"$work/x11.display" >"$work/x11.log" 2>&1 &
    pids+=($!)
    x11_ready() { [ -s "$work/x11.display" ]; }
    if wait_until_up "${pids[-1]}" x11_ready; then
      export DISPLAY=:$(head -n1 "$work/x11.display")
      export QT_QPA_PLATFORM=xcb TOVRA_TEST_X11=1
    else
      cat "$work/x11.log" >&2
      daemon_missing "Xvfb did not start"
    fi
  fi
fi

if $want_wm && [ -n "${TOVRA_TEST_X11:-}" ]; then
  if ! command -v openbox >/dev/null; then
    daemon_missing "openbox is not installed"
  else
    # The packaged configuration, never one under the (temporary) home; --startup runs once
    # openbox has taken the screen and manages windows.
    rm -f "$work/wm.ready"
    openbox --sm-disable --config-file /etc/xdg/openbox/rc.xml --startup "touch $work/wm.ready" \
      >"$work/wm.log" 2>&1 &
    pids+=($!)
    wm_ready() { [ -e "$work/wm.ready" ]; }
    if wait_until_up "${pids[-1]}" wm_ready; then
      export TOVRA_TEST_WM=1
    else
      cat "$work/wm.log" >&2
      daemon_missing "openbox did not start on $DISPLAY"
    fi
  fi
fi

if $want_wayland; then
  if ! command -v weston >/dev/null; then
    daemon_missing "weston is not installed"
  else
    # Without a configuration file (none of the user's); the socket lives in the private
    # runtime folder (XDG_RUNTIME_DIR, above), where weston puts it.
    socket=tovra-test-wayland
    weston --no-config --backend=headless-backend.so --socket="$socket" --idle-time=0 \
      --width=1600 --height=1000 >"$work/wayland.log" 2>&1 &
    pids+=($!)
    wayland_ready() { [ -S "$XDG_RUNTIME_DIR/$socket" ]; }
    if wait_until_up "${pids[-1]}" wayland_ready; then
      export WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland TOVRA_TEST_WAYLAND=1
    else
      cat "$work/wayland.log" >&2
      daemon_missing "weston did not start"
    fi
  fi
fi

if $want_sni && [ -n "${TOVRA_TEST_X11:-}" ]; then
  host_ready() {
    dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
      org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
      string:IsStatusNotifierHostRegistered | grep -q 'boolean true'
  }
  watcher_ready() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher | grep -q 'boolean true'
  }
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    : # reported by the outer part
  elif ! command -v status-notifier-watcher >/dev/null || ! command -v gtk-sni-tray-standalone >/dev/null; then
    daemon_missing "status-notifier-watcher or gtk-sni-tray-standalone is not installed"
  else
    status-notifier-watcher >"$work/sni-watcher.log" 2>&1 &
    pids+=($!)
    if ! wait_until_up "${pids[-1]}" watcher_ready; then
      cat "$work/sni-watcher.log" >&2
      daemon_missing "status-notifier-watcher did not come up on the session bus"
    else
      # NO_AT_BRIDGE: the panel starts no accessibility bus of its own.
      NO_AT_BRIDGE=1 gtk-sni-tray-standalone >"$work/sni-host.log" 2>&1 &
      pids+=($!)
      if wait_until_up "${pids[-1]}" host_ready; then
        export TOVRA_TEST_SNI=1
      else
        cat "$work/sni-host.log" >&2
        daemon_missing "gtk-sni-tray-standalone did not register as a host"
      fi
    fi
  fi
fi

status=0
"$@" || status=$?
exit "$status"
