#!/usr/bin/env bash
# Runs every fuzzer (libFuzzer, clang, AddressSanitizer + UndefinedBehaviorSanitizer).
#   scripts/fuzz.sh --short            a short while each, as many at once as there are
#                                      cores: what the test command runs (7 targets x 8 s)
#   scripts/fuzz.sh [SECONDS]          the same, 600 seconds each by default
#   scripts/fuzz.sh --long MINUTES [TARGET ...]
#                                      a campaign: the targets side by side, one core each,
#                                      at most FUZZ_JOBS (default 5) at once; prints each
#                                      target's figures (executions, per second, coverage at
#                                      start and end) and writes them to build/fuzz/campaign.md
# New inputs gather in build/fuzz/corpus-<name>, kept from run to run (a campaign starts
# from what the last one found); the seeds in fuzz/corpus/<name> stay as committed.
#
# A crash, timeout, leak or out-of-memory input the fuzzer saves (build/fuzz/crash-*,
# timeout-*, leak-*, oom-*) is run again by the target on its own: one that fails again
# is a fault found and fails the run; one that passes three times is moved to
# build/fuzz/unreproduced/ and reported, not counted (such as an abort in a child process
# of the reader, which the host survives and the fuzzer's handler still saved).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=each
seconds=600
if [ "${1:-}" = "--short" ]; then
  seconds=8
elif [ "${1:-}" = "--long" ]; then
  mode=long
  [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh --long MINUTES [TARGET ...]" >&2; exit 2; }
  seconds=$(( $2 * 60 ))
  shift 2
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
fi

all=(fuzz_csv fuzz_formula fuzz_eval fuzz_xlsx fuzz_package fuzz_addin fuzz_framework)
targets=("${all[@]}")
if [ "$mode" = long ] && [ $# -gt 0 ]; then
  targets=()
  for t in "$@"; do targets+=("fuzz_${t#fuzz_}"); done
fi

# A campaign on a shared machine: a unit that stalls while the machine is swamped is no
# hang; 300 s per unit before the fuzzer calls it one (25 s in the short runs).
unit_timeout=25
[ "$mode" = long ] && unit_timeout=300
if [ -z "${FUZZ_NO_BUILD:-}" ]; then  # FUZZ_NO_BUILD=1: the programs already built
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-8}" --target "${targets[@]}"
fi
mkdir -p build/fuzz/unreproduced

# run TARGET SECONDS: one fuzzing run; its output in build/fuzz/TARGET.log.
run() {
  local target=$1 time=$2 name=${1#fuzz_}
  local work=build/fuzz/corpus-$name seeds=fuzz/corpus/$name
  mkdir -p "$work" "$seeds"
  build/fuzz/bin/$target -max_total_time="$time" -timeout=$unit_timeout -rss_limit_mb=4096 \
    -artifact_prefix=build/fuzz/crash-$target- -print_final_stats=1 "$work" "$seeds" \
    >build/fuzz/$target.log 2>&1
}

# judge TARGET: 0 when the run found nothing (its saved inputs all pass on their own).
judge() {
  local target=$1 found=0 input tries again
  for input in build/fuzz/crash-$target-*; do
    [ -e "$input" ] || continue
    case "$input" in *.rerun.log) continue ;; esac
    again=0
    for tries in 1 2 3; do
      if ! timeout 120 build/fuzz/bin/$target -rss_limit_mb=4096 -timeout=25 "$input" \
           >"$input.rerun.log" 2>&1; then
        again=1
        break
      fi
    done
    if [ $again = 1 ]; then
      found=1
      echo "$target: FOUND: $input fails again on its own:"
      tail -30 "$input.rerun.log"
    else
      echo "$target: $input passed three times on its own: set aside in build/fuzz/unreproduced/"
      mv "$input" "$input.rerun.log" build/fuzz/unreproduced/
    fi
  done
  # The run itself: a sanitizer's or libFuzzer's own error that saved no input.
  if [ $found = 0 ] && ! grep -qE '^Done [0-9]+ runs' build/fuzz/$target.log; then
    found=1
    echo "$target: FOUND: the run stopped early (build/fuzz/$target.log):"
    tail -40 build/fuzz/$target.log
  fi
  return $found
}

# figures TARGET: executions, per second, coverage (features) at start and end.
figures() {
  local log=build/fuzz/$1.log
  local runs speed start end
  runs=$(grep -oE '^stat::number_of_executed_units:[[:space:]]+[0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
  speed=$(grep -oE '^stat::average_exec_per_sec:[[:space:]]+[0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
  start=$(grep -m1 -E 'INITED' "$log" | grep -oE 'ft: [0-9]+' | grep -oE '[0-9]+' || echo "?")
  end=$(grep -E '^#[0-9]+.*ft: [0-9]+' "$log" | tail -1 | grep -oE 'ft: [0-9]+' | grep -oE '[0-9]+' || echo "?")
  printf '| %s | %s | %s | %s -> %s |\n' "${1#fuzz_}" "$runs" "$speed" "$start" "$end"
}

status=0
if [ "$mode" = each ]; then
  # The runs side by side, as many at once as there are cores, then judged in order.
  at_once=$(nproc)
  for target in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do wait -n || true; done
    echo "--- $target: $seconds s"
    run "$target" "$seconds" &
  done
  wait || true
  for target in "${targets[@]}"; do
    if judge "$target"; then
      printf '%s: ' "$target"
      grep -E '^stat::number_of_executed_units|^Done' build/fuzz/$target.log | tr '\n' ' '; echo
    else
      status=1
    fi
  done
  exit $status
fi

jobs_at_once=${FUZZ_JOBS:-5}
echo "--- campaign: ${targets[*]}, $((seconds / 60)) min each, at most $jobs_at_once at once"
pids=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do wait -n || true; done
  echo "$(date -u +%H:%M:%S) start $target"
  run "$target" "$seconds" &
  pids+=($!)
done
wait || true
{
  echo "Campaign of $(date -u +%Y-%m-%d), $((seconds / 60)) minutes per target, one core each:"
  echo
  echo "| target | executions | per second | coverage (features) start -> end |"
  echo "|---|---|---|---|"
  for target in "${targets[@]}"; do figures "$target"; done
} >build/fuzz/campaign.md
for target in "${targets[@]}"; do judge "$target" || status=1; done
cat build/fuzz/campaign.md
[ $status = 0 ] && echo "nothing found" || echo "FAULTS FOUND"
exit $status
