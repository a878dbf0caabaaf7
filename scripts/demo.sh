#!/usr/bin/env bash
# The main job: builds the add-in and the host for Linux and for Windows,
# loads the add-in into the host, lists its functions and computes the
# example workbook on both (the Windows pair under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
wine_prefix="$PWD/build/windows/wineprefix"
trap 'WINEPREFIX="$wine_prefix" wineserver -k 2>/dev/null || true' EXIT

for preset in linux windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target xllhost Tolvane64 XLCall32
done

run() {  # run PRESET ARGS...: the host of that build, with its add-in
  local preset=$1; shift
  if [ "$preset" = windows ]; then
    cmake/wine-run.sh build/windows/bin/xllhost.exe "build/windows/bin/Tolvane64.XLL" "$@"
  else
    build/linux/bin/xllhost "build/linux/bin/Tolvane64.XLL" "$@"
  fi
}

for preset in linux windows; do
  echo
  echo "################ $preset build ################"
  echo "--- the registered functions"
  run "$preset" --list
  echo "--- formulas"
  run "$preset" --eval '=CircleArea(2)' --eval '=MyFirstFunction("Hello")' --eval '=Sumrange({1,2;3,4})'
  if [ -d examples/workbook ]; then
    echo "--- the example workbook"
    run "$preset" examples/workbook --strict
  fi
  if [ "$preset" = linux ] && [ -f examples/workbook.xlsx ]; then
    echo "--- the example workbook as .xlsx, written back to build/linux/workbook-out.xlsx"
    run "$preset" examples/workbook.xlsx --output build/linux/workbook-out.xlsx --strict
  fi
done
