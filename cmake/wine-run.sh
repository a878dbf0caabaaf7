#!/bin/sh
# Runs a Windows program under Wine, in the prefix of the build tree it lies in
# (never the user's own ~/.wine). The prefix is made on first use.
#   wine-run.sh PROGRAM [ARGUMENT ...]
#   wine-run.sh --init    makes the prefix TOLVANE_WINEPREFIX names, and returns
set -e
if [ "$1" = --init ]; then
  [ -n "${TOLVANE_WINEPREFIX:-}" ] || { echo "wine-run.sh --init: TOLVANE_WINEPREFIX is not set" >&2; exit 2; }
  export WINEPREFIX="$TOLVANE_WINEPREFIX"
else
  prog=$1
  dir=$(cd "$(dirname "$prog")" && pwd)
  build=$dir
  while [ "$build" != / ] && [ ! -f "$build/CMakeCache.txt" ]; do build=$(dirname "$build"); done
  [ -f "$build/CMakeCache.txt" ] || build=$dir
  export WINEPREFIX="${TOLVANE_WINEPREFIX:-$build/wineprefix}"
fi
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# The prefix is ready once .tolvane-ready is there: system.reg appears while wineboot
# is still at work.
if [ ! -f "$WINEPREFIX/.tolvane-ready" ]; then
  mkdir -p "$WINEPREFIX"
  # Tests start in parallel: one of them makes the prefix, the others wait. The lock's
  # descriptor is closed for the command (-o): Wine's services, which wineboot leaves
  # running, would otherwise inherit it and hold the lock as long as they run.
  flock -o "$WINEPREFIX/.init.lock" sh -c '[ -f "$WINEPREFIX/.tolvane-ready" ] ||
    { wineboot -i >/dev/null 2>&1; wineserver -w; touch "$WINEPREFIX/.tolvane-ready"; }' || true
fi
[ "$1" = --init ] && exit 0
exec wine "$@"
