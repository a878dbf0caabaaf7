// ratio_table.h: pairs of benchmarks measured in the same run, printed as a
// table of ratios against their goals. Absolute times on a shared machine say
// little; the ratio of two measurements taken side by side says more.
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
  enum Kind { kFasterBy, kAtMostSlower, kAtLeastSpeed, kReported } kind;
  double goal;              // see Kind
  int subject_threads = 1;  // a threaded subject reports wall time over all threads' iterations
};

// Collects every run while the console reporter prints it.
class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  double TimePerIteration(const std::string& name) const;  // ns, real time; 0 if not run

 private:
  std::map<std::string, double> ns_;
};

// Prints one line per ratio; returns the number of goals missed.
int PrintRatios(const CapturingReporter& runs, const std::vector<Ratio>& ratios);

}  // namespace bench
