// criteria.cpp: parsing and matching the *IF criteria.
#include "criteria.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "values.h"

#include "coerce.h"
#include "criteria_cache.h"
#include "lookup.h"
#include "names.h"

namespace xllhost::fn {

Criterion::Criterion(const Value& c, const Env& env) : env_(env) {
  if (const double* x = std::get_if<double>(&c.v)) {
    kind_ = Kind::Number;
    number_ = *x;
    return;
  }
  if (const bool* b = std::get_if<bool>(&c.v)) {
    kind_ = Kind::Bool;
    bool_ = *b;
    return;
  }
  if (const ErrorValue* e = std::get_if<ErrorValue>(&c.v)) {
    kind_ = Kind::Error;
    error_ = e->code;
    return;
  }
  const Text* t = std::get_if<Text>(&c.v);
  if (t == nullptr) return;  // empty: the empty cells
  std::u16string_view s = *t;
  if (s.starts_with(u"<=")) {
    op_ = Op::Le;
    s.remove_prefix(2);
  } else if (s.starts_with(u">=")) {
    op_ = Op::Ge;
    s.remove_prefix(2);
  } else if (s.starts_with(u"<>")) {
    op_ = Op::Ne;
    s.remove_prefix(2);
  } else if (s.starts_with(u"<")) {
    op_ = Op::Lt;
    s.remove_prefix(1);
  } else if (s.starts_with(u">")) {
    op_ = Op::Gt;
    s.remove_prefix(1);
  } else if (s.starts_with(u"=")) {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    kind_ = Kind::Empty;
    return;
  }
  if (auto x = TextToNumber(s, env)) {
    kind_ = Kind::Number;
    number_ = *x;
    return;
  }
  if (EqualsIgnoreCase(s, u"TRUE") || EqualsIgnoreCase(s, u"FALSE")) {
    kind_ = Kind::Bool;
    bool_ = EqualsIgnoreCase(s, u"TRUE");
    return;
  }
  if (s.front() == u'#') {
    for (int32_t code :
         {xlerrNull, xlerrDiv0, xlerrValue, xlerrRef, xlerrName, xlerrNum, xlerrNA}) {
      const std::string name = ErrorName(code);
      if (EqualsIgnoreCase(s, std::u16string(name.begin(), name.end()))) {
        kind_ = Kind::Error;
        error_ = code;
        return;
      }
    }
  }
  kind_ = Kind::Text;
  text_ = Text(s);
  wild_ = (op_ == Op::Eq || op_ == Op::Ne) && text_.find_first_of(u"?*~") != Text::npos;
}

bool Criterion::equalsValue(const Value& cell) const {
  const bool empty = cell.is<Nil>() || cell.is<Missing>();
  switch (kind_) {
    case Kind::Empty:
      return empty || (cell.is<Text>() && cell.as<Text>().empty());
    case Kind::Number:
      if (const double* x = std::get_if<double>(&cell.v)) return *x == number_;
      if (const Text* t = std::get_if<Text>(&cell.v)) {
        auto x = TextToNumber(*t, env_);
        return x && *x == number_;
      }
      return false;
    case Kind::Bool:
      return cell.is<bool>() && cell.as<bool>() == bool_;
    case Kind::Error:
      return cell.is<ErrorValue>() && cell.as<ErrorValue>().code == error_;
    case Kind::Text:
      if (const Text* t = std::get_if<Text>(&cell.v)) {
        return wild_ ? WildcardMatch(text_, *t) : EqualsIgnoreCase(*t, text_);
      }
      return false;
  }
  return false;
}

bool Criterion::matches(const Value& cell) const {
  if (op_ == Op::Eq) return equalsValue(cell);
  if (op_ == Op::Ne) return !equalsValue(cell);
  int c = 0;
  if (kind_ == Kind::Number) {
    const double* x = std::get_if<double>(&cell.v);
    if (x == nullptr) return false;
    c = *x < number_ ? -1 : (*x > number_ ? 1 : 0);
  } else if (kind_ == Kind::Text || kind_ == Kind::Empty) {
    const Text* t = std::get_if<Text>(&cell.v);
    if (t == nullptr) return false;
    c = CompareIgnoreCase(*t, text_);
  } else if (kind_ == Kind::Bool) {
    const bool* b = std::get_if<bool>(&cell.v);
    if (b == nullptr) return false;
    c = static_cast<int>(*b) - static_cast<int>(bool_);
  } else {
    return false;
  }
  switch (op_) {
    case Op::Lt:
      return c < 0;
    case Op::Le:
      return c <= 0;
    case Op::Gt:
      return c > 0;
    case Op::Ge:
      return c >= 0;
    default:
      return false;
  }
}

namespace {

// [first, last) of the entries of a sorted vector whose key stands in relation `op` to
// the criterion's; cmp(entry) is <0, 0, >0 as the entry's key is below, equal to, above.
template <class Entry, class Cmp>
std::pair<std::size_t, std::size_t> Span(const std::vector<Entry>& v, uint8_t op, Cmp cmp) {
  auto below = [&](const Entry& e, int) { return cmp(e) < 0; };
  auto notAbove = [&](int, const Entry& e) { return cmp(e) > 0; };
  const std::size_t lo =
      static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), 0, below) - v.begin());
  const std::size_t hi =
      static_cast<std::size_t>(std::upper_bound(v.begin(), v.end(), 0, notAbove) - v.begin());
  switch (op) {
    case 0:  // =
      return {lo, hi};
    case 2:  // <
      return {0, lo};
    case 3:  // <=
      return {0, hi};
    case 4:  // >
      return {hi, v.size()};
    case 5:  // >=
      return {lo, v.size()};
    default:
      return {0, 0};
  }
}

}  // namespace

int64_t Criterion::matchingIn(const CriteriaIndex& index, Op how, std::vector<int64_t>* out) const {
  static_assert(static_cast<int>(Op::Eq) == 0 && static_cast<int>(Op::Lt) == 2 &&
                static_cast<int>(Op::Le) == 3 && static_cast<int>(Op::Gt) == 4 &&
                static_cast<int>(Op::Ge) == 5);
  const auto op = static_cast<uint8_t>(how);
  int64_t n = 0;
  auto take = [&](const auto& v, std::pair<std::size_t, std::size_t> span) {
    if (span.second <= span.first) return;
    n += static_cast<int64_t>(span.second - span.first);
    if (out == nullptr) return;
    for (std::size_t i = span.first; i < span.second; ++i) out->push_back(v[i].position);
  };
  auto byNumber = [&](const CriteriaIndex::Number& e) {
    return e.value < number_ ? -1 : (e.value > number_ ? 1 : 0);
  };
  switch (kind_) {
    case Kind::Number:
      take(index.numbers, Span(index.numbers, op, byNumber));
      // A text that reads as the number equals it; the comparisons take numbers only.
      if (how == Op::Eq) take(index.numericTexts, Span(index.numericTexts, op, byNumber));
      break;
    case Kind::Empty:  // Eq: the texts of no characters (the empty cells are the caller's)
    case Kind::Text:
      if (wild_) {  // Eq only
        for (const CriteriaIndex::TextEntry& e : index.texts) {
          if (WildcardMatch(text_, index.text(e))) {
            ++n;
            if (out != nullptr) out->push_back(e.position);
          }
        }
      } else {
        take(index.texts, Span(index.texts, op, [&](const CriteriaIndex::TextEntry& e) {
               return CompareIgnoreCase(index.text(e), text_);
             }));
      }
      break;
    case Kind::Bool:
      for (int b = 0; b < 2; ++b) {
        const int c = b - static_cast<int>(bool_);
        const bool holds = how == Op::Eq   ? c == 0
                           : how == Op::Lt ? c < 0
                           : how == Op::Le ? c <= 0
                           : how == Op::Gt ? c > 0
                                           : c >= 0;
        if (!holds) continue;
        n += static_cast<int64_t>(index.booleans[b].size());
        if (out != nullptr)
          out->insert(out->end(), index.booleans[b].begin(), index.booleans[b].end());
      }
      break;
    case Kind::Error:
      if (how == Op::Eq) {
        take(index.errors, Span(index.errors, op, [&](const CriteriaIndex::Error& e) {
               return e.code < error_ ? -1 : (e.code > error_ ? 1 : 0);
             }));
      }
      break;
  }
  return n;
}

double Criterion::countIn(const CriteriaIndex& index) const {
  if (op_ != Op::Eq && op_ != Op::Ne) return static_cast<double>(matchingIn(index, op_, nullptr));
  int64_t equal = matchingIn(index, Op::Eq, nullptr);
  if (kind_ == Kind::Empty) equal += index.positions - index.nonEmpty;
  return static_cast<double>(op_ == Op::Eq ? equal : index.positions - equal);
}

bool Criterion::positionsIn(const CriteriaIndex& index, std::vector<int64_t>& out) const {
  out.clear();
  // "<>" (every cell that is not empty) would take every kind of cell: left to the scan.
  if (op_ == Op::Ne) return false;
  matchingIn(index, op_, &out);
  std::sort(out.begin(), out.end());
  return true;
}

}  // namespace xllhost::fn

// ---- the functions over criteria ------------------------------------------------------

namespace xllhost::fn {

namespace {

// A range of a condition: a rectangular view (a reference's first area, an array).
struct Condition {
  const Value* range;
  Criterion criterion;
};

// Below this many cells a range is scanned: an index of it would save little.
constexpr int64_t kMinIndexedCells = 32;

std::shared_ptr<const CriteriaIndex> BuildIndex(const Env& env, IDSHEET sheet, const Area& area) {
  auto index = std::make_shared<CriteriaIndex>();
  CriteriaIndex& ix = *index;
  ix.positions = area.rows() * area.columns();
  ix.date1904 = env.date1904();
  const int64_t columns = area.columns();
  bool fits = true;
  env.cells().forEachCell(sheet, area, [&](int32_t row, int32_t column, const Value& v) {
    if (!fits) return;
    const int64_t at = int64_t{row - area.rwFirst} * columns + (column - area.colFirst);
    ++ix.nonEmpty;
    if (const double* x = std::get_if<double>(&v.v)) {
      if (std::isnan(*x)) fits = false;  // no order to keep it in: scanned
      ix.numbers.push_back({*x, at});
    } else if (const Text* t = std::get_if<Text>(&v.v)) {
      ix.texts.push_back({ix.units.size(), static_cast<uint32_t>(t->size()), at});
      ix.units.append(*t);
      if (auto y = TextToNumber(*t, env)) ix.numericTexts.push_back({*y, at});
    } else if (const bool* b = std::get_if<bool>(&v.v)) {
      ix.booleans[*b ? 1 : 0].push_back(at);
    } else if (const ErrorValue* e = std::get_if<ErrorValue>(&v.v)) {
      ix.errors.push_back({e->code, at});
    }
    if (ix.entries() > CriteriaCache::kMaxEntries) fits = false;
  });
  if (!fits) return nullptr;
  auto byNumber = [](const CriteriaIndex::Number& a, const CriteriaIndex::Number& b) {
    return a.value < b.value || (a.value == b.value && a.position < b.position);
  };
  std::sort(ix.numbers.begin(), ix.numbers.end(), byNumber);
  std::sort(ix.numericTexts.begin(), ix.numericTexts.end(), byNumber);
  std::sort(ix.texts.begin(), ix.texts.end(),
            [&](const CriteriaIndex::TextEntry& a, const CriteriaIndex::TextEntry& b) {
              const int c = CompareIgnoreCase(ix.text(a), ix.text(b));
              return c < 0 || (c == 0 && a.position < b.position);
            });
  for (auto& positions : ix.booleans) std::sort(positions.begin(), positions.end());
  std::sort(ix.errors.begin(), ix.errors.end(),
            [](const CriteriaIndex::Error& a, const CriteriaIndex::Error& b) {
              return a.code < b.code || (a.code == b.code && a.position < b.position);
            });
  return index;
}

// The index of a reference's first area, when its source keeps such indexes and the
// area is large enough; null: scan it.
std::shared_ptr<const CriteriaIndex> IndexOf(const Env& env, const Reference& ref) {
  CriteriaCache* cache = env.cells().criteriaCache();
  if (cache == nullptr || ref.areas.empty()) return nullptr;
  const Area area = ref.areas.front();
  if (area.rows() * area.columns() < kMinIndexedCells) return nullptr;
  return cache->find(ref.sheet, area, env.date1904(),
                     [&] { return BuildIndex(env, ref.sheet, area); });
}

// visit(row, column) for every position of the ranges' shape where every condition
// holds. When the first condition cannot hold on an empty cell and its range is a
// reference, only its non-empty cells are looked at (a whole column costs its cells).
template <class Visit>
int32_t ForEachMatch(Env& env, const std::vector<Condition>& conditions, Visit visit) {
  std::vector<Grid> grids;
  grids.reserve(conditions.size());
  for (const Condition& c : conditions) {
    grids.emplace_back(env, *c.range);
    if (grids.back().error() != 0) return grids.back().error();
    if (grids.back().rows() != grids.front().rows() ||
        grids.back().columns() != grids.front().columns()) {
      return xlerrValue;
    }
  }
  auto rest = [&](int64_t r, int64_t c) {
    for (std::size_t i = 1; i < conditions.size(); ++i) {
      if (!conditions[i].criterion.matches(grids[i].at(r, c))) return false;
    }
    return true;
  };
  const Grid& first = grids.front();
  if (first.isReference() && !conditions.front().criterion.matchesEmpty()) {
    const Reference& ref = *first.reference();
    const Area& area = ref.areas.front();
    if (auto index = IndexOf(env, ref)) {
      std::vector<int64_t> positions;
      if (conditions.front().criterion.positionsIn(*index, positions)) {
        const int64_t columns = area.columns();
        for (const int64_t p : positions) {
          if (rest(p / columns, p % columns)) visit(p / columns, p % columns);
        }
        return 0;
      }
    }
    std::vector<std::pair<int64_t, int64_t>> hits;
    env.cells().forEachCell(ref.sheet, area, [&](int32_t row, int32_t col, const Value& v) {
      if (conditions.front().criterion.matches(v))
        hits.emplace_back(row - area.rwFirst, col - area.colFirst);
    });
    std::sort(hits.begin(), hits.end());
    for (auto [r, c] : hits) {
      if (rest(r, c)) visit(r, c);
    }
    return 0;
  }
  for (int64_t r = 0; r < first.rows(); ++r) {
    for (int64_t c = 0; c < first.columns(); ++c) {
      if (conditions.front().criterion.matches(first.at(r, c)) && rest(r, c)) visit(r, c);
    }
  }
  return 0;
}

// The value at (row, column) of a range of values (SUM's or AVERAGE's), which may
// reach beyond the range given, from its top-left (SUMIF's rule).
Value ValueAt(const Env& env, const Value& range, int64_t r, int64_t c) {
  if (const Reference* ref = std::get_if<Reference>(&range.v)) {
    const Area& a = ref->areas.front();
    const int64_t row = a.rwFirst + r, col = a.colFirst + c;
    if (row >= 1048576 || col >= 16384) return Value();
    return env.cells().cell(ref->sheet, static_cast<int32_t>(row), static_cast<int32_t>(col));
  }
  Grid g(env, range);
  if (r >= g.rows() || c >= g.columns()) return Value();
  return g.at(r, c);
}

// The criteria pairs of an *IFS call from argument `from` on.
bool Conditions(Env& env, Args& args, std::size_t from, std::vector<Condition>* out,
                int32_t* error) {
  if ((args.size() - from) % 2 != 0 || args.size() <= from) {
    *error = xlerrValue;
    return false;
  }
  for (std::size_t i = from; i + 1 < args.size(); i += 2) {
    Value c = Scalar(env, args[i + 1]);
    out->push_back({&args[i], Criterion(c, env)});
  }
  return true;
}

struct Tally {
  double sum = 0;
  double count = 0;
  double max = -std::numeric_limits<double>::infinity();
  double min = std::numeric_limits<double>::infinity();
  int32_t error = 0;
  void add(const Value& v) {
    if (error != 0) return;
    if (const ErrorValue* e = std::get_if<ErrorValue>(&v.v)) {
      error = e->code;
      return;
    }
    if (const double* x = std::get_if<double>(&v.v)) {
      sum += *x;
      ++count;
      max = std::max(max, *x);
      min = std::min(min, *x);
    }
  }
};

enum class What { Sum, Average, Max, Min };

Value Result(const Tally& t, What what) {
  if (t.error != 0) return Error(t.error);
  switch (what) {
    case What::Sum:
      return NumberResult(t.sum);
    case What::Average:
      return t.count == 0 ? Error(xlerrDiv0) : NumberResult(t.sum / t.count);
    case What::Max:
      return t.count == 0 ? 0.0 : t.max;
    case What::Min:
      return t.count == 0 ? 0.0 : t.min;
  }
  return 0.0;
}

// SUMIF(range, criteria, [sum_range]), AVERAGEIF likewise.
Value OneCondition(Env& env, Args& args, What what) {
  if (args[0].is<ErrorValue>()) return args[0];
  std::vector<Condition> conditions{{&args[0], Criterion(args[1], env)}};
  const Value& values = args.given(2) ? args[2] : args[0];
  if (values.is<ErrorValue>()) return values;
  Tally t;
  const int32_t e = ForEachMatch(env, conditions,
                                 [&](int64_t r, int64_t c) { t.add(ValueAt(env, values, r, c)); });
  if (e != 0) return Error(e);
  return Result(t, what);
}

// SUMIFS(sum_range, range1, criteria1, ...), AVERAGEIFS, MAXIFS, MINIFS.
Value ManyConditions(Env& env, Args& args, What what) {
  std::vector<Condition> conditions;
  int32_t error = 0;
  if (!Conditions(env, args, 1, &conditions, &error)) return Error(error);
  Grid values(env, args[0]);
  if (values.error() != 0) return Error(values.error());
  Grid shape(env, args[1]);
  if (shape.error() != 0) return Error(shape.error());
  if (values.rows() != shape.rows() || values.columns() != shape.columns())
    return Error(xlerrValue);
  Tally t;
  const int32_t e =
      ForEachMatch(env, conditions, [&](int64_t r, int64_t c) { t.add(values.at(r, c)); });
  if (e != 0) return Error(e);
  return Result(t, what);
}

}  // namespace

Value SumIf(Env& env, Args& args) { return OneCondition(env, args, What::Sum); }
Value AverageIf(Env& env, Args& args) { return OneCondition(env, args, What::Average); }
Value SumIfs(Env& env, Args& args) { return ManyConditions(env, args, What::Sum); }
Value AverageIfs(Env& env, Args& args) { return ManyConditions(env, args, What::Average); }
Value MaxIfs(Env& env, Args& args) { return ManyConditions(env, args, What::Max); }
Value MinIfs(Env& env, Args& args) { return ManyConditions(env, args, What::Min); }

Value CountIf(Env& env, Args& args) {
  if (args[0].is<ErrorValue>()) return args[0];
  std::vector<Condition> conditions{{&args[0], Criterion(args[1], env)}};
  if (const Reference* ref = std::get_if<Reference>(&args[0].v)) {
    if (!ref->areas.empty() && env.cells().hasSheet(ref->sheet)) {
      if (auto index = IndexOf(env, *ref)) return conditions.front().criterion.countIn(*index);
    }
  }
  double n = 0;
  const int32_t e = ForEachMatch(env, conditions, [&](int64_t, int64_t) { ++n; });
  if (e != 0) return Error(e);
  return n;
}

Value CountIfs(Env& env, Args& args) {
  std::vector<Condition> conditions;
  int32_t error = 0;
  if (!Conditions(env, args, 0, &conditions, &error)) return Error(error);
  double n = 0;
  const int32_t e = ForEachMatch(env, conditions, [&](int64_t, int64_t) { ++n; });
  if (e != 0) return Error(e);
  return n;
}

}  // namespace xllhost::fn
