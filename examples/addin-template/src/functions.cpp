// functions.cpp: MyAddin's three worksheet functions, one for each main use of
// the framework: counted strings (Greet), numeric arrays in and out
// (RunningTotal), and temporary records on any thread (SumNumbers).
#include "functions.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "Operarr.h"
#include "XL_Pascalstr.h"
#include "memorymanager.h"
#include "new_framewrkc.h"
#include "xlcall32.h"

namespace {

// Greet's result. The record is static because the host reads it after the
// function has returned; the counted text it points at is a heap block owned
// here, freed at the next call (by then the host has read the last result).
XLOPER12 g_greeting{};
XCHAR* g_greeting_text = nullptr;  // WRITEPASCALSTRW's block

// RunningTotal's result, which owns its element block (MAKE_ONE_OPERARRAY's),
// and the record of its message with the counted text's room.
XLOPER g_totals{};
XLOPER g_message{};
char g_message_text[kOperarrMessageSize + 1];

// #NUM! for when scratch memory has no record to give: never written, so any
// thread may return it.
constexpr XLOPER12 MakeError(int32_t code) noexcept {
  XLOPER12 error{};
  error.xltype = xltypeErr;
  error.val.err = code;
  return error;
}
XLOPER12 g_no_memory = MakeError(xlerrNum);

constexpr XCHAR kHello[] = u"Hello, ";
constexpr size_t kHelloLength = std::size(kHello) - 1;
constexpr size_t kMaxText = 32767;  // characters of a wide text

}  // namespace

ADDIN_EXPORT XLOPER12* MYADDIN_GREET(const XLOPER12* name) noexcept {
  std::free(g_greeting_text);  // the previous result's text
  g_greeting_text = nullptr;
  g_greeting.xltype = xltypeErr;
  g_greeting.val.err = xlerrValue;
  if (name == nullptr || name->xltype != xltypeStr) return &g_greeting;

  XCHAR* text = READPASCALSTRW(name);  // zero-terminated copy: the caller frees it
  if (text == nullptr) return &g_greeting;
  const size_t length = WIDELENGTH(text);
  if (kHelloLength + length + 1 <= kMaxText) {
    auto* joined = static_cast<XCHAR*>(std::malloc((kHelloLength + length + 2) * sizeof(XCHAR)));
    if (joined != nullptr) {
      std::memcpy(joined, kHello, kHelloLength * sizeof(XCHAR));
      std::memcpy(joined + kHelloLength, text, length * sizeof(XCHAR));
      joined[kHelloLength + length] = u'!';
      joined[kHelloLength + length + 1] = 0;
      g_greeting_text = WRITEPASCALSTRW(joined);  // counted copy: owned here
      std::free(joined);
    }
  }
  FREEPASCALCOPYW(text);
  if (g_greeting_text != nullptr) {
    g_greeting.xltype = xltypeStr;
    g_greeting.val.str = g_greeting_text;
  }
  return &g_greeting;
}

ADDIN_EXPORT XLOPER* MYADDIN_RUNNINGTOTAL(const XLOPER* values) noexcept {
  FREEXLOPERT(&g_totals);  // the previous result's element block
  g_totals = XLOPER{};

  NUMARRAY numbers;  // slots 0..n; with base 1 the elements are in 1..n
  const int16_t base = 1;
  char message[kOperarrMessageSize];
  int16_t ok = 0;
  READ_ONE_OPERARRAY(values, numbers, base, message, ok);
  if (ok == 0) {
    g_message.xltype = xltypeStr;
    g_message.val.str = WRITEPASCALSTR2(message, g_message_text);
    return &g_message;
  }
  for (int64_t i = base + 1; i <= numbers.Upper(0); ++i) numbers(i) += numbers(i - 1);

  int16_t rows = static_cast<int16_t>(values->val.array.rows);  // the reader took at most 32767
  const int16_t columns = static_cast<int16_t>(values->val.array.columns);
  XLOPER* result = nullptr;
  MAKE_ONE_OPERARRAY(g_totals, numbers, rows, columns, base, result);
  return result;  // &g_totals: the totals, or #VALUE! when memory was short
}

// Thread-safe: the spreadsheet may call it on several threads at once, so it
// keeps nothing in statics. Its records come from the calling thread's scratch
// memory, which it resets when it starts (the host has read this thread's last
// result by then) and after each call into the host, once that call's records
// are no longer needed: left alone, scratch memory fills up after a few hundred
// records and every request answers null.
ADDIN_EXPORT XLOPER12* MYADDIN_SUMNUMBERS(XLOPER12* values) noexcept {
  if (values == nullptr) return &g_no_memory;
  FREEALLTEMPMEMORY();

  double sum = 0.0;
  const auto add = [&sum](XLOPER12* cell) noexcept {
    if (cell->xltype == xltypeNum) {
      sum += cell->val.num;
    } else if (cell->xltype == xltypeStr) {
      XLOPER12* wanted = TEMPINT12(static_cast<int32_t>(xltypeNum));  // the type to coerce to
      XLOPER12 number{};  // filled by the host: handed back below
      if (wanted != nullptr && Excel12(xlCoerce, &number, 2, cell, wanted) == xlretSuccess) {
        if (number.xltype == xltypeNum) sum += number.val.num;
        Excel12(xlFree, nullptr, 1, &number);
      }
      FREEALLTEMPMEMORY();  // `wanted` served this one call
    }
  };
  if (values->xltype == xltypeMulti) {
    const auto count = static_cast<size_t>(values->val.array.rows) *
                       static_cast<size_t>(values->val.array.columns);
    for (size_t i = 0; i < count; ++i) add(&values->val.array.lparray[i]);
  } else {
    add(values);
  }

  XLOPER12* result = TEMPNUM12(sum);  // valid until this thread's next reset
  return result != nullptr ? result : &g_no_memory;
}

void ReleaseFunctionResults() noexcept {
  std::free(g_greeting_text);
  g_greeting_text = nullptr;
  FREEXLOPERT(&g_totals);
  g_totals = XLOPER{};
}
