#!/bin/bash
# Tries the application against the loopback stand-in web application, without touching the
# user's own data: sets up and builds, then, inside a throwaway test session (its own HOME,
# session bus and keyring, and a private mount namespace that trusts a fresh test CA), starts the
# stand-in with that CA's certificate and runs the application with the stand-in as its web
# origin. The window shows on the caller's display; without one, on the session's own virtual
# display. Everything goes when the application quits.
#
#   scripts/try.sh [application arguments...]
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)

if [ "${1:-}" = "--inside-session" ]; then
  shift
  app=$1
  shift
  # The caller's display, when there was one, passed around the session's own settings.
  if [ -n "${HALVO_TRY_DISPLAY:-}" ]; then
    export DISPLAY=$HALVO_TRY_DISPLAY
    [ -n "${HALVO_TRY_XAUTHORITY:-}" ] && export XAUTHORITY=$HALVO_TRY_XAUTHORITY
  fi
  unset HALVO_TRY_DISPLAY HALVO_TRY_XAUTHORITY
  coproc STAND_IN { exec /usr/bin/python3 "$top/tests/support/stand_in_server.py" --cert trusted; }
  read -r ready port <&"${STAND_IN[0]}"
  [ "$ready" = ready ] || { echo "try: the stand-in did not start" >&2; exit 1; }
  echo '{"cmd":"handler","path":"/","name":"webApp","config":{}}' >&"${STAND_IN[1]}"
  read -r answer <&"${STAND_IN[0]}"
  case $answer in *'"ok": true'* | *'"ok":true'*) ;; *) echo "try: the stand-in refused: $answer" >&2; exit 1 ;; esac
  echo "try: the stand-in web application is at https://127.0.0.1:$port/"
  status=0
  HALVO_ORIGIN=https://127.0.0.1:$port "$app" "$@" || status=$?
  echo '{"cmd":"quit"}' >&"${STAND_IN[1]}" || true
  wait "$STAND_IN_PID" 2>/dev/null || true
  exit "$status"
fi

sh scripts/setup.sh

build=${HALVO_BUILD_DIR:-build/app}
sh scripts/configure.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVO_BUILD_TESTS=OFF -DHALVO_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j"$(nproc)"

case $build in
  /*) program=$build/Vantrel_Halvo/bin/Vantrel_Halvo ;;
  *) program=$top/$build/Vantrel_Halvo/bin/Vantrel_Halvo ;;
esac
session=(--tls)
if [ -n "${DISPLAY:-}" ]; then
  export HALVO_TRY_DISPLAY=$DISPLAY
  export HALVO_TRY_XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
else
  echo "try: no display; the application runs on the session's own virtual display"
  session+=(--display)
fi
exec tests/harness/test-session.sh "${session[@]}" -- "$top/scripts/try.sh" --inside-session "$program" "$@"
