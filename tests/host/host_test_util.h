// host_test_util.h: small fixtures for the host's tests: a workbook of cells
// given in place, and value shorthands.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "value.h"

namespace hosttest {

using xllhost::Area;
using xllhost::Array;
using xllhost::ErrorValue;
using xllhost::Missing;
using xllhost::Nil;
using xllhost::Reference;
using xllhost::Text;
using xllhost::Value;

// Sheets 1 (active) and 2, and whatever cells a test puts there.
class TestCells final : public xllhost::CellSource {
 public:
  TestCells() : sheets_{1, 2} {}
  explicit TestCells(std::set<IDSHEET> sheets) : sheets_(std::move(sheets)) {}
  IDSHEET activeSheet() const override { return 1; }
  bool hasSheet(IDSHEET sheet) const override { return sheets_.count(sheet) != 0; }
  Value cell(IDSHEET sheet, int32_t row, int32_t column) const override {
    auto it = cells_.find({sheet, row, column});
    return it == cells_.end() ? Value(Nil{}) : it->second;
  }
  // Rows of values from (row, column) on sheet 1.
  TestCells& put(int32_t row, int32_t column, const std::vector<std::vector<Value>>& rows,
                 IDSHEET sheet = 1) {
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < rows[r].size(); ++c) {
        if (!rows[r][c].is<Nil>()) {
          cells_[{sheet, row + static_cast<int32_t>(r), column + static_cast<int32_t>(c)}] =
              rows[r][c];
        }
      }
    }
    return *this;
  }

 private:
  std::set<IDSHEET> sheets_;
  std::map<std::tuple<IDSHEET, int32_t, int32_t>, Value> cells_;
};

inline Value T(const char16_t* s) { return Value(Text(s)); }
inline Value E(int32_t code) { return Value(ErrorValue{code}); }
inline Value N(double x) { return Value(x); }
inline Value B(bool b) { return Value(b); }
inline Value Ref(IDSHEET sheet, int32_t r0, int32_t r1, int32_t c0, int32_t c1) {
  return Reference{sheet, {Area{r0, r1, c0, c1}}};
}
inline Value Arr(int32_t rows, int32_t columns, std::vector<Value> cells) {
  Array a;
  a.rows = rows;
  a.columns = columns;
  a.cells = std::move(cells);
  return a;
}

// Display text for failure messages.
std::string Show(const Value& v);

// The folder of the running test program: the built add-ins lie beside it.
std::filesystem::path ProgramDirectory();

}  // namespace hosttest
