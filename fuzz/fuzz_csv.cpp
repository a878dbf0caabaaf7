// fuzz_csv: any bytes as a CSV sheet. Reading either succeeds or throws
// WorkbookError; what it read, written out as CSV, reads back as the same cells.
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "output.h"
#include "workbook.h"

using namespace xllhost;

namespace {

std::size_t countCells(const Workbook& wb, IDSHEET sheet) {
  std::size_t n = 0;
  if (std::optional<Area> used = wb.usedRange(sheet)) {
    wb.forEachCell(sheet, *used, [&](int32_t, int32_t, const Value&) { ++n; });
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view csv(reinterpret_cast<const char*>(data), size);
  Workbook wb;
  IDSHEET sheet = 0;
  try {
    sheet = addCsvSheet(wb, "S", csv, "fuzz.csv");
  } catch (const WorkbookError&) {
    return 0;
  }
  std::ostringstream out;
  writeCsv(out, wb, sheet);
  Workbook back;
  IDSHEET again = addCsvSheet(back, "S", out.str(), "again.csv");  // must not throw
  // Formula cells are not computed here, so they are written as blanks: compare the rest.
  std::size_t constants = 0;
  if (std::optional<Area> used = wb.usedRange(sheet)) {
    wb.forEachCell(sheet, *used, [&](int32_t row, int32_t column, const Value& v) {
      ++constants;
      if (!(back.cell(again, row, column) == v)) std::abort();
    });
  }
  if (countCells(back, again) != constants) std::abort();
  return 0;
}
