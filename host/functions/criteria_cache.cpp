// criteria_cache.cpp: the indexes of the *IF functions' ranges, kept and dropped.
#include "criteria_cache.h"

namespace xllhost {

std::shared_ptr<const CriteriaIndex> CriteriaCache::find(IDSHEET sheet, const Area& area,
                                                         bool date1904, const Build& build) {
  auto same = [&](const Entry& e) {
    return e.sheet == sheet && e.area == area && e.date1904 == date1904;
  };
  const Key key{sheet, area, date1904};
  const uint64_t generation = generation_.now();
  if (std::shared_ptr<const CriteriaIndex> recent = Recent::find(this, generation, key))
    return recent;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    for (const Entry& e : entries_) {
      if (same(e) && (e.index || e.refused)) {
        if (e.index) Recent::remember(this, generation, key, e.index);
        return e.index;
      }
    }
  }
  std::unique_lock<std::shared_mutex> guard(lock_);
  Entry* found = nullptr;
  for (Entry& e : entries_) {
    if (same(e)) {
      found = &e;
      break;
    }
  }
  if (found == nullptr) {  // the first request: remembered, answered by a scan
    while (entries_.size() >= kMaxAreas) {
      if (entries_.front().index) indexed_ -= entries_.front().index->entries();
      entries_.pop_front();
      generation_.advance();
    }
    entries_.push_back(Entry{sheet, area, date1904, false, nullptr});
    covered_.cover(area);
    count_.store(entries_.size(), std::memory_order_relaxed);
    return nullptr;
  }
  if (found->index || found->refused) return found->index;
  std::shared_ptr<const CriteriaIndex> index = build();
  if (!index || index->entries() > kMaxEntries) {
    found->refused = true;
    return nullptr;
  }
  // Room for it: the oldest indexes go (the areas stay remembered).
  for (auto it = entries_.begin();
       it != entries_.end() && indexed_ + index->entries() > kMaxEntries; ++it) {
    if (it->index && &*it != found) {
      indexed_ -= it->index->entries();
      it->index.reset();
      generation_.advance();
    }
  }
  indexed_ += index->entries();
  found->index = index;
  builds_.fetch_add(1, std::memory_order_relaxed);
  Recent::remember(this, generation_.now(), key, index);
  return index;
}

template <class Drop>
void CriteriaCache::dropIf(IDSHEET sheet, Drop drop) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  std::unique_lock<std::shared_mutex> guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->sheet == sheet && drop(it->area)) {
      if (it->index) indexed_ -= it->index->entries();
      it = entries_.erase(it);
      generation_.advance();
    } else {
      ++it;
    }
  }
  count_.store(entries_.size(), std::memory_order_relaxed);
  if (entries_.empty()) covered_.forget();
}

void CriteriaCache::cellChanged(IDSHEET sheet, int32_t row, int32_t column) {
  // Outside every column an area held has covered since the cache was last empty: no
  // lock (calculation threads set formula results beside the tables they ask about).
  if (!covered_.mayCover(column)) return;
  dropIf(sheet, [&](const Area& a) {
    return row >= a.rwFirst && row <= a.rwLast && column >= a.colFirst && column <= a.colLast;
  });
}

void CriteriaCache::columnReshaped(IDSHEET sheet, int32_t column) {
  dropIf(sheet, [&](const Area& a) { return column >= a.colFirst && column <= a.colLast; });
}

void CriteriaCache::clear() {
  std::unique_lock<std::shared_mutex> guard(lock_);
  entries_.clear();
  generation_.advance();
  indexed_ = 0;
  count_.store(0, std::memory_order_relaxed);
  covered_.forget();
}

std::size_t CriteriaCache::indexes() const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  std::size_t n = 0;
  for (const Entry& e : entries_) n += e.index ? 1 : 0;
  return n;
}

}  // namespace xllhost
