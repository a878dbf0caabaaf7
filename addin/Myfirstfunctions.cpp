// Myfirstfunctions.cpp: see Myfirstfunctions.h.
#include "Myfirstfunctions.h"

#include <cstdlib>
#include <cstring>

#include "XL_Pascalstr.h"

namespace {

constexpr double kPi = 3.141592653589793;  // 0x400921FB54442D18, the double nearest pi

// A static result record and the heap block it owns, if any. Refilling frees
// the block of the previous result: the host read that result long before it
// calls the function again.
template <class Record, class Char>
struct OwnedResult {
  Record record{};
  Char* block = nullptr;  // malloc'd by a counted-string writer; owned here

  void Release() noexcept {
    std::free(block);
    block = nullptr;
  }
  // Points the record at `text` (taking ownership of `owned`, which may be null
  // when `text` is static).
  Record* SetText(Char* text, Char* owned) noexcept {
    Release();
    block = owned;
    record.xltype = xltypeStr;
    record.val.str = text;
    return &record;
  }
  Record* SetNumber(double number) noexcept {
    Release();
    record.xltype = xltypeNum;
    record.val.num = number;
    return &record;
  }
};

OwnedResult<XLOPER12, XCHAR> g_myfirst;
OwnedResult<XLOPER, char> g_sumrange;
OwnedResult<XLOPER, char> g_circlearea;

// An empty counted text (count 0, then the terminating zero), for results that
// must be a text but hold nothing; never freed.
XCHAR g_empty_counted_w[2] = {0, 0};
char g_empty_counted[2] = {0, 0};

// A counted 8-bit message in a fresh block, or, when the heap has none, the
// empty text: a text record never goes out without its string.
template <class Result>
XLOPER* SetMessage(Result& result, const char* message) noexcept {
  char* block = WRITEPASCALSTR(message);
  return result.SetText(block != nullptr ? block : g_empty_counted, block);
}

}  // namespace

ADDIN_EXPORT XLOPER12* XL_MYFIRST(XLOPER12* argument) noexcept {
  if (argument == nullptr || argument->xltype != xltypeStr) return nullptr;
  XCHAR buffer[255];  // at most 254 characters and the terminating zero
  XCHAR* copy = READPASCALSTRW(argument);
  if (copy == nullptr) return nullptr;  // no memory for the copy: no record
  size_t n = 0;
  for (; n < 254 && copy[n] != 0; ++n) buffer[n] = copy[n];
  buffer[n] = 0;
  FREEPASCALCOPYW(copy);
  if (n == 0) return g_myfirst.SetText(g_empty_counted_w, nullptr);
  XCHAR* block = WRITEPASCALSTRW(buffer);
  if (block == nullptr) return nullptr;
  return g_myfirst.SetText(block, block);
}

ADDIN_EXPORT XLOPER* XL_SUMRANGE(XLOPER* range) noexcept {
  if (range == nullptr || range->xltype != xltypeMulti) {
    return SetMessage(g_sumrange, "Need array as input");
  }
  const size_t rows = range->val.array.rows;
  const size_t columns = range->val.array.columns;
  const XLOPER* cells = range->val.array.lparray;
  double sum = 0;
  if (cells != nullptr) {
    for (size_t i = 0; i < rows * columns; ++i) {  // row by row, as the block lies
      if (cells[i].xltype == xltypeNum) sum = sum + cells[i].val.num;
    }
  }
  return g_sumrange.SetNumber(sum);
}

ADDIN_EXPORT XLOPER* XL_CIRCLEAREA(XLOPER* radius) noexcept {
  if (radius == nullptr || radius->xltype != xltypeNum) {
    return SetMessage(g_circlearea, "Need a number");
  }
  const double r = radius->val.num;
  return g_circlearea.SetNumber((r * r) * kPi);
}

ADDIN_EXPORT XLOPER12* XL_FLDSTOSTRING_UNICODE(XLOPER12* /*range*/, XLOPER* /*separator*/,
                                               XLOPER* /*extra*/) noexcept {
  return nullptr;  // comes with the reference helpers
}

ADDIN_EXPORT XLOPER* XL_FASTLOOKUP(XLOPER* /*lookup*/, XLOPER* /*table*/, XLOPER* /*search_column*/,
                                   XLOPER* /*return_column*/) noexcept {
  return nullptr;  // comes with the reference helpers
}

void RELEASEFUNCTIONRESULTS() noexcept {
  g_myfirst.Release();
  g_sumrange.Release();
  g_circlearea.Release();
}
