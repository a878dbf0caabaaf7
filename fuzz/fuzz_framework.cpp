// Fuzzer of the framework's routines with inputs of their own: counted strings
// of both widths, the numeric array readers and result array builders (and the
// deep freeing of what they build), element access, the reference builders and
// readers, sub-references, the value collector and the conversion of
// rectangles. Routines that call Excel are answered by the stand-in
// (fuzz_standin.h), which checks that everything it hands out comes back.
#include <cstdint>
#include <cstring>
#include <string>

#include "Operarr.h"
#include "XL_Pascalstr.h"
#include "fuzz_standin.h"
#include "memorymanager.h"
#include "new_framewrkc.h"

using namespace fuzz;

namespace {

void CountedStrings() {
  const std::string text = g_in->ConsumeRandomLengthString(400);
  char* counted = WRITEPASCALSTR(text.c_str());
  const size_t length = std::strlen(text.c_str());
  if ((counted == nullptr) != (length == 0)) Fault("WRITEPASCALSTR: null for a non-empty text");
  if (counted != nullptr) {
    XLOPER x{};
    x.xltype = xltypeStr;
    x.val.str = counted;
    char* back = READPASCALSTR(&x);
    if (std::strncmp(back, text.c_str(), 255) != 0) Fault("READPASCALSTR: not the text written");
    FREEPASCALCOPY(back);
    std::free(counted);
  }
  std::string buffer(length + 2, '\0');
  WRITEPASCALSTR2(text.c_str(), buffer.data());

  std::u16string wide;
  const size_t units = g_in->ConsumeIntegralInRange<size_t>(0, 300);
  for (size_t i = 0; i < units; ++i) wide.push_back(g_in->ConsumeIntegral<char16_t>());
  XCHAR* counted_w = WRITEPASCALSTRW(wide.c_str());
  if (counted_w != nullptr) {
    XLOPER12 x{};
    x.xltype = xltypeStr;
    x.val.str = counted_w;
    XCHAR* back = READPASCALSTRW(&x);
    if (std::u16string(back) != std::u16string(wide.c_str())) Fault("READPASCALSTRW: not the text");
    FREEPASCALCOPYW(back);
    std::free(counted_w);
  }
  std::u16string buffer_w(wide.size() + 2, u'\0');
  WRITEPASCALSTR2W(wide.c_str(), buffer_w.data());
}

void ReadersAndBuilders(Arena& arena) {
  XLOPER* first = arena.Record<XLOPER>();
  XLOPER* second = arena.Record<XLOPER>();
  const int16_t base = g_in->ConsumeIntegralInRange<int16_t>(-2, 3);
  char message[kOperarrMessageSize] = {};
  int16_t ok = -1;
  NUMARRAY values;
  switch (g_in->ConsumeIntegralInRange(0, 3)) {
    case 0:
      READ_TWO_OPERARRAY(first, second, values, base, message, ok);
      break;
    case 1:
      READ_ONE_OPERARRAY(first, values, base, message, ok);
      break;
    case 2:
      READ_ONE_COL_OPERARRAY(first, values, base, message, ok);
      break;
    default:
      values.Resize(g_in->ConsumeIntegralInRange<int64_t>(-1, 3),
                    g_in->ConsumeIntegralInRange<int64_t>(-1, 40),
                    g_in->ConsumeIntegralInRange<int64_t>(-1, 3),
                    g_in->ConsumeIntegralInRange<int64_t>(-1, 40));
      READ_MULTIOPERARRAY(first, values, base, message, ok);
      break;
  }
  if (ok != 0 && ok != 1) Fault("a reader left its ok flag unset");
  if (ok == 0 && std::memchr(message, 0, sizeof message) == nullptr)
    Fault("an unterminated message");

  int16_t rows = g_in->ConsumeIntegralInRange<int16_t>(-1, 20);
  const int16_t columns = g_in->ConsumeIntegralInRange<int16_t>(-1, 20);
  const std::string title = g_in->ConsumeRandomLengthString(300);
  const char* titles[20];
  for (const char*& t : titles) t = title.c_str();
  XLOPER result{};
  XLOPER* address = nullptr;
  switch (g_in->ConsumeIntegralInRange(0, 3)) {
    case 0:
      MAKE_TWO_OPERARRAY(result, values, rows, columns, base, address);
      break;
    case 1:
      MAKE_TWO_HEADER_OPERARRAY(result, values, titles, rows, columns, base, address);
      break;
    case 2:
      MAKE_ONE_OPERARRAY(result, values, rows, columns, base, address);
      break;
    default:
      MAKE_ONE_COL_OPERARRAY(result, values, rows, columns, base, address);
      break;
  }
  if (address != &result) Fault("a builder gave another record's address");
  Inspect(&result, false, false);
  FREEXLOPERT(&result);  // everything the builder allocated, released once

  GET_ARRELEMENT(first, g_in->ConsumeIntegral<int16_t>(), g_in->ConsumeIntegral<int16_t>());
  XLOPER12* wide = arena.Record<XLOPER12>();
  GET_ARRELEMENT12(wide, g_in->ConsumeIntegral<int16_t>(), g_in->ConsumeIntegral<int16_t>());
}

void References(Arena& arena) {
  const IDSHEET sheet = g_in->ConsumeIntegralInRange<IDSHEET>(0, 3);
  int32_t r1 = g_in->ConsumeIntegral<int32_t>(), r2 = g_in->ConsumeIntegral<int32_t>();
  int32_t c1 = g_in->ConsumeIntegral<int32_t>(), c2 = g_in->ConsumeIntegral<int32_t>();
  int32_t valid = 7;
  XLOPER12 built12{};
  CREATERANGEREF12(&built12, sheet, r1, r2, c1, c2, valid);
  if (valid != 0 && valid != -1) Fault("a reference builder left its flag unset");
  FREEXLOPER12T(&built12);
  XLOPER built{};
  const auto b1 = static_cast<uint8_t>(c1), b2 = static_cast<uint8_t>(c2);
  CREATECELLREF(&built, sheet, r1, r2, b1, b2, valid);
  FREEXLOPERT(&built);

  XLOPER* plain = arena.Record<XLOPER>();
  XLOPER12* wide = arena.Record<XLOPER12>();
  int32_t a = 0, b = 0, c = 0, d = 0, found = 0;
  IDSHEET id = 0;
  switch (g_in->ConsumeIntegralInRange(0, 6)) {
    case 0:
      GETSHEETID(plain, a, c);
      break;
    case 1:
      GETSHEETIDPLUSS(plain, a, b, c, d);
      break;
    case 2:
      GETSHEETIDPLUSS12(wide, a, b, c, d);
      break;
    case 3:
      GETXLOPERREFDIMS(plain, id, a, b, c, d, found);
      if (found != 0 && found != -1) Fault("GETXLOPERREFDIMS left its flag unset");
      break;
    case 4: {
      XLOPER target{};
      CREATESUBXLOPERARRAY(plain, &target, g_in->ConsumeIntegral<uint8_t>());
      Inspect(&target, false, false);
      if (target.xltype == xltypeRef) std::free(target.val.mref.lpmref);  // the caller's block
      break;
    }
    case 5: {
      XLOPER12 target{};
      CREATESUBXLOPERARRAY12(wide, &target, g_in->ConsumeIntegral<int32_t>());
      Inspect(&target, false, false);
      if (target.xltype == xltypeRef) std::free(target.val.mref.lpmref);
      break;
    }
    default: {
      XLOPERSTORE store;
      XLOPER result{};
      XLOPER_VAL_OPERARRAY(plain, &result, store);
      Inspect(&result, false, false);
      break;
    }
  }
  FREEALLTEMPMEMORY();  // the coercions' type records
}

void Rectangles() {
  const XLREF narrow{g_in->ConsumeIntegral<uint16_t>(), g_in->ConsumeIntegral<uint16_t>(),
                     g_in->ConsumeIntegral<uint8_t>(), g_in->ConsumeIntegral<uint8_t>()};
  XLREF12 wide{};
  if (CONVERTXLREFTOXLREF12(&narrow, &wide) == -1) {
    XLREF back{};
    if (CONVERTXLREF12TOXLREF(&wide, &back) != -1 ||
        std::memcmp(&back, &narrow, sizeof back) != 0) {
      Fault("a rectangle did not survive the round trip");
    }
  }
  const XLREF12 any{g_in->ConsumeIntegral<int32_t>(), g_in->ConsumeIntegral<int32_t>(),
                    g_in->ConsumeIntegral<int32_t>(), g_in->ConsumeIntegral<int32_t>()};
  XLREF out{1, 2, 3, 4};
  const XLREF before = out;
  if (CONVERTXLREF12TOXLREF(&any, &out) == 0 && std::memcmp(&out, &before, sizeof out) != 0) {
    Fault("a refused conversion changed its destination");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  g_in = &in;
  {
    Arena arena;
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        CountedStrings();
        break;
      case 1:
        ReadersAndBuilders(arena);
        break;
      case 2:
        References(arena);
        break;
      default:
        Rectangles();
        break;
    }
  }
  if (!g_out.empty()) Fault("blocks the stand-in handed out were not handed back");
  g_in = nullptr;
  return 0;
}
