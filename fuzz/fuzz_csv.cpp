// fuzz_csv: any bytes as a CSV sheet. Reading either succeeds or throws
// WorkbookError, the same read in parts side by side as in one pass; what it read,
// written out as CSV, reads back as the same cells.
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

// Read in parts side by side (every few bytes a part), the text must give what one
// pass gives: the same error, or the same cells and formulas in the same order.
void sameInParts(std::string_view csv, const Workbook* onePass, IDSHEET sheet,
                 const std::string& error) {
  Workbook wb;
  IDSHEET inParts = 0;
  try {
    // One after the other on this thread: the same joins, without four threads' start-up
    // for every input.
    inParts = addCsvSheet(wb, "S", csv, "fuzz.csv", CsvReading{4, 1, nullptr, false});
  } catch (const WorkbookError& e) {
    if (onePass != nullptr || e.what() != error) std::abort();
    return;
  }
  if (onePass == nullptr || wb.usedRange(inParts) != onePass->usedRange(sheet) ||
      wb.formulaSlots() != onePass->formulaSlots())
    std::abort();
  if (std::optional<Area> used = wb.usedRange(inParts)) {
    wb.forEachCell(inParts, *used, [&](int32_t row, int32_t column, const Value& v) {
      if (!(onePass->cell(sheet, row, column) == v)) std::abort();
    });
  }
  if (countCells(wb, inParts) != countCells(*onePass, sheet)) std::abort();
  for (Workbook::FormulaId id = 0; id < wb.formulaSlots(); ++id) {
    if (wb.formula(id)->cell.row != onePass->formula(id)->cell.row ||
        wb.formula(id)->cell.column != onePass->formula(id)->cell.column ||
        wb.formula(id)->text.view() != onePass->formula(id)->text.view())
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view csv(reinterpret_cast<const char*>(data), size);
  Workbook wb;
  IDSHEET sheet = 0;
  try {
    sheet = addCsvSheet(wb, "S", csv, "fuzz.csv");
  } catch (const WorkbookError& e) {
    sameInParts(csv, nullptr, 0, e.what());
    return 0;
  }
  sameInParts(csv, &wb, sheet, "");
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
