// ratio_table.cpp: see ratio_table.h.
#include "ratio_table.h"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double FastestOf(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

}  // namespace

double Times::Median(bool cpu_time) const { return MedianOf(cpu_time ? cpu : real); }
double Times::Fastest(bool cpu_time) const { return FastestOf(cpu_time ? cpu : real); }

void CapturingReporter::ReportRuns(const std::vector<Run>& runs) {
  std::vector<Run> shown;
  for (const Run& run : runs) {
    if (run.error_occurred) {
      shown.push_back(run);
      continue;
    }
    if (run.run_type == Run::RT_Iteration) {
      const double multiplier = benchmark::GetTimeUnitMultiplier(run.time_unit);
      Times& t = times_[run.run_name.str()];
      t.real.push_back(run.GetAdjustedRealTime() / multiplier * 1e9);
      t.cpu.push_back(run.GetAdjustedCPUTime() / multiplier * 1e9);
      if (run.repetitions <= 1) shown.push_back(run);
    } else if (run.aggregate_name == "median" || run.aggregate_name == "cv") {
      shown.push_back(run);
    }
  }
  if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
}

const Times* CapturingReporter::Find(const std::string& name) const {
  auto it = times_.find(name);
  return it == times_.end() ? nullptr : &it->second;
}

void PrintHeading() {
  std::printf("\n%-62s %12s %12s %9s %9s %18s %s\n", "pair", "subject", "baseline", "ratio",
              "fastest", "goal", "");
}

void PrintLine(const std::string& line, double subject, double baseline, double ratio,
               const std::string& goal, const char* verdict) {
  std::printf("%-62s %12.2f %12.2f %9.3f %9s %18s %s\n", line.c_str(), subject, baseline, ratio, "",
              goal.c_str(), verdict);
}

int PrintRatios(const CapturingReporter& runs, const std::vector<Ratio>& ratios) {
  int missed = 0;
  for (const Ratio& r : ratios) {
    const Times* subject = runs.Find(r.subject);
    const Times* baseline = runs.Find(r.baseline);
    // A threaded subject's figure, in wall time, is per iteration of all its
    // threads together; times the threads, it is per iteration of one thread.
    // In CPU time it is per iteration of one thread already.
    const double threads = r.cpu_time ? 1 : r.subject_threads;
    const double s = subject ? subject->Median(r.cpu_time) * threads / r.per : 0;
    const double b = baseline ? baseline->Median(r.cpu_time) / r.per : 0;
    if (s == 0 || b == 0) {
      std::printf("%-62s %12s %12s %9s %9s %18s %s\n", r.line.c_str(), "-", "-", "-", "-", "-",
                  "not run");
      continue;
    }
    const double sf = subject->Fastest(r.cpu_time) * threads / r.per;
    const double bf = baseline->Fastest(r.cpu_time) / r.per;
    double ratio = 0;
    double fastest = 0;
    bool met = true;
    char goal[64];
    switch (r.kind) {
      case Ratio::kFasterBy:  // baseline / subject >= goal
        ratio = b / s;
        fastest = bf / sf;
        met = ratio >= r.goal;
        std::snprintf(goal, sizeof goal, ">= %.2fx faster", r.goal);
        break;
      case Ratio::kAtMostSlower:  // subject / baseline <= goal
        ratio = s / b;
        fastest = sf / bf;
        met = ratio <= r.goal;
        std::snprintf(goal, sizeof goal, "<= %.2fx time", r.goal);
        break;
      case Ratio::kAtLeastSpeed:  // baseline / subject >= goal (speed relative to baseline)
        ratio = b / s;
        fastest = bf / sf;
        met = ratio >= r.goal;
        std::snprintf(goal, sizeof goal, ">= %.2f speed", r.goal);
        break;
      case Ratio::kAtMostNs:
        ratio = s / b;
        fastest = sf / bf;
        met = s <= r.goal;
        std::snprintf(goal, sizeof goal, "<= %.0f ns", r.goal);
        break;
      case Ratio::kReported:
        ratio = s / b;
        fastest = sf / bf;
        std::snprintf(goal, sizeof goal, "reported (time)");
        break;
      case Ratio::kReportedSpeed:
        ratio = b / s;
        fastest = bf / sf;
        std::snprintf(goal, sizeof goal, "reported (speed)");
        break;
    }
    const bool reported = r.kind == Ratio::kReported || r.kind == Ratio::kReportedSpeed;
    if (!met) ++missed;
    std::printf("%-62s %12.2f %12.2f %9.3f %9.3f %18s %s\n", r.line.c_str(), s, b, ratio, fastest,
                goal, reported ? "" : (met ? "ok" : "MISSED"));
  }
  return missed;
}

}  // namespace bench
