// phase_times.h: where a run's wall time goes, phase by phase, for tuning.
//
// Off unless the environment variable XLLHOST_PHASES is set (to anything but empty
// or 0): then each mark notes the time since the previous one under its name, and
// print() writes them on one line ("xllhost: phases: load 0.512 s, forms 0.049 s,
// ..."). A mark is a clock read and a push under a mutex: cheap next to any phase,
// and nothing at all while off. Marks come from the thread that drives the run.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace xllhost::phases {

inline bool enabled() {
  static const bool on = [] {
    const char* v = std::getenv("XLLHOST_PHASES");
    return v != nullptr && *v != '\0' && std::string(v) != "0";
  }();
  return on;
}

struct Log {
  std::mutex lock;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, double>> times;  // name, seconds
};

inline Log& log() {
  static Log l;
  return l;
}

// Starts the clock again without noting what went before.
inline void restart() {
  if (!enabled()) return;
  Log& l = log();
  std::lock_guard<std::mutex> guard(l.lock);
  l.last = std::chrono::steady_clock::now();
}

// The time since the previous mark (or restart), as `name`; a name marked again adds up.
inline void mark(const char* name) {
  if (!enabled()) return;
  Log& l = log();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(l.lock);
  const double seconds = std::chrono::duration<double>(now - l.last).count();
  l.last = now;
  for (auto& [n, t] : l.times) {
    if (n == name) {
      t += seconds;
      return;
    }
  }
  l.times.emplace_back(name, seconds);
}

// One line on standard error, when on and anything was marked.
inline void print() {
  if (!enabled()) return;
  Log& l = log();
  std::lock_guard<std::mutex> guard(l.lock);
  if (l.times.empty()) return;
  std::string line = "xllhost: phases:";
  double total = 0;
  char buf[64];
  for (std::size_t k = 0; k < l.times.size(); ++k) {
    std::snprintf(buf, sizeof buf, "%s %s %.3f s", k == 0 ? "" : ",", l.times[k].first.c_str(),
                  l.times[k].second);
    line += buf;
    total += l.times[k].second;
  }
  std::snprintf(buf, sizeof buf, "; %.3f s in all\n", total);
  line += buf;
  std::fputs(line.c_str(), stderr);
}

}  // namespace xllhost::phases
