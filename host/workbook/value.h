// value.h: the host's own model of a cell value, independent of the C API's
// records. The workbook stores these, formulas compute them, and the host turns
// them into XLOPER / XLOPER12 records (and back) at the add-in boundary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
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

// The areas of a reference: nearly always one, kept in place (every reference a formula
// reads becomes one of these, and a heap block for each would cost more than its use);
// more in one heap block, owned. 24 bytes, so that a Value stays 40.
class AreaList {
 public:
  AreaList() = default;
  AreaList(std::initializer_list<Area> areas) { assign(areas.begin(), areas.size()); }
  AreaList(const std::vector<Area>& areas) {  // NOLINT(google-explicit-constructor)
    assign(areas.data(), areas.size());
  }
  AreaList(const AreaList& o) { assign(o.begin(), o.size()); }
  AreaList(AreaList&& o) noexcept : u_(o.u_), size_(o.size_) { o.size_ = 0; }
  AreaList& operator=(const AreaList& o) {
    if (this != &o) {
      release();
      assign(o.begin(), o.size());
    }
    return *this;
  }
  AreaList& operator=(AreaList&& o) noexcept {
    if (this != &o) {
      release();
      u_ = o.u_;
      size_ = o.size_;
      o.size_ = 0;
    }
    return *this;
  }
  AreaList& operator=(const std::vector<Area>& areas) {
    release();
    assign(areas.data(), areas.size());
    return *this;
  }
  ~AreaList() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Area* begin() const { return onHeap() ? u_.heap.data : &u_.one; }
  const Area* end() const { return begin() + size_; }
  Area* begin() { return onHeap() ? u_.heap.data : &u_.one; }
  Area* end() { return begin() + size_; }
  const Area& front() const { return *begin(); }
  Area& front() { return *begin(); }
  const Area& back() const { return begin()[size_ - 1]; }
  const Area& operator[](std::size_t i) const { return begin()[i]; }
  Area& operator[](std::size_t i) { return begin()[i]; }
  void push_back(const Area& a) {
    if (size_ == 0) {
      u_.one = a;
    } else if (size_ == 1 || size_ == u_.heap.capacity) {
      const std::size_t capacity = size_ == 1 ? 4 : 2 * std::size_t{size_};
      Area* grown = new Area[capacity];
      std::copy(begin(), end(), grown);
      if (onHeap()) delete[] u_.heap.data;
      u_.heap.data = grown;
      u_.heap.capacity = static_cast<uint32_t>(capacity);
      grown[size_] = a;
    } else {
      u_.heap.data[size_] = a;
    }
    ++size_;
  }
  void resize(std::size_t n) {
    std::vector<Area> all(begin(), end());
    all.resize(n);
    *this = all;
  }
  bool operator==(const AreaList& o) const {
    return size_ == o.size_ && std::equal(begin(), end(), o.begin());
  }

 private:
  bool onHeap() const { return size_ > 1; }
  void release() {
    if (onHeap()) delete[] u_.heap.data;
    size_ = 0;
  }
  void assign(const Area* first, std::size_t n) {  // on an empty list
    if (n > 1) {
      u_.heap.data = new Area[n];
      u_.heap.capacity = static_cast<uint32_t>(n);
      std::copy(first, first + n, u_.heap.data);
    } else if (n == 1) {
      u_.one = *first;
    }
    size_ = static_cast<uint32_t>(n);
  }
  union Storage {
    Area one;  // size_ <= 1
    struct {
      Area* data;  // size_ > 1: owned
      uint32_t capacity;
    } heap;
    Storage() : one() {}
  } u_;
  uint32_t size_ = 0;
};
static_assert(sizeof(AreaList) == 24);

// A reference to one or more areas of one sheet.
struct Reference {
  IDSHEET sheet = 0;
  AreaList areas;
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
