// match_cache.cpp: per-line hash indexes for exact MATCH.
#include "match_cache.h"

#include <string_view>
#include <unordered_map>

#include "coerce.h"

namespace xllhost {

namespace {

// Texts keyed without case: hashed and compared through FoldCase, which is
// idempotent, so stored texts and looked-up ones need no folded copies.
struct FoldHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view t) const noexcept {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char16_t c : t) h = (h ^ FoldCase(c)) * 0x100000001b3ULL;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
struct FoldEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) return false;
    }
    return true;
  }
};

double NumberKey(double x) { return x == 0 ? 0.0 : x; }  // -0 is 0

}  // namespace

struct MatchCache::Line {
  IDSHEET sheet = 0;
  Area area;
  size_t cells = 0;  // what the line spans, for the bound
  std::unordered_map<double, int64_t> numbers;  // first offset of each value
  // Copies of the texts: the cells hand out their values as copies.
  std::unordered_map<std::u16string, int64_t, FoldHash, FoldEqual> texts;
  int64_t booleans[2] = {-1, -1};  // FALSE, TRUE
};

MatchCache::MatchCache() = default;
MatchCache::~MatchCache() = default;

const std::shared_ptr<const MatchCache::Line>* MatchCache::lineOf(IDSHEET sheet,
                                                                  const Area& line) const {
  for (const auto& l : lines_) {
    if (l->sheet == sheet && l->area == line) return &l;
  }
  return nullptr;
}

std::optional<int64_t> MatchCache::find(const CellSource& cells, IDSHEET sheet, const Area& line,
                                        const Value& lookup) {
  auto answer = [&lookup](const Line& l) -> int64_t {
    if (const double* x = std::get_if<double>(&lookup.v)) {
      auto it = l.numbers.find(NumberKey(*x));
      return it == l.numbers.end() ? -1 : it->second;
    }
    if (const Text* t = std::get_if<Text>(&lookup.v)) {
      auto it = l.texts.find(std::u16string_view(*t));
      return it == l.texts.end() ? -1 : it->second;
    }
    if (const bool* b = std::get_if<bool>(&lookup.v)) return l.booleans[*b ? 1 : 0];
    return -1;
  };
  const Key key{sheet, line};
  const uint64_t generation = generation_.now();
  if (std::shared_ptr<const Line> recent = Recent::find(this, generation, key))
    return answer(*recent);
  {
    // Lookups in an index that is there share the lock: calculation threads all asking
    // one table wait for nobody.
    std::shared_lock<std::shared_mutex> reading(lock_);
    if (const std::shared_ptr<const Line>* l = lineOf(sheet, line)) {
      Recent::remember(this, generation, key, *l);
      return answer(**l);
    }
  }
  std::unique_lock<std::shared_mutex> guard(lock_);
  // Another thread may have built it meanwhile.
  const std::shared_ptr<const Line>* known = lineOf(sheet, line);
  const Line* found = known != nullptr ? known->get() : nullptr;
  if (found == nullptr) {
    const size_t span = static_cast<size_t>(line.rows() * line.columns());
    if (span > kMaxCells) return std::nullopt;
    while (!lines_.empty() && (lines_.size() >= kMaxLines || cells_ + span > kMaxCells)) {
      cells_ -= lines_.front()->cells;
      lines_.pop_front();
      generation_.advance();
    }
    auto l = std::make_shared<Line>();
    l->sheet = sheet;
    l->area = line;
    l->cells = span;
    size_t numbers = 0, texts = 0;
    cells.walkLine(sheet, line, [&](int64_t, const Value& v) {
      numbers += v.is<double>() ? 1 : 0;
      texts += v.is<Text>() ? 1 : 0;
      return true;
    });
    l->numbers.reserve(numbers);
    l->texts.reserve(texts);
    cells.walkLine(sheet, line, [&](int64_t offset, const Value& v) {
      if (const double* x = std::get_if<double>(&v.v)) {
        l->numbers.emplace(NumberKey(*x), offset);  // an existing key keeps the first
      } else if (const Text* t = std::get_if<Text>(&v.v)) {
        l->texts.emplace(*t, offset);
      } else if (const bool* b = std::get_if<bool>(&v.v)) {
        if (l->booleans[*b ? 1 : 0] < 0) l->booleans[*b ? 1 : 0] = offset;
      }
      return true;
    });
    found = l.get();
    cells_ += span;
    Recent::remember(this, generation_.now(), key, l);
    lines_.push_back(std::move(l));
    covered_.cover(line);
    count_.store(lines_.size(), std::memory_order_relaxed);
    builds_.fetch_add(1, std::memory_order_relaxed);
  }
  return answer(*found);
}

template <class Drop>
void MatchCache::dropIf(IDSHEET sheet, Drop drop) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  std::unique_lock<std::shared_mutex> guard(lock_);
  for (auto it = lines_.begin(); it != lines_.end();) {
    if ((*it)->sheet == sheet && drop((*it)->area)) {
      cells_ -= (*it)->cells;
      it = lines_.erase(it);
      generation_.advance();
    } else {
      ++it;
    }
  }
  count_.store(lines_.size(), std::memory_order_relaxed);
  if (lines_.empty()) covered_.forget();
}

void MatchCache::cellChanged(IDSHEET sheet, int32_t row, int32_t column) {
  // Outside every column an index has covered since the cache was last empty: no lock.
  // (Many calculation threads set formula results beside a lookup table.)
  if (!covered_.mayCover(column)) return;
  dropIf(sheet, [&](const Area& a) {
    return row >= a.rwFirst && row <= a.rwLast && column >= a.colFirst && column <= a.colLast;
  });
}

void MatchCache::columnReshaped(IDSHEET sheet, int32_t column) {
  dropIf(sheet, [&](const Area& a) { return column >= a.colFirst && column <= a.colLast; });
}

void MatchCache::clear() {
  std::unique_lock<std::shared_mutex> guard(lock_);
  lines_.clear();
  generation_.advance();
  cells_ = 0;
  count_.store(0, std::memory_order_relaxed);
  covered_.forget();
}

size_t MatchCache::lines() const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return lines_.size();
}

}  // namespace xllhost
