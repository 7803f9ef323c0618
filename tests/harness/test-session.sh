#!/bin/bash
# Runs one command inside a throwaway test session and passes its exit code through.
#
#   test-session.sh [--tls] [--display] [--system-bus] [--wayland] [--keyring=unlocked|locked|none] [--] CMD ARGS...
#
# The layers nest in this order, and are torn down in reverse on every exit, signals included:
#   1. a throwaway HOME holding XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR;
#   2. --tls: a fresh test PKI (tests/tls/mkcerts.sh) in HALVO_TEST_TLS_DIR, and a private mount
#      namespace in which the system CA bundle holds the test CA alone, so the programs keep
#      their ordinary TLS code and no switch trusts anything else;
#      --display: a private mount and network namespace too (below);
#   3. --display: Xvfb, reachable only with the session's own X cookie. An X display is named by
#      its socket file in /tmp/.X11-unix, its abstract socket @/tmp/.X11-unix/X<n> and its lock
#      file /tmp/.X<n>-lock, all shared by every session on the machine, and a server that is
#      still going away holds its number for a moment after the next one has picked it. So the
#      session gets its own /tmp/.X11-unix (a tmpfs), its own network namespace (abstract sockets
#      live there; its loopback is brought up for the stand-in server) and a server without a
#      lock file: every session has display :0 to itself. Where namespaces are refused, a
#      display-only session falls back to a free number picked by Xvfb, and picks again when the
#      window manager cannot open it;
#   4. a private session bus (session-bus.conf: nothing on the machine can be auto-started);
#      --system-bus: a private system bus as well (system-bus.conf), given to the command through
#      DBUS_SYSTEM_BUS_ADDRESS, on which fake_logind.py plays logind;
#      --wayland: mutter as a headless Wayland compositor (one virtual monitor, no XWayland) on the
#      private session bus, where it serves its idle monitor; given to the command through
#      WAYLAND_DISPLAY, beside the X display when there is one as well;
#   5. the Secret Service (gnome-keyring-daemon): unlocked (default), locked, or none at all;
#   6. --display: openbox as window manager;
#   7. the command.
#
# Exit codes: the command's own; 77 when the mount namespace cannot be had; 2 for a usage error;
# 1 when a layer fails to start (its reason is on standard error).

# shellcheck disable=SC2317  # cleanup, stop and on_signal run from traps, which shellcheck misses
set -u

self=$0
case $self in
  /*) ;;
  *) self=$PWD/$self ;;
esac
here=${self%/*}

usage() {
  echo "usage: test-session.sh [--tls] [--display] [--system-bus] [--wayland] [--keyring=unlocked|locked|none] [--] CMD ARGS..."
}

fail() {
  echo "test-session: $*" >&2
  exit 1
}

tls=0
display=0
system_bus=0
wayland=0
keyring=unlocked
# Set when this process is the part of the session that runs inside the mount namespace.
namespace_root=
while [ $# -gt 0 ]; do
  case $1 in
    --tls) tls=1 ;;
    --display) display=1 ;;
    --system-bus) system_bus=1 ;;
    --wayland) wayland=1 ;;
    --keyring=unlocked | --keyring=locked | --keyring=none) keyring=${1#--keyring=} ;;
    --namespace-stage=*) namespace_root=${1#--namespace-stage=} ;;
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    -*) echo "test-session: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
if [ $# -eq 0 ]; then
  usage >&2
  exit 2
fi

# --- Process bookkeeping -------------------------------------------------------------------------

services=()   # pids of the layers this process started, in start order
child=        # pid of the command (or of the namespace stage)
owned_root=   # the session folder, removed by the process that made it
interrupted=

nap_fd=
xvfb=             # pid of the X server
private_display=0 # set when the display's sockets are the session's own
unshare_command=()

# How long a layer may take to become ready. Each start waits for the layer to say it is ready;
# the limit only ends a start that hangs, and leaves a loaded machine (a sanitizer build running
# more tests than it has cores) all the time it needs.
start_limit=60

# Sleeps for a few milliseconds without starting a process: a read that nothing will ever answer,
# on a fifo we hold open at both ends. Every process started here is a test's setup time.
nap() { # seconds
  if [ -z "$nap_fd" ]; then
    exec {nap_fd}<>"$root/session/nap.fifo" || { sleep "$1"; return 0; }
  fi
  read -r -t "$1" -u "$nap_fd"
  return 0
}

# Stops one of our children: politely first, and for good after three seconds, so a wedged
# daemon cannot keep the session (and the test run waiting on it) alive.
stop() {
  local pid=$1 tries=0
  kill -TERM "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  while kill -0 "$pid" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 1500 ]; then
      kill -KILL "$pid" 2>/dev/null
      break
    fi
    nap 0.002
  done
  wait "$pid" 2>/dev/null
  return 0
}

cleanup() {
  local i
  trap '' TERM INT HUP
  if [ -n "$child" ]; then
    stop "$child"
  fi
  for ((i = ${#services[@]} - 1; i >= 0; i--)); do
    stop "${services[i]}"
  done
  if [ -n "$owned_root" ]; then
    rm -rf "$owned_root"
  fi
}

# A signal while the command runs is handed on to it as SIGTERM (a background job of a
# non-interactive shell ignores SIGINT), and the session ends once the command has; a signal
# while the session is still starting ends the session at once.
on_signal() {
  interrupted=$1
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null
  else
    exit $((128 + $1))
  fi
}

trap cleanup EXIT
trap 'on_signal 1' HUP
trap 'on_signal 2' INT
trap 'on_signal 15' TERM

# Runs "$@" as our child (keeping our standard input) and returns its exit code.
run_child() {
  local rc
  "$@" <&0 &
  child=$!
  while :; do
    interrupted=
    wait "$child"
    rc=$?
    # A trapped signal makes wait return early; wait again unless the child is gone already.
    if [ -n "$interrupted" ] && kill -0 "$child" 2>/dev/null; then
      continue
    fi
    break
  done
  child=
  return "$rc"
}

# --- Layers --------------------------------------------------------------------------------------

make_home() {
  owned_root=$(mktemp -d "${TMPDIR:-/tmp}/halvo-session.XXXXXX") || fail "cannot make a session folder"
  root=$owned_root
  mkdir -p "$root/home" "$root/session" || fail "cannot make the session's HOME"
  mkfifo "$root/session/nap.fifo" "$root/session/display.fifo" "$root/session/bus.fifo" ||
    fail "cannot make the session's fifos"
  export HOME=$root/home
  export XDG_CONFIG_HOME=$HOME/.config
  export XDG_CACHE_HOME=$HOME/.cache
  export XDG_DATA_HOME=$HOME/.local/share
  export XDG_RUNTIME_DIR=$HOME/.run
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" || fail "cannot make the XDG folders"
  chmod 700 "$XDG_RUNTIME_DIR"
  export NO_AT_BRIDGE=1
  export MESA_SHADER_CACHE_DISABLE=true
  # Nothing of the caller's desktop may leak in: each layer below sets its own or none.
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY XAUTHORITY GNOME_KEYRING_CONTROL HALVO_TEST_TLS_DIR
}

make_tls() {
  local tls_dir=$root/tls
  "$here/../tls/mkcerts.sh" "$tls_dir" || fail "cannot make the test certificates"
  # The test CA alone: tests reach nothing but the loopback stand-in, and each program of the
  # session reads the whole bundle before its first TLS connection. The public CAs' 150
  # certificates cost a quarter of a second there in a sanitizer build, and seconds on a loaded
  # machine, which would eat into the time-outs of the programs under test.
  cp "$tls_dir/ca.pem" "$root/session/ca-certificates.crt" || fail "cannot copy the test CA"
  export HALVO_TEST_TLS_DIR=$tls_dir
}

# The command that enters a private mount namespace (and, for a display, a private network
# namespace), in `unshare_command`; fails when the machine refuses them.
find_namespaces() {
  local namespaces=(--mount --propagation private)
  [ "$display" -eq 1 ] && namespaces+=(--net)
  if unshare "${namespaces[@]}" true 2>/dev/null; then
    unshare_command=(unshare "${namespaces[@]}")
  elif unshare --user --map-root-user "${namespaces[@]}" true 2>/dev/null; then
    unshare_command=(unshare --user --map-root-user "${namespaces[@]}")
  else
    return 1
  fi
}

# Runs the rest of the session in the namespaces; see the namespace stage below.
enter_namespace() {
  local stage=("$self" "--namespace-stage=$root" "--keyring=$keyring")
  [ "$tls" -eq 1 ] && stage+=(--tls)
  [ "$display" -eq 1 ] && stage+=(--display)
  [ "$system_bus" -eq 1 ] && stage+=(--system-bus)
  [ "$wayland" -eq 1 ] && stage+=(--wayland)
  run_child "${unshare_command[@]}" -- "$BASH" "${stage[@]}" -- "$@"
}

# Inside the namespaces: the display's own socket folder and a loopback of its own.
isolate_display() {
  mkdir -p /tmp/.X11-unix 2>/dev/null
  if ! mount -t tmpfs -o mode=1777,size=1m tmpfs /tmp/.X11-unix; then
    fail "cannot mount a private /tmp/.X11-unix"
  fi
  ip link set lo up || fail "cannot bring up the session's loopback"
  private_display=1
}

trust_test_ca() {
  if ! mount --bind "$root/session/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt; then
    echo "test-session: cannot bind the test CA bundle over /etc/ssl/certs/ca-certificates.crt" >&2
    exit 77
  fi
}

# What a display that failed a client leaves to look at: the X server's log, whether it still
# runs, and the sockets that name displays here (the socket files, and the abstract sockets of
# this network namespace).
show_display_state() {
  echo "test-session: Xvfb's log:" >&2
  cat "$root/session/xvfb.log" >&2
  if [ -n "$xvfb" ] && kill -0 "$xvfb" 2>/dev/null; then
    echo "test-session: Xvfb (pid $xvfb) is running" >&2
  else
    echo "test-session: Xvfb is not running" >&2
  fi
  echo "test-session: /tmp/.X11-unix holds:" >&2
  ls -la /tmp/.X11-unix >&2 2>&1
  echo "test-session: X11 sockets listening here:" >&2
  grep -F '.X11-unix' /proc/net/unix >&2
}

start_display() {
  local cookie number options=()
  if [ ! -f "$root/session/Xauthority" ]; then
    cookie=$(mcookie) || fail "cannot make an X cookie"
    # One entry in xauth's hex form: family "wild" with empty address and display number (so it
    # fits whatever display Xvfb picks), "MIT-MAGIC-COOKIE-1", and the 16-byte cookie.
    echo "ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 $cookie" |
      xauth -q -f "$root/session/Xauthority" nmerge - 2>/dev/null || fail "cannot write the X cookie"
  fi
  # The lock files in /tmp are the machine's; a private display needs none.
  [ "$private_display" -eq 1 ] && options+=(-nolock)
  # -displayfd lets Xvfb pick a free display itself: :0 in a private session, and elsewhere a
  # number no living server holds.
  # -noreset: an X server resets when its last client leaves, and the reset closes every
  # connection still in its set-up. The window manager's readiness probe below is such a last
  # client, and a window manager connecting while the probe leaves is refused ("Failed to open the
  # display"); without the reset nothing is refused.
  Xvfb -displayfd 3 "${options[@]}" -noreset -auth "$root/session/Xauthority" -screen 0 1280x800x24 -nolisten tcp \
    3>"$root/session/display.fifo" >"$root/session/xvfb.log" 2>&1 &
  xvfb=$!
  services+=($!)
  if ! read -r -t "$start_limit" number < "$root/session/display.fifo" || [ -z "$number" ]; then
    show_display_state
    fail "Xvfb did not start"
  fi
  export DISPLAY=:$number
  export XAUTHORITY=$root/session/Xauthority
}

start_bus() {
  local address
  # Its log is shown only when the bus fails to start: a bus without the right to raise its
  # descriptor limit says so on every start, which is harmless and would open every test's output.
  dbus-daemon --nofork --config-file="$here/session-bus.conf" --print-address=3 \
    3>"$root/session/bus.fifo" 2>"$root/session/dbus.log" &
  services+=($!)
  if ! read -r -t "$start_limit" address < "$root/session/bus.fifo" || [ -z "$address" ]; then
    cat "$root/session/dbus.log" >&2
    fail "the session bus did not start"
  fi
  export DBUS_SESSION_BUS_ADDRESS=$address
}

# The machine's own system bus is never used: logind on it would report the real session.
start_system_bus() {
  local address
  mkfifo "$root/session/system-bus.fifo" || fail "cannot make the system bus's fifo"
  dbus-daemon --nofork --config-file="$here/system-bus.conf" --address="unix:path=$root/session/system-bus.socket" \
    --print-address=3 3>"$root/session/system-bus.fifo" 2>"$root/session/system-dbus.log" &
  services+=($!)
  if ! read -r -t "$start_limit" address < "$root/session/system-bus.fifo" || [ -z "$address" ]; then
    cat "$root/session/system-dbus.log" >&2
    fail "the system bus did not start"
  fi
  export DBUS_SYSTEM_BUS_ADDRESS=$address
  /usr/bin/python3 "$here/fake_logind.py" >"$root/session/fake-logind.log" 2>&1 &
  services+=($!)
  if ! gdbus wait --address "$address" --timeout "$start_limit" org.freedesktop.login1; then
    cat "$root/session/fake-logind.log" >&2
    fail "the fake logind did not start"
  fi
}

# The compositor says it is ready by owning its idle monitor's name on the session bus; its socket
# in XDG_RUNTIME_DIR is looked for as well, since the order of the two is mutter's own affair.
start_compositor() {
  local name=halvo-wayland-0 compositor waiter
  local give_up=$((SECONDS + start_limit))
  # It is a Wayland server only: nothing of the X display, when there is one, is its business.
  env -u DISPLAY -u XAUTHORITY mutter --headless --wayland --no-x11 --virtual-monitor 1280x800 \
    --wayland-display "$name" >"$root/session/mutter.log" 2>&1 &
  services+=($!)
  compositor=$!
  gdbus wait --session --timeout "$start_limit" org.gnome.Mutter.IdleMonitor &
  waiter=$!
  until ! kill -0 "$waiter" 2>/dev/null && [ -S "$XDG_RUNTIME_DIR/$name" ]; do
    if [ "$SECONDS" -ge "$give_up" ] || ! kill -0 "$compositor" 2>/dev/null; then
      kill "$waiter" 2>/dev/null
      cat "$root/session/mutter.log" >&2
      fail "mutter did not start"
    fi
    nap 0.01
  done
  if ! wait "$waiter"; then
    cat "$root/session/mutter.log" >&2
    fail "mutter's idle monitor did not appear on the session bus"
  fi
  export WAYLAND_DISPLAY=$name
}

start_keyring() {
  local password locked
  password=$(mcookie) || fail "cannot make a keyring password"
  # --unlock creates and unlocks the "login" collection with the password read from standard
  # input; without it the daemon would ask a prompter, which a headless run does not have.
  gnome-keyring-daemon --foreground --unlock --components=secrets <<<"$password" >/dev/null &
  services+=($!)
  gdbus wait --session --timeout "$start_limit" org.freedesktop.secrets || fail "the Secret Service did not start"
  export GNOME_KEYRING_CONTROL=$XDG_RUNTIME_DIR/keyring
  if [ "$keyring" = locked ]; then
    locked=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']") ||
      fail "cannot lock the keyring"
    case $locked in
      *collection/login*) ;;
      *) fail "the keyring's login collection did not lock: $locked" ;;
    esac
  fi
}

# Forgets a stopped layer, so that the teardown does not stop it twice.
forget_service() {
  local pid=$1 kept=() i
  for i in "${services[@]}"; do
    [ "$i" = "$pid" ] || kept+=("$i")
  done
  services=("${kept[@]}")
}

start_window_manager() {
  local give_up=$((SECONDS + start_limit)) attempt
  for attempt in 1 2 3; do
    openbox --sm-disable >"$root/session/openbox.log" 2>&1 &
    services+=($!)
    local wm=$!
    # openbox says nothing when it is ready; the root window's check property is its sign.
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
      if [ "$SECONDS" -ge "$give_up" ] || ! kill -0 "$wm" 2>/dev/null; then
        break
      fi
      nap 0.005
    done
    if kill -0 "$wm" 2>/dev/null && xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
      return 0
    fi
    # On a shared /tmp/.X11-unix the number Xvfb picked may still have been held by a server
    # going away, whose socket openbox then met: pick a new display and try again. A private
    # display has no such neighbour, so its failure is final.
    if [ "$private_display" -eq 1 ] || [ "$attempt" -eq 3 ] || [ "$SECONDS" -ge "$give_up" ]; then
      break
    fi
    stop "$wm"
    forget_service "$wm"
    stop "$xvfb"
    forget_service "$xvfb"
    start_display
  done
  # The display may be what failed it.
  cat "$root/session/openbox.log" >&2
  show_display_state
  fail "openbox did not start on $DISPLAY"
}

# Layers 3 to 7, in the namespace when there is one.
run_session() {
  [ "$display" -eq 1 ] && start_display
  start_bus
  [ "$system_bus" -eq 1 ] && start_system_bus
  [ "$wayland" -eq 1 ] && start_compositor
  [ "$keyring" != none ] && start_keyring
  [ "$display" -eq 1 ] && start_window_manager
  run_child "$@"
}

# --- Main ----------------------------------------------------------------------------------------

if [ -n "$namespace_root" ]; then
  # The namespace stage: HOME and the certificates were made outside, which also removes them.
  root=$namespace_root
  [ "$tls" -eq 1 ] && trust_test_ca
  [ "$display" -eq 1 ] && isolate_display
  run_session "$@"
  exit $?
fi

make_home
[ "$tls" -eq 1 ] && make_tls
if [ "$tls" -eq 1 ] || [ "$display" -eq 1 ]; then
  if find_namespaces; then
    enter_namespace "$@"
    exit $?
  fi
  if [ "$tls" -eq 1 ]; then
    echo "test-session: --tls needs a private mount namespace, and this machine refuses one" \
      "(neither 'unshare --mount' nor 'unshare --user --map-root-user --mount' is allowed here)" >&2
    exit 77
  fi
fi
run_session "$@"
exit $?
