// ratio_table.cpp: see ratio_table.h.
#include "ratio_table.h"

#include <cstdio>

namespace bench {

void CapturingReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
    const double multiplier = benchmark::GetTimeUnitMultiplier(run.time_unit);
    ns_[run.benchmark_name()] = run.GetAdjustedRealTime() / multiplier * 1e9;
  }
  ConsoleReporter::ReportRuns(runs);
}

double CapturingReporter::TimePerIteration(const std::string& name) const {
  auto it = ns_.find(name);
  return it == ns_.end() ? 0 : it->second;
}

int PrintRatios(const CapturingReporter& runs, const std::vector<Ratio>& ratios) {
  int missed = 0;
  std::printf("\n%-58s %12s %12s %9s %16s %s\n", "pair", "subject ns", "baseline ns", "ratio",
              "goal", "");
  for (const Ratio& r : ratios) {
    const double s = runs.TimePerIteration(r.subject) * r.subject_threads;
    const double b = runs.TimePerIteration(r.baseline);
    if (s == 0 || b == 0) {
      std::printf("%-58s %12s %12s %9s %16s %s\n", r.line.c_str(), "-", "-", "-", "-", "not run");
      continue;
    }
    double ratio = 0;
    bool met = true;
    char goal[64];
    switch (r.kind) {
      case Ratio::kFasterBy:  // baseline / subject >= goal
        ratio = b / s;
        met = ratio >= r.goal;
        std::snprintf(goal, sizeof goal, ">= %.2fx faster", r.goal);
        break;
      case Ratio::kAtMostSlower:  // subject / baseline <= goal
        ratio = s / b;
        met = ratio <= r.goal;
        std::snprintf(goal, sizeof goal, "<= %.2fx time", r.goal);
        break;
      case Ratio::kAtLeastSpeed:  // baseline / subject >= goal (speed relative to baseline)
        ratio = b / s;
        met = ratio >= r.goal;
        std::snprintf(goal, sizeof goal, ">= %.2f speed", r.goal);
        break;
      case Ratio::kReported:
        ratio = s / b;
        std::snprintf(goal, sizeof goal, "reported");
        break;
    }
    if (!met) ++missed;
    std::printf("%-58s %12.2f %12.2f %9.3f %16s %s\n", r.line.c_str(), s, b, ratio, goal,
                r.kind == Ratio::kReported ? "" : (met ? "ok" : "MISSED"));
  }
  return missed;
}

}  // namespace bench
