// criteria_cache.h: indexes of the ranges that COUNTIF, SUMIF and the other functions
// over criteria read again and again (a table that every row of a sheet asks about), so
// that a criterion over an unchanged range costs a binary search, not a visit of every
// cell.
//
// An index (CriteriaIndex) holds an area's non-empty cells sorted by kind and value;
// criteria.cpp builds it and answers criteria from it, exactly as its scan answers
// them. The cache only keeps indexes and drops them, as MatchCache does: the source
// that owns it (the workbook) tells it of every change, a changed cell drops each
// index whose area holds it, a change in the shape of a column's storage each index
// over that column. An index keeps copies of the texts, never views of the cells.
//
// An area is indexed on its second request: the first is answered by a scan, so that a
// range read once costs no index. Bounded: at most kMaxAreas areas remembered and
// kMaxEntries indexed cells; the oldest goes first. Thread-safe: a reader-writer lock,
// taken shared to find an index and alone to add or drop one, and not at all for an
// index the thread found before and nothing was dropped since (RecentIndexes); an
// index handed out stays whole (shared ownership) when the cache drops it meanwhile; a
// change with nothing held, or in a column nothing held covers, costs atomic loads only.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "covered_columns.h"
#include "recent_indexes.h"
#include "value.h"

namespace xllhost {

// The non-empty cells of one area. A position is an offset row by row from the area's
// top-left (row * columns + column, 0-based inside the area). Never changes once built.
struct CriteriaIndex {
  int64_t positions = 0;  // the area's cells, empty ones included
  int64_t nonEmpty = 0;   // cells holding a value
  bool date1904 = false;  // the date system the texts were read as numbers in

  struct Number {
    double value;
    int64_t position;
  };
  std::vector<Number> numbers;  // by value (-0 as 0), then position
  // The texts that read as numbers (criteria.cpp's TextToNumber), by value, then position:
  // a number criterion counts them too.
  std::vector<Number> numericTexts;
  struct TextEntry {
    std::size_t at;  // into `units`
    uint32_t length;
    int64_t position;
  };
  std::u16string units;              // the texts' units, one after another
  std::vector<TextEntry> texts;      // without case (CompareIgnoreCase), then position
  std::vector<int64_t> booleans[2];  // the positions of FALSE and of TRUE, in order
  struct Error {
    int32_t code;
    int64_t position;
  };
  std::vector<Error> errors;  // by code, then position

  std::u16string_view text(const TextEntry& e) const {
    return std::u16string_view(units).substr(e.at, e.length);
  }
  std::size_t entries() const {
    return numbers.size() + texts.size() + booleans[0].size() + booleans[1].size() + errors.size();
  }
};

class CriteriaCache {
 public:
  static constexpr std::size_t kMaxAreas = 64;
  static constexpr std::size_t kMaxEntries = std::size_t{8} << 20;

  CriteriaCache() = default;
  ~CriteriaCache() = default;
  // A copy starts empty: the indexes belong to the cells they were built on.
  CriteriaCache(const CriteriaCache&) : CriteriaCache() {}
  CriteriaCache& operator=(const CriteriaCache&) {
    clear();
    return *this;
  }

  using Build = std::function<std::shared_ptr<const CriteriaIndex>()>;
  // The index of `area` of `sheet` in the given date system, or null: the area's first
  // request, or `build` gave none (too many cells, say). `build` reads the cells; it is
  // called under the cache's lock, at most once per area until a change drops it.
  std::shared_ptr<const CriteriaIndex> find(IDSHEET sheet, const Area& area, bool date1904,
                                            const Build& build);

  // The owner's changes, before or after they happen but before the next find().
  void cellChanged(IDSHEET sheet, int32_t row, int32_t column);
  void columnReshaped(IDSHEET sheet, int32_t column);
  void clear();

  std::size_t indexes() const;  // areas with an index now
  uint64_t builds() const { return builds_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    IDSHEET sheet = 0;
    Area area;
    bool date1904 = false;
    bool refused = false;  // build gave none: the area is scanned until it changes
    std::shared_ptr<const CriteriaIndex> index;  // null: requested once so far
  };
  struct Key {
    IDSHEET sheet = 0;
    Area area;
    bool date1904 = false;
    bool operator==(const Key&) const = default;
  };
  using Recent = RecentIndexes<Key, CriteriaIndex>;
  template <class Drop>
  void dropIf(IDSHEET sheet, Drop drop);

  mutable std::shared_mutex lock_;
  IndexGeneration generation_;
  std::list<Entry> entries_;  // oldest first
  std::size_t indexed_ = 0;   // the indexes' entries()
  std::atomic<std::size_t> count_{0};
  CoveredColumns covered_;  // the columns its areas have covered, read without the lock
  std::atomic<uint64_t> builds_{0};
};

}  // namespace xllhost
