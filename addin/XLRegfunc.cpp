// XLRegfunc.cpp: see XLRegfunc.h.
#include "XLRegfunc.h"

#include <atomic>

#include "platform.h"

XCHAR FUNCPARAMETERS[kFuncRows][kFuncColumns][kFuncCellChars];

namespace {

constexpr const char* kMyFirstCategory = "My first xll functions";

// Columns 0 to 8 of rows 0 to 4, as 8-bit ASCII; the trailing spaces of the
// help texts are part of them. Row 0 and 1's category comes from the local
// wide buffer instead (nullptr here).
constexpr const char* kRows[kRegisteredFunctions][9] = {
    {"XL_MYFIRST", "UQ", "MyFirstFunction", "inString", "1", nullptr, "", "",
     "Returns simple text "},
    {"XL_SUMRANGE", "RP", "Sumrange", "Range", "1", nullptr, "", "", "Sums numbers in a range "},
    {"XL_FLDSTOSTRING_UNICODE", "UUPP", "FldsToString", "Range,Separator,[extra Quotes]", "1",
     "Text", "", "",
     "Joins converted cells into one string with separator and/or exstra string literals  "},
    {"XL_FASTLOOKUP", "RRRPR", "FASTLOOKUP", "Lookup_Value,TableArray,[SearchColumn],ReturnColumn",
     "1", "Lookup & Reference", "", "",
     "ala VLOOKUP, but a combination of Excel' MATCH and INDEX function. Defaults to search in "
     "column 1 in tablearray.  "},
    {"XL_CIRCLEAREA", "RP", "CircleArea", "Radius", "1", "Math & Trig", "", "",
     "Calculates area of a circle  "},
};

// Widens an 8-bit text character by character into a cell, cut at 259.
void Widen(XCHAR* cell, const char* text) {
  int i = 0;
  for (; i < kFuncCellChars - 1 && text[i] != 0; ++i) {
    cell[i] = static_cast<XCHAR>(static_cast<unsigned char>(text[i]));
  }
  cell[i] = 0;
}

void CopyWide(XCHAR* cell, const XCHAR* text) {
  int i = 0;
  for (; i < kFuncCellChars - 1 && text[i] != 0; ++i) cell[i] = text[i];
  cell[i] = 0;
}

PlatformLock g_fill_lock;
std::atomic<bool> g_filled{false};

}  // namespace

void INITFUNCPARAMETERS() noexcept {
  if (g_filled.load(std::memory_order_acquire)) return;  // already holds these texts
  PlatformLockGuard guard(g_fill_lock);
  if (g_filled.load(std::memory_order_relaxed)) return;

  XCHAR category[50];  // at most 49 characters and the terminating zero
  int n = 0;
  for (; n < 49 && kMyFirstCategory[n] != 0; ++n) {
    category[n] = static_cast<XCHAR>(kMyFirstCategory[n]);
  }
  category[n] = 0;

  for (auto& row : FUNCPARAMETERS) {
    for (auto& cell : row) cell[0] = 0;
  }
  for (int r = 0; r < kRegisteredFunctions; ++r) {
    for (int c = 0; c < 9; ++c) {
      if (kRows[r][c] == nullptr) {
        CopyWide(FUNCPARAMETERS[r][c], category);
      } else {
        Widen(FUNCPARAMETERS[r][c], kRows[r][c]);
      }
    }
  }
  g_filled.store(true, std::memory_order_release);
}
