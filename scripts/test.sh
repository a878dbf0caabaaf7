#!/usr/bin/env bash
# Builds both add-ins and hosts and runs every test: the Linux build, the
# Linux build under AddressSanitizer + UndefinedBehaviorSanitizer, the Linux
# build under ThreadSanitizer, and the Windows build under Wine; then the
# add-in template copied out and built against the installed package on both
# (scripts/consumers.sh), and the fuzzers for a short while. Installs what it
# needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# ccache (when installed) shares its hits between checkouts in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
wine_prefix="$PWD/build/windows/wineprefix"
stop_wine() { WINEPREFIX="$wine_prefix" wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT

# Each stage's time, printed as it ends and again at the end.
stage_times=()
stage_start=$SECONDS stage_name=""
stage() {
  if [ -n "$stage_name" ]; then
    echo "=== $stage_name: $((SECONDS - stage_start)) s"
    stage_times+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$stage_name")")
  fi
  stage_name=$1 stage_start=$SECONDS
  [ -n "$stage_name" ] && echo "=== $stage_name"
  return 0
}

# The plain Linux build leaves out the GoogleTest programs whose cases all run again
# under ASan+UBSan and under Wine. It keeps what only it can check: the release
# builds' command line, example workbooks and end-to-end programs (e2e_tests,
# loaded_dll_tests), the allocation-failure walk and the reader's peak memory (both
# without a sanitizer's allocator), and build/linux for scripts/consumers.sh.
# A developer's `cmake --preset linux` builds them all.
linux_elsewhere="addin_unit_tests;bridge_nohost_tests;operarr_tests;join_lookup_tests;host_tests"
linux_elsewhere+=";workbook_tests;function_tests;declare_tests"

status=0
for preset in linux linux-asan linux-tsan windows; do
  stage "$preset: configure and build"
  configure_args=()
  [ "$preset" = linux ] && configure_args=(-DTOLVANE_SKIP_GTESTS="$linux_elsewhere")
  # Under ThreadSanitizer the function tests that use threads have a program of their
  # own (function_thread_tests); the others run under ASan and under Wine.
  [ "$preset" = linux-tsan ] && configure_args=(-DTOLVANE_SKIP_GTESTS=function_tests)
  cmake --preset "$preset" "${configure_args[@]}" >/dev/null
  targets=() ctest_args=()
  if [ "$preset" = linux-tsan ]; then
    # ThreadSanitizer watches what threads share: scratch memory, the bridge,
    # the registration table under the loader, the host's callbacks, the
    # evaluator's worker threads.
    targets=(--target addin_unit_tests operarr_tests join_lookup_tests loaded_dll_tests host_tests
             workbook_tests function_thread_tests MyAddin GeoAddin GeoAddinRaw DeclaredAddin XlfAddin
             declare_tests xllhost)
    ctest_args=(-L 'unit|dll|host|workbook|functions' -LE cli)
  fi
  if [ "$preset" = windows ]; then
    # On a busy machine Wine now and then fails a program's start (exit 1 at once,
    # nothing printed; seen once in many runs): a failed Windows test gets a
    # second run, and both show in the output. The Linux builds get none.
    ctest_args=(--repeat until-pass:2)
  fi
  cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"
  stage "$preset: test"
  if [ "$preset" = windows ]; then
    # The Wine prefix, made before the tests rather than by the first of them
    # while the others wait.
    TOLVANE_WINEPREFIX="$wine_prefix" sh cmake/wine-run.sh --init
    # Wine's server and services started here, with no output, and kept up for the
    # tests: started by the first test, they hold its output open, and ctest waits for
    # that test until they end (seen as a Windows test stage stuck at its first tests).
    WINEPREFIX="$wine_prefix" wineserver -p
    WINEPREFIX="$wine_prefix" WINEDEBUG=-all wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  fi
  if ! ctest --preset "$preset" -j "$jobs" "${ctest_args[@]}"; then status=1; fi
done

stage "the template and the consumers, against the installed package"
bash scripts/consumers.sh || status=1

if [ -f scripts/fuzz.sh ]; then
  stage "fuzzers: build, then a short run each"
  bash scripts/fuzz.sh --short || status=1
fi
stage ""
echo "=== stage times"
printf '%s\n' "${stage_times[@]}"
printf '%5d s  in all\n' "$SECONDS"
exit $status
