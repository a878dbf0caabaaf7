// value.h: the host's own model of a cell value, independent of the C API's
// records. The workbook stores these, formulas compute them, and the host turns
// them into XLOPER / XLOPER12 records (and back) at the add-in boundary.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "xlapi.h"

namespace xllhost {

struct Value;

struct Nil {  // an empty cell
  bool operator==(const Nil&) const = default;
};
struct Missing {  // an omitted argument
  bool operator==(const Missing&) const = default;
};
struct ErrorValue {
  int32_t code = xlerrNA;  // one of xlerrNull .. xlerrNA
  bool operator==(const ErrorValue&) const = default;
};

// One rectangle, 0-based and inclusive, in wide (sheet) coordinates.
struct Area {
  int32_t rwFirst = 0;
  int32_t rwLast = 0;
  int32_t colFirst = 0;
  int32_t colLast = 0;
  bool operator==(const Area&) const = default;
  int64_t rows() const { return int64_t{rwLast} - rwFirst + 1; }
  int64_t columns() const { return int64_t{colLast} - colFirst + 1; }
};

// A reference to one or more areas of one sheet.
struct Reference {
  IDSHEET sheet = 0;
  std::vector<Area> areas;
  bool operator==(const Reference&) const = default;
};

// rows x columns values, row by row.
struct Array {
  int32_t rows = 0;
  int32_t columns = 0;
  std::vector<Value> cells;
  bool operator==(const Array&) const;
};

using Text = std::u16string;  // UTF-16, as wide records carry it

struct Value {
  std::variant<Nil, Missing, double, bool, Text, ErrorValue, Array, Reference> v;

  Value() = default;
  Value(Nil x) : v(x) {}
  Value(Missing x) : v(x) {}
  Value(double x) : v(x) {}
  Value(bool x) : v(x) {}
  Value(Text x) : v(std::move(x)) {}
  Value(ErrorValue x) : v(x) {}
  Value(Array x) : v(std::move(x)) {}
  Value(Reference x) : v(std::move(x)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v);
  }
  template <class T>
  T& as() {
    return std::get<T>(v);
  }
  bool operator==(const Value&) const = default;
};

inline bool Array::operator==(const Array& o) const {
  return rows == o.rows && columns == o.columns && cells == o.cells;
}

class MatchCache;
class CriteriaCache;

// visit(offset, value) -> bool: a callable seen through one pointer, so that a walk
// over cells allocates nothing to call it. The callable must outlive the call it
// is passed to.
class LineVisitor {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, LineVisitor>)
  LineVisitor(F&& f)  // NOLINT(google-explicit-constructor): passed as a lambda
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, int64_t offset, const Value& v) -> bool {
          return (*static_cast<std::remove_reference_t<F>*>(o))(offset, v);
        }) {}
  bool operator()(int64_t offset, const Value& v) const { return call_(object_, offset, v); }

 private:
  void* object_;
  bool (*call_)(void*, int64_t, const Value&);
};

// Where cell values come from: the workbook implements it; the host's
// callbacks (coercion, MATCH, INDEX) and its argument passing read through it.
class CellSource {
 public:
  virtual ~CellSource() = default;
  virtual IDSHEET activeSheet() const = 0;  // the sheet being calculated
  virtual bool hasSheet(IDSHEET sheet) const = 0;
  virtual Value cell(IDSHEET sheet, int32_t row, int32_t column) const = 0;  // Nil if empty

  // The same value without a copy where the source keeps one: the stored value itself
  // (valid until the source next changes), or else `spare`, filled with cell().
  virtual const Value& cellView(IDSHEET sheet, int32_t row, int32_t column,
                                Value& spare) const {
    spare = cell(sheet, row, column);
    return spare;
  }
  // visit(offset, value) for the non-empty cells of `line`, one row or one column, in
  // order (offset 0 is its first cell), until visit returns false. The default probes
  // every cell; the workbook walks its stored cells only.
  virtual void walkLine(IDSHEET sheet, const Area& line, LineVisitor visit) const {
    const bool down = line.columns() == 1;
    const int64_t n = down ? line.rows() : line.columns();
    Value spare;
    for (int64_t i = 0; i < n; ++i) {
      const auto r = static_cast<int32_t>(down ? line.rwFirst + i : line.rwFirst);
      const auto c = static_cast<int32_t>(down ? line.colFirst : line.colFirst + i);
      const Value& v = cellView(sheet, r, c, spare);
      if (!v.is<Nil>() && !visit(i, v)) return;
    }
  }
  // The cache of exact lookups over this source's cells (match_cache.h), or null when
  // the source cannot tell when its cells change.
  virtual MatchCache* matchCache() const { return nullptr; }
  // The cache of the ranges COUNTIF, SUMIF and their kin ask about (criteria_cache.h), or
  // null when the source cannot tell when its cells change: they then scan.
  virtual CriteriaCache* criteriaCache() const { return nullptr; }

  // visit(row, column, value) for the non-empty cells of `area` (0-based, inclusive), in
  // no promised order. The default probes every cell; the workbook overrides it so that a
  // whole column of mostly blanks costs only its non-empty cells.
  using CellVisitor = std::function<void(int32_t row, int32_t column, const Value& value)>;
  virtual void forEachCell(IDSHEET sheet, const Area& area, const CellVisitor& visit) const {
    for (int32_t r = area.rwFirst; r <= area.rwLast; ++r) {
      for (int32_t c = area.colFirst; c <= area.colLast; ++c) {
        Value v = cell(sheet, r, c);
        if (!v.is<Nil>()) visit(r, c, v);
        if (c == INT32_MAX) break;
      }
      if (r == INT32_MAX) break;
    }
  }
  // False while a formula cell inside `area` waits to be computed in a calculation
  // under way: callbacks that would read it answer xlretUncalced. Always true here.
  virtual bool calculated(IDSHEET /*sheet*/, const Area& /*area*/) const { return true; }
  // The smallest area that holds every non-empty cell of the sheet; none when the sheet
  // is empty, or when the source cannot tell (the default).
  virtual std::optional<Area> usedRange(IDSHEET /*sheet*/) const { return std::nullopt; }
};

}  // namespace xllhost
