// The benchmark program: runs every benchmark, then prints the table of the
// ratios that matter, each against its goal.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "ratio_table.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  bench::CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  using R = bench::Ratio;
  const std::vector<R> ratios = {
      {"GETTEMPMEMORY(32) vs malloc+free(32)", "BM_ScratchMemory32", "BM_MallocFree32",
       R::kFasterBy, 10},
      {"GETTEMPMEMORY(32), 8 threads: per-thread rate kept",
       "BM_ScratchMemory32/real_time/threads:8", "BM_ScratchMemory32", R::kAtLeastSpeed, 0.8, 8},
      {"TEMPNUM12 vs the record filled on the stack", "BM_TempNum12", "BM_StackNum12",
       R::kAtMostSlower, 2},
      {"TEMPINT12 vs the record filled on the stack", "BM_TempInt12", "BM_StackInt12",
       R::kAtMostSlower, 2},
      {"TEMPSTR12(short text) vs the record filled on the stack", "BM_TempStr12", "BM_StackStr12",
       R::kAtMostSlower, 2},
      {"Sumrange(1M numbers): speed of a plain loop", "BM_SumrangeMillion", "BM_PlainLoopMillion",
       R::kAtLeastSpeed, 0.95},
  };
  const int missed = bench::PrintRatios(reporter, ratios);
  std::printf("\n%d goal(s) missed\n", missed);
  benchmark::Shutdown();
  return 0;
}
