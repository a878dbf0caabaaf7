#!/usr/bin/env bash
# Runs every fuzzer (libFuzzer, clang, AddressSanitizer + UndefinedBehaviorSanitizer).
#   scripts/fuzz.sh --short      about 20 seconds each: what the test command runs
#   scripts/fuzz.sh [SECONDS]    a longer run, 600 seconds each by default
# New inputs gather in build/fuzz/corpus-<target>; the seeds in fuzz/corpus/<name>
# stay as committed. A crash leaves its input in build/fuzz/crash-* and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=600
[ "${1:-}" = "--short" ] && seconds=20
[[ "${1:-}" =~ ^[0-9]+$ ]] && seconds=$1

cmake --preset fuzz >/dev/null
targets=(fuzz_csv fuzz_formula fuzz_xlsx fuzz_addin fuzz_framework)
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  seeds=fuzz/corpus/${target#fuzz_}
  work=build/fuzz/corpus-${target#fuzz_}
  mkdir -p "$work"
  log=build/fuzz/$target.log
  echo "--- $target: $seconds s"
  if build/fuzz/bin/$target -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
       -artifact_prefix=build/fuzz/crash-$target- -print_final_stats=1 "$work" "$seeds" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$log" | tr '\n' ' '; echo
  else
    status=1
    echo "$target FAILED:"; tail -40 "$log"
  fi
done
exit $status
