#!/usr/bin/env bash
# Builds the benchmarks (preset bench: Linux, optimised) and runs them all, then
# prints one table: each pair measured side by side in the same run, its ratio
# and its goal. Installs what it needs first.
#
#   bash scripts/bench.sh [REPETITIONS]
#
# The machines this runs on are shared and noisy, so no figure comes from one
# long measurement: every benchmark runs REPETITIONS times (default 41) for a
# short while each (0.01 s), in an order shuffled across all benchmarks
# (--benchmark_enable_random_interleaving), so that a slow spell of the machine
# falls on both halves of a pair alike. Each time in the table is the median of
# its repetitions; "fastest" is the ratio of the two fastest repetitions.
# Memory is measured by memory_soak, one process per function and count, with
# the host's callback log switched off (its own memory is not the add-in's).
# The full output of every program is kept in build/bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

repetitions=${1:-41}
bin=build/bench/bin
out=build/bench/results
timing=(--benchmark_repetitions="$repetitions" --benchmark_min_time=0.01
        --benchmark_enable_random_interleaving=true)

echo "=== bench: configure and build"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target tolvane_bench tolvane_host_bench memory_soak \
  Tolvane64 XLCall32
mkdir -p "$out"

echo "=== the add-in's own code against a stand-in for the spreadsheet (items 1-5)"
"$bin/tolvane_bench" "${timing[@]}" >"$out/tolvane_bench.txt" 2>&1
echo "=== one worksheet call and one xlCoerce through the host (items 6 and 8)"
"$bin/tolvane_host_bench" "${timing[@]}" >"$out/tolvane_host_bench.txt" 2>&1
echo "=== a whole column joined once (item 4's memory)"
"$bin/tolvane_bench" --whole-column >"$out/whole_column.txt" 2>&1
echo "=== memory over 10,000 and 1,000,000 calls through the host (item 7)"
: >"$out/memory_soak.txt"
soak() {  # soak NAME LOG CALLS: one process; prints its peak KiB
  local args=(--callback-log="$2")
  [ "$1" != all ] && args+=(--function="$1")
  local line
  line=$("$bin/memory_soak" "${args[@]}" "$bin/Tolvane64.XLL" "$3" 5000)
  echo "$line" >>"$out/memory_soak.txt"
  sed -n 's/.*peak KiB \([0-9]*\).*/\1/p' <<<"$line"
}
memory_lines=()
for f in MyFirstFunction Sumrange FldsToString FASTLOOKUP CircleArea all; do
  small=$(soak "$f" 0 10000)
  large=$(soak "$f" 0 1000000)
  name=$f
  [ "$f" = all ] && name="all five in turn"
  memory_lines+=("$(printf '7 %-58s %12d %12d %9.3f %9s %18s %s' \
    "peak KiB, 1M calls vs 10K: $name" "$large" "$small" \
    "$(awk -v a="$large" -v b="$small" 'BEGIN { printf "%.3f", a / b }')" "" "<= 1.05" \
    "$(awk -v a="$large" -v b="$small" 'BEGIN { print (a / b <= 1.05) ? "ok" : "MISSED" }')")")
done
# The same mix with the host's callback log as it is by default: the host's
# memory, not the add-in's, for comparison.
small=$(soak all 65536 10000)
large=$(soak all 65536 1000000)
memory_lines+=("$(printf '7 %-58s %12d %12d %9.3f %9s %18s %s' \
  "the same, the host keeping its callback log (host's memory)" "$large" "$small" \
  "$(awk -v a="$large" -v b="$small" 'BEGIN { printf "%.3f", a / b }')" "" "reported" "")")

echo
echo "machine: $(nproc) processors, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1);" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg); $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "timing: $repetitions repetitions of 0.01 s each, shuffled; medians (ns per iteration," \
  "per cell for item 4)"
sed -n '/^pair /p' "$out/tolvane_bench.txt"
table_lines() { grep -E "^$1 " "$2" | grep -v 'goal(s) missed$' || true; }
table_lines '[1-5]' "$out/tolvane_bench.txt"
table_lines '[68]' "$out/tolvane_host_bench.txt"
sed -n 's/^whole column: /4 whole column (1,048,576 cells): /p' "$out/whole_column.txt"
printf '%s\n' "${memory_lines[@]}"
missed=$( (table_lines '[1-5]' "$out/tolvane_bench.txt"; table_lines '[68]' "$out/tolvane_host_bench.txt"
           printf '%s\n' "${memory_lines[@]}") | grep -c 'MISSED$' || true)
echo
echo "$missed goal(s) missed"
