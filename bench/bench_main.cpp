// The benchmark program of the add-in's own code: runs every benchmark, then
// prints the table of the ratios that matter, each against its goal.
//
//   tolvane_bench [Google Benchmark options]   the benchmarks and the table
//   tolvane_bench --whole-column              one join of a whole column, its
//                                             time and peak memory, on its own
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "functions_bench.h"
#include "ratio_table.h"

// Exits with 2 on an argument the library doesn't know, with RunWholeColumn's own 0 or 1 in
// whole-column mode, and otherwise with 0.
int main(int argc, char** argv) {
  // Tested before Initialize, since the library doesn't know this flag and it would be reported as
  // unrecognized. It counts only as the sole argument. The join gets a process to itself because
  // peak memory never falls: benchmarks run earlier could raise the peak and hide the join's own
  // growth.
  if (argc == 2 && std::strcmp(argv[1], "--whole-column") == 0) return bench::RunWholeColumn();
  // Initialize takes the options it knows out of argv and lowers argc, so whatever is left for the
  // next check is a mistake.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  // Outlives the run, because PrintRatios reads the results from it afterwards.
  bench::CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  using R = bench::Ratio;
  // The library names a run after its function and its Arg, so with 1000 rows this is
  // "BM_FastLookup/1000". The names built here must match the Arg values registered in
  // functions_bench.cpp.
  const std::string lookup = "BM_FastLookup/" + std::to_string(bench::kLookupRows);
  const std::string match = "BM_MatchIndexOnly/" + std::to_string(bench::kLookupRows);
  const std::string small_lookup = "BM_FastLookup/" + std::to_string(bench::kSmallLookupRows);
  const std::string small_match = "BM_MatchIndexOnly/" + std::to_string(bench::kSmallLookupRows);
  // Registered for kLookupRows alone, so there is no small-table counterpart.
  const std::string required = "BM_MatchIndexRequired/" + std::to_string(bench::kLookupRows);
  // One iteration of either join benchmark handles kJoinCells cells: 50 us per iteration is 50 ns
  // per cell.
  const double cells = static_cast<double>(bench::kJoinCells);
  // Names carry the library's suffixes, such as "/real_time/threads:8", and must change with the
  // registrations. Rows that are only reported have 0 in place of a goal.
  std::vector<R> ratios = {
      {"1 GETTEMPMEMORY(32) vs malloc+free(32)", "BM_ScratchMemory32", "BM_MallocFree32",
       R::kFasterBy, 10},
      {"1 GETTEMPMEMORY(32), 8 threads: per-thread rate (wall time)",
       "BM_ScratchMemory32/real_time/threads:8", "BM_ScratchMemory32", R::kAtLeastSpeed, 0.8, 8},
      {"1 the same, 8 threads: per-thread rate (CPU time)",
       "BM_ScratchMemory32/real_time/threads:8", "BM_ScratchMemory32", R::kReportedSpeed, 0, 8,
       true},
      {"1 machine: 8 threads bumping memory of their own (wall time)",
       "BM_OwnMemoryOnly/real_time/threads:8", "BM_OwnMemoryOnly", R::kReportedSpeed, 0, 8},
      {"2 TEMPNUM12 vs the record filled on the stack", "BM_TempNum12", "BM_StackNum12",
       R::kAtMostSlower, 2},
      {"2 TEMPINT12 vs the record filled on the stack", "BM_TempInt12", "BM_StackInt12",
       R::kAtMostSlower, 2},
      {"2 TEMPSTR12(short text) vs the record filled on the stack", "BM_TempStr12", "BM_StackStr12",
       R::kAtMostSlower, 2},
      {"2 floor: a bare offset bump and the same stores vs the stack", "BM_BumpNum12",
       "BM_StackNum12", R::kReported, 0},
      {"3 Sumrange(1M numbers): speed of a plain loop", "BM_SumrangeMillion", "BM_PlainLoopMillion",
       R::kAtLeastSpeed, 0.95},
      {"4 FldsToString per cell vs reference block + text copy", "BM_FldsToString",
       "BM_CellWorkOnly", R::kAtMostSlower, 2, 1, false, cells},
      {"5 FASTLOOKUP (1000 rows) vs its MATCH and INDEX alone", lookup, match, R::kAtMostSlower,
       1.10},
      {"5 FASTLOOKUP (10 rows) vs its MATCH and INDEX alone", small_lookup, small_match,
       R::kReported, 0},
      {"5 FASTLOOKUP (1000 rows) vs MATCH, INDEX, xlFree, column block", lookup, required,
       R::kReported, 0},
  };
  bench::PrintHeading();
  const int missed = bench::PrintRatios(reporter, ratios);
  std::printf("\n%d goal(s) missed\n", missed);
  benchmark::Shutdown();
  // Missed goals leave the exit status at 0, so a script has to read the printed count.
  return 0;
}
