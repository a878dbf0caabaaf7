// excel_standin.h: a light stand-in for the spreadsheet inside the benchmark
// program, so that the worksheet functions that call back can be timed with as
// little of the other side's cost as possible.
//
// The program exports both host callbacks, as the unit tests' recorder does
// ("MdCallBack12" for the add-in's bridge, "XlHostCallback4" for the XLCall32
// stand-in's Excel4), and answers them without logging and without allocating:
//   xlCoerce (to text) of a one-cell reference on kSheet: the cell's prepared
//     text (PrepareTexts), the empty text for a cell without one;
//   xlFree: nothing to do, for nothing is ever handed out;
//   xlfMatch, exact, of a number in one column of the prepared table: the
//     1-based position of its first match, or #N/A;
//   xlfIndex of the table, a position and a column: that cell's number.
// Anything else answers xlretInvXlfn.
//
// Ownership: the prepared texts and the table are the stand-in's; the records
// it fills point into them, so they must not change while a function runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xlapi.h"

namespace standin {

constexpr IDSHEET kSheet = 0x5EE7;

// The texts of column 0, from row 0 on; later rows and other columns are empty.
void PrepareTexts(const std::vector<std::u16string>& texts);

// A table of numbers on kSheet from cell (0, 0): cells[row * columns + column].
void PrepareTable(int32_t rows, int32_t columns, std::vector<double> cells);

// The callbacks themselves, for calling them directly.
int Answer12(int xlfn, int count, XLOPER12** opers, XLOPER12* result) noexcept;
int Answer4(int xlfn, int count, XLOPER** opers, XLOPER* result) noexcept;

// A plain reference to one rectangle of kSheet, its table in `table`.
XLOPER Reference4(XLMREF& table, int32_t first_row, int32_t last_row, int32_t first_column,
                  int32_t last_column);

}  // namespace standin
