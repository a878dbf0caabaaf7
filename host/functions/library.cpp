// library.cpp: the table of every function, looked up by name and by number, and the
// dispatcher that shapes arguments from a row's letters.
#include "library.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "coerce.h"

namespace xllhost::fn {

namespace {

struct Index {
  std::vector<FunctionInfo> all;
  std::unordered_map<std::string, const FunctionInfo*> byName;  // upper case
  std::unordered_map<int, const FunctionInfo*> byNumber;
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

const Index& index() {
  static const Index built = [] {
    Index ix;
    for (auto table : {LogicalFunctions(), MathFunctions(), StatisticalFunctions(),
                       TextFunctions(), LookupFunctions(), DateTimeFunctions(),
                       InformationFunctions(), FinancialFunctions(), EngineeringFunctions()}) {
      ix.all.insert(ix.all.end(), table.begin(), table.end());
    }
    for (const FunctionInfo& f : ix.all) {
      ix.byName.emplace(upper(f.name), &f);
      if (f.number != kNoFunctionNumber) ix.byNumber.emplace(f.number, &f);
    }
    return ix;
  }();
  return built;
}

char letterFor(const FunctionInfo& f, std::size_t i) {
  if (f.params.empty()) return 'V';
  return i < f.params.size() ? f.params[i] : f.params.back();
}

// The arguments as the body sees them: 'V' ones replaced by scalars, the others
// passed through (an 'L' one still evaluated on demand). A 'V' argument that already is
// a scalar is passed through as well, not copied. The first few replacements are kept
// in place: most calls have a few arguments, and a call makes no heap block for them.
class ShapedArgs : public Args {
 public:
  explicit ShapedArgs(Args& inner) : inner_(inner) {
    if (inner.size() > kInline) spilled_.resize(inner.size() - kInline);
  }
  std::size_t size() const override { return inner_.size(); }
  const Value& operator[](std::size_t i) override { return replaced(i) ? slot(i) : inner_[i]; }
  bool replaced(std::size_t i) const {
    return i < kInline ? inline_[i].has_value() : spilled_[i - kInline].has_value();
  }
  void set(std::size_t i, Value v) {
    if (i < kInline) {
      inline_[i] = std::move(v);
    } else {
      spilled_[i - kInline] = std::move(v);
    }
  }

 private:
  static constexpr std::size_t kInline = 4;
  Value& slot(std::size_t i) { return i < kInline ? *inline_[i] : *spilled_[i - kInline]; }
  Args& inner_;
  std::optional<Value> inline_[kInline];  // empty until replaced: nothing to destroy
  std::vector<std::optional<Value>> spilled_;
};

// A single-cell reference's value, an array of one element's element; otherwise the
// value itself.
Value single(const Value& v, const Env& env) {
  if (const Reference* r = std::get_if<Reference>(&v.v)) {
    if (r->areas.size() == 1 && r->areas.front().rows() == 1 && r->areas.front().columns() == 1) {
      if (!env.cells().hasSheet(r->sheet)) return ErrorValue{xlerrRef};
      const Area& a = r->areas.front();
      return env.cells().cell(r->sheet, a.rwFirst, a.colFirst);
    }
    return v;
  }
  if (const Array* a = std::get_if<Array>(&v.v)) {
    if (a->cells.size() == 1) return a->cells.front();
  }
  return v;
}

// The top-left value of anything (a 'V' argument of a NoLifting function).
Value topLeft(const Value& v, const Env& env) {
  if (const Reference* r = std::get_if<Reference>(&v.v)) {
    if (r->areas.size() != 1) return ErrorValue{xlerrValue};
    if (!env.cells().hasSheet(r->sheet)) return ErrorValue{xlerrRef};
    const Area& a = r->areas.front();
    return env.cells().cell(r->sheet, a.rwFirst, a.colFirst);
  }
  if (const Array* a = std::get_if<Array>(&v.v)) {
    return a->cells.empty() ? Value(ErrorValue{xlerrValue}) : a->cells.front();
  }
  return v;
}

// One lifted argument: its value (an Array or a one-area Reference) and its shape.
struct Lifted {
  std::size_t arg = 0;
  Value value;
  int64_t rows = 1;
  int64_t columns = 1;
  Lifted(std::size_t i, Value v) : arg(i), value(std::move(v)) {
    if (const Array* a = std::get_if<Array>(&value.v)) {
      rows = a->rows;
      columns = a->columns;
    } else {
      const Area& area = value.as<Reference>().areas.front();
      rows = area.rows();
      columns = area.columns();
    }
  }
  Value element(const Env& env, int64_t r, int64_t c) const {
    const int64_t rr = rows == 1 ? 0 : r;
    const int64_t cc = columns == 1 ? 0 : c;
    if (rr >= rows || cc >= columns) return ErrorValue{xlerrNA};
    if (const Array* a = std::get_if<Array>(&value.v)) {
      return a->cells[static_cast<std::size_t>(rr * columns + cc)];
    }
    const Reference& ref = value.as<Reference>();
    const Area& a = ref.areas.front();
    return env.cells().cell(ref.sheet, static_cast<int32_t>(a.rwFirst + rr),
                            static_cast<int32_t>(a.colFirst + cc));
  }
};

Value scalarResult(Value v, const Env& env) {
  if (v.is<Array>() || v.is<Reference>()) return topLeft(v, env);
  return v;
}

}  // namespace

std::span<const FunctionInfo> AllFunctions() { return index().all; }

const FunctionInfo* FindFunction(std::string_view name) {
  for (std::string_view prefix : {"_xlfn.", "_xlws.", "_XLFN.", "_XLWS."}) {
    if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  }
  const Index& ix = index();
  auto it = ix.byName.find(upper(name));
  return it == ix.byName.end() ? nullptr : it->second;
}

const FunctionInfo* FindFunction(int number) {
  const Index& ix = index();
  auto it = ix.byNumber.find(number);
  return it == ix.byNumber.end() ? nullptr : it->second;
}

Value Invoke(const FunctionInfo& f, Env& env, Args& args) {
  const std::size_t n = args.size();
  ShapedArgs shaped(args);
  std::vector<Lifted> lifted;
  const bool lifting = (f.flags & NoLifting) == 0;
  // An 'L' argument joins the lifting only when some 'V' argument lifts (IF over an
  // array of conditions picks element by element); otherwise it stays lazy.
  for (std::size_t i = 0; i < n; ++i) {
    if (letterFor(f, i) != 'V') continue;
    const Value& given = args[i];
    if (!given.is<Reference>() && !given.is<Array>()) continue;  // a scalar as it is
    Value v = lifting ? single(given, env) : topLeft(given, env);
    if (v.is<Array>()) {
      lifted.emplace_back(i, std::move(v));
      continue;
    }
    if (const Reference* r = std::get_if<Reference>(&v.v)) {
      if (r->areas.size() != 1) {
        shaped.set(i, ErrorValue{xlerrValue});
      } else if (!env.cells().hasSheet(r->sheet)) {
        shaped.set(i, ErrorValue{xlerrRef});
      } else {
        lifted.emplace_back(i, std::move(v));
      }
      continue;
    }
    shaped.set(i, std::move(v));
  }
  if (!lifted.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (letterFor(f, i) != 'L' || shaped.replaced(i)) continue;
      Value v = single(args[i], env);
      const Reference* r = std::get_if<Reference>(&v.v);
      if (v.is<Array>() ||
          (r != nullptr && r->areas.size() == 1 && env.cells().hasSheet(r->sheet))) {
        lifted.emplace_back(i, std::move(v));
      } else {
        shaped.set(i, std::move(v));
      }
    }
  }

  auto firstError = [&]() -> const ErrorValue* {
    if ((f.flags & KeepsErrors) != 0) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      if (letterFor(f, i) != 'V') continue;
      if (const ErrorValue* e = std::get_if<ErrorValue>(&shaped[i].v)) return e;
    }
    return nullptr;
  };

  if (lifted.empty()) {
    if (const ErrorValue* e = firstError()) return *e;
    return f.body(env, shaped);
  }

  int64_t rows = 1;
  int64_t columns = 1;
  for (const Lifted& l : lifted) {
    rows = std::max(rows, l.rows);
    columns = std::max(columns, l.columns);
  }
  if (rows * columns > (int64_t{1} << 22)) return ErrorValue{xlerrValue};
  Array out;
  out.rows = static_cast<int32_t>(rows);
  out.columns = static_cast<int32_t>(columns);
  out.cells.reserve(static_cast<std::size_t>(rows * columns));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < columns; ++c) {
      for (const Lifted& l : lifted) shaped.set(l.arg, l.element(env, r, c));
      if (const ErrorValue* e = firstError()) {
        out.cells.emplace_back(*e);
        continue;
      }
      out.cells.push_back(scalarResult(f.body(env, shaped), env));
    }
  }
  return out;
}

}  // namespace xllhost::fn
