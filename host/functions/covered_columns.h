// covered_columns.h: the columns a lookup cache's areas have covered since it was
// last empty (MatchCache, CriteriaCache).
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "value.h"

namespace xllhost {

// Written under the cache's lock, read without it: a change of a cell outside these
// columns drops nothing, so the calculation threads that set results beside a table
// take no lock for them.
class CoveredColumns {
 public:
  bool mayCover(int32_t column) const {
    return column >= first_.load(std::memory_order_relaxed) &&
           column <= last_.load(std::memory_order_relaxed);
  }
  void cover(const Area& area) {  // under the cache's lock
    if (area.colFirst < first_.load(std::memory_order_relaxed))
      first_.store(area.colFirst, std::memory_order_relaxed);
    if (area.colLast > last_.load(std::memory_order_relaxed))
      last_.store(area.colLast, std::memory_order_relaxed);
  }
  void forget() {  // under the cache's lock, once it holds no area
    first_.store(INT32_MAX, std::memory_order_relaxed);
    last_.store(-1, std::memory_order_relaxed);
  }

 private:
  std::atomic<int32_t> first_{INT32_MAX};
  std::atomic<int32_t> last_{-1};
};

}  // namespace xllhost
