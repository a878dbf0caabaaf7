// ratio_table.h: pairs of benchmarks measured in the same run, printed as a
// table of ratios against their goals. Absolute times on a shared machine say
// little; the ratio of two measurements taken side by side says more.
//
// Run with repetitions (--benchmark_repetitions=N, best with
// --benchmark_enable_random_interleaving=true, so that a slow spell of the
// machine falls on both halves of a pair alike): each benchmark's time is then
// the median of its repetitions, and the table also shows the ratio of the
// fastest repetitions, the figure least touched by other work on the machine.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

struct Ratio {
  std::string line;      // what the pair measures
  std::string subject;   // benchmark name, as Google Benchmark reports it
  std::string baseline;  // the benchmark it is compared with
  // kReported shows subject / baseline (time), kReportedSpeed baseline / subject.
  // kAtMostNs holds the subject's median to `goal` nanoseconds, and shows its ratio
  // to the baseline beside it.
  enum Kind { kFasterBy, kAtMostSlower, kAtLeastSpeed, kReported, kReportedSpeed, kAtMostNs } kind;
  double goal;              // see Kind; unused for the reported kinds
  int subject_threads = 1;  // a threaded subject reports wall time over all threads' iterations
  bool cpu_time = false;    // compare CPU time per iteration (per thread) instead of wall time
  double per = 1;           // both times are divided by this (iterations of many cells: per cell)
};

// The times of one benchmark over its repetitions, in ns per iteration.
struct Times {
  std::vector<double> real;
  std::vector<double> cpu;
  double Median(bool cpu_time) const;
  double Fastest(bool cpu_time) const;
};

// Collects every repetition while the console reporter prints each single run,
// or, for repeated benchmarks, their median and coefficient of variation.
class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  const Times* Find(const std::string& name) const;  // null if not run

 private:
  std::map<std::string, Times> times_;
};

// Prints the table's heading, then one line per ratio; returns the number of
// goals missed. Columns: subject and baseline (medians, ns), their ratio, the
// ratio of the fastest repetitions, the goal and whether it holds (judged on
// the medians).
void PrintHeading();
int PrintRatios(const CapturingReporter& runs, const std::vector<Ratio>& ratios);

// One line of the table for figures measured elsewhere (memory, in KiB).
void PrintLine(const std::string& line, double subject, double baseline, double ratio,
               const std::string& goal, const char* verdict);

}  // namespace bench
