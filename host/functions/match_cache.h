// match_cache.h: an index of the cells of a line (one row or one column), so that
// repeated exact MATCHes over an unchanged range cost a hash lookup, not a scan.
//
// It answers exactly what a scan in order answers: the first cell equal to the
// lookup value. Numbers equal numbers (-0 equals 0), texts equal texts without case
// (FoldCase's folding), booleans booleans; a number never equals a text; blanks and
// error values take part in no comparison. It is only asked for plain values:
// wildcard patterns and match types 1 and -1 are scanned.
//
// The source that owns the cache (the workbook) tells it of every change: a changed
// cell drops each index whose line holds it, a change in the shape of a column's
// storage (a cell added or removed) each index over that column. The index keeps
// copies of the texts, never views of the cells. An index is built on the first lookup of its line.
//
// Bounded: at most kMaxLines lines and kMaxCells indexed cells; the oldest index
// goes first. Thread-safe: a reader-writer lock, shared by lookups in an index that is
// there (building one, or dropping one, takes it whole) and not taken at all for an
// index the thread found before and nothing was dropped since (RecentIndexes); a change
// with no index held, or in a column no index covers, costs atomic loads only.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "covered_columns.h"
#include "recent_indexes.h"
#include "value.h"

namespace xllhost {

class MatchCache {
 public:
  static constexpr size_t kMaxLines = 64;
  static constexpr size_t kMaxCells = size_t{16} << 20;

  MatchCache();
  ~MatchCache();
  // A copy starts empty: the index belongs to the cells it was built on.
  MatchCache(const MatchCache&) : MatchCache() {}
  MatchCache& operator=(const MatchCache&) {
    clear();
    return *this;
  }

  // The 0-based offset in `line` of the first cell equal to `lookup` (a number, a
  // text or a boolean), -1 when none is; nullopt when the line cannot be indexed
  // (more cells than the cache holds). Builds the line's index from `cells` if needed.
  std::optional<int64_t> find(const CellSource& cells, IDSHEET sheet, const Area& line,
                              const Value& lookup);

  // The owner's changes, before or after they happen but before the next find().
  void cellChanged(IDSHEET sheet, int32_t row, int32_t column);
  void columnReshaped(IDSHEET sheet, int32_t column);
  void clear();

  size_t lines() const;  // indexes held now
  uint64_t builds() const { return builds_.load(std::memory_order_relaxed); }

 private:
  struct Line;
  struct Key {
    IDSHEET sheet = 0;
    Area area;
    bool operator==(const Key&) const = default;
  };
  using Recent = RecentIndexes<Key, Line>;
  template <class Drop>
  void dropIf(IDSHEET sheet, Drop drop);
  // Under lock_, either way.
  const std::shared_ptr<const Line>* lineOf(IDSHEET sheet, const Area& line) const;

  mutable std::shared_mutex lock_;
  IndexGeneration generation_;
  std::list<std::shared_ptr<const Line>> lines_;            // oldest first
  size_t cells_ = 0;
  std::atomic<size_t> count_{0};
  CoveredColumns covered_;  // the columns its areas have covered, read without the lock
  std::atomic<uint64_t> builds_{0};
};

}  // namespace xllhost
