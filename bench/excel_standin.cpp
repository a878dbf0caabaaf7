// excel_standin.cpp: see excel_standin.h.
#include "excel_standin.h"

#include <utility>

#ifdef _WIN32
#define STANDIN_EXPORT extern "C" __declspec(dllexport)
#else
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The answers are made out of line, once: the exports and the direct calls of
// the baselines then run the very same machine code, and a difference in how a
// second inlined copy of a loop happened to be laid out cannot pass for a
// difference in the add-in.
#if defined(__GNUC__)
#define STANDIN_ONE_COPY __attribute__((noinline))
#else
#define STANDIN_ONE_COPY
#endif

namespace standin {

namespace {

std::vector<std::u16string> g_counted;  // each prepared text, its count in front
XCHAR g_empty[2] = {0, 0};              // the empty text, counted

int32_t g_rows = 0;
int32_t g_columns = 0;
std::vector<double> g_cells;

STANDIN_ONE_COPY int CoerceToText(int count, XLOPER12** opers, XLOPER12* result) {
  if (count != 2 || result == nullptr) return xlretInvCount;
  const XLOPER12* cell = opers[0];
  const XLOPER12* wanted = opers[1];
  if (cell->xltype != xltypeRef || cell->val.mref.idSheet != kSheet ||
      cell->val.mref.lpmref == nullptr || wanted->xltype != xltypeInt ||
      wanted->val.w != xltypeStr) {
    return xlretFailed;  // only what the join asks is modelled
  }
  const XLREF12& area = cell->val.mref.lpmref->reftbl[0];
  const auto row = static_cast<size_t>(area.rwFirst);
  XCHAR* text = g_empty;
  if (area.colFirst == 0 && row < g_counted.size()) text = g_counted[row].data();
  result->xltype = xltypeStr;
  result->val.str = text;
  return xlretSuccess;
}

bool ReadArea(const XLOPER* reference, XLREF& area) {
  if (reference->xltype != xltypeRef || reference->val.mref.idSheet != kSheet ||
      reference->val.mref.lpmref == nullptr || reference->val.mref.lpmref->count < 1) {
    return false;
  }
  area = reference->val.mref.lpmref->reftbl[0];
  return true;
}

void SetError(XLOPER* result, int32_t code) {
  result->xltype = xltypeErr;
  result->val.err = static_cast<uint16_t>(code);
}

STANDIN_ONE_COPY int Match(int count, XLOPER** opers, XLOPER* result) {
  if (count != 3 || result == nullptr) return xlretInvCount;
  XLREF area;
  if (opers[0]->xltype != xltypeNum || !ReadArea(opers[1], area) || opers[2]->xltype != xltypeInt ||
      opers[2]->val.w != 0) {
    return xlretFailed;  // an exact MATCH of a number in a column, and nothing else
  }
  const double wanted = opers[0]->val.num;
  const int32_t column = area.colFirst;
  const int32_t last = area.rwLast < g_rows ? area.rwLast : g_rows - 1;
  if (column >= g_columns) {
    SetError(result, xlerrNA);
    return xlretSuccess;
  }
  for (int32_t row = area.rwFirst; row <= last; ++row) {
    if (g_cells[static_cast<size_t>(row) * static_cast<size_t>(g_columns) +
                static_cast<size_t>(column)] == wanted) {
      result->xltype = xltypeNum;
      result->val.num = row - area.rwFirst + 1;
      return xlretSuccess;
    }
  }
  SetError(result, xlerrNA);
  return xlretSuccess;
}

STANDIN_ONE_COPY int Index(int count, XLOPER** opers, XLOPER* result) {
  if (count != 3 || result == nullptr) return xlretInvCount;
  XLREF area;
  if (!ReadArea(opers[0], area)) return xlretFailed;
  if (opers[1]->xltype == xltypeErr) {  // MATCH's error goes on
    *result = *opers[1];
    return xlretSuccess;
  }
  if (opers[1]->xltype != xltypeNum || opers[2]->xltype != xltypeNum) return xlretFailed;
  const auto row = static_cast<int32_t>(area.rwFirst + opers[1]->val.num - 1);
  const auto column = static_cast<int32_t>(area.colFirst + opers[2]->val.num - 1);
  if (row < area.rwFirst || row > area.rwLast || column < area.colFirst || column > area.colLast ||
      row >= g_rows || column >= g_columns) {
    SetError(result, xlerrRef);
    return xlretSuccess;
  }
  result->xltype = xltypeNum;
  result->val.num = g_cells[static_cast<size_t>(row) * static_cast<size_t>(g_columns) +
                            static_cast<size_t>(column)];
  return xlretSuccess;
}

}  // namespace

void PrepareTexts(const std::vector<std::u16string>& texts) {
  g_counted.clear();
  for (const std::u16string& t : texts) {
    std::u16string counted(1, static_cast<char16_t>(t.size()));
    counted += t;
    g_counted.push_back(std::move(counted));
  }
}

void PrepareTable(int32_t rows, int32_t columns, std::vector<double> cells) {
  g_rows = rows;
  g_columns = columns;
  g_cells = std::move(cells);
}

int Answer12(int xlfn, int count, XLOPER12** opers, XLOPER12* result) noexcept {
  switch (xlfn & ~xlIntl) {
    case xlCoerce:
      return CoerceToText(count, opers, result);
    case xlFree:
      return xlretSuccess;  // every text handed out is one of the prepared ones
    default:
      return xlretInvXlfn;
  }
}

int Answer4(int xlfn, int count, XLOPER** opers, XLOPER* result) noexcept {
  switch (xlfn & ~xlIntl) {
    case xlfMatch:
      return Match(count, opers, result);
    case xlfIndex:
      return Index(count, opers, result);
    case xlFree:
      return xlretSuccess;  // MATCH and INDEX give numbers and errors: nothing to free
    default:
      return xlretInvXlfn;
  }
}

XLOPER Reference4(XLMREF& table, int32_t first_row, int32_t last_row, int32_t first_column,
                  int32_t last_column) {
  table.count = 1;
  table.reftbl[0] = XLREF{static_cast<uint16_t>(first_row), static_cast<uint16_t>(last_row),
                          static_cast<uint8_t>(first_column), static_cast<uint8_t>(last_column)};
  XLOPER reference{};
  reference.xltype = xltypeRef;
  reference.val.mref.lpmref = &table;
  reference.val.mref.idSheet = kSheet;
  return reference;
}

}  // namespace standin

STANDIN_EXPORT int MdCallBack12(int xlfn, int count, XLOPER12** opers, XLOPER12* result) {
  return standin::Answer12(xlfn, count, opers, result);
}

STANDIN_EXPORT int XlHostCallback4(int xlfn, int count, XLOPER** opers, XLOPER* result) {
  return standin::Answer4(xlfn, count, opers, result);
}
