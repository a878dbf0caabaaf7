// fuzz_standin.h: a stand-in for Excel for the add-in's fuzzers, driven by the
// fuzzer's input. It builds well-formed records of every type and shape Excel
// can send, answers each callback with any outcome Excel can give (success
// with a value of the asked type, success with an error value or another type
// instead, or a failure code), and keeps the ledger of what it handed out: a
// block handed back twice, one it never handed out, or one not handed back by
// the end of an input stops the fuzzer as surely as a crash does.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <type_traits>
#include <vector>

#include "xlapi.h"

namespace fuzz {

extern FuzzedDataProvider* g_in;  // the input of the run under way
extern std::set<void*> g_out;     // payloads handed out and not yet had back

[[noreturn]] inline void Fault(const char* what) {
  std::fprintf(stderr, "fuzz_addin: %s\n", what);
  __builtin_trap();
}

inline void* Hand(void* block) {
  if (block == nullptr) Fault("out of memory in the stand-in");
  g_out.insert(block);
  return block;
}

inline void TakeBack(void* block) {
  if (block == nullptr) return;
  if (g_out.erase(block) == 0) Fault("a block handed back twice, or never handed out");
  std::free(block);
}

// ---- record widths ---------------------------------------------------------

template <class Oper>
struct Width;
template <>
struct Width<XLOPER> {
  using Char = char;
  using Ref = XLREF;
  using MRef = XLMREF;
  static constexpr int32_t kMaxText = 255;
  static constexpr int32_t kRows = 65536, kColumns = 256;
};
template <>
struct Width<XLOPER12> {
  using Char = XCHAR;
  using Ref = XLREF12;
  using MRef = XLMREF12;
  static constexpr int32_t kMaxText = 32767;
  static constexpr int32_t kRows = 1048576, kColumns = 16384;
};

template <class Oper>
using CharOf = typename Width<Oper>::Char;

inline double Number() {
  switch (g_in->ConsumeIntegralInRange(0, 7)) {
    case 0:
      return std::numeric_limits<double>::infinity();
    case 1:
      return -std::numeric_limits<double>::infinity();
    case 2:
      return std::numeric_limits<double>::quiet_NaN();
    case 3:
      return -0.0;
    case 4:
      return std::numeric_limits<double>::denorm_min();
    case 5:
      return static_cast<double>(g_in->ConsumeIntegralInRange<int64_t>(-300, 300));
    default:
      return g_in->ConsumeFloatingPoint<double>();
  }
}

// A counted text of up to `limit` units: empty, plain, with zero units, with
// units beyond 255 and unpaired surrogates, or of the greatest length.
template <class Char>
Char* Text(int32_t limit, bool on_heap) {
  int32_t n = 0;
  switch (g_in->ConsumeIntegralInRange(0, 5)) {
    case 0:
      n = 0;
      break;
    case 1:
      n = limit;
      break;
    default:
      n = g_in->ConsumeIntegralInRange<int32_t>(0, std::min<int32_t>(limit, 40));
      break;
  }
  auto* text = static_cast<Char*>(std::calloc(static_cast<size_t>(n) + 2, sizeof(Char)));
  if (text == nullptr) Fault("out of memory in the stand-in");
  text[0] = static_cast<Char>(n);
  const int kind = g_in->ConsumeIntegralInRange(0, 3);
  for (int32_t i = 1; i <= n; ++i) {
    uint32_t unit = 'a' + static_cast<uint32_t>(i % 26);
    if (kind == 1) unit = g_in->ConsumeIntegral<uint16_t>();       // anything, surrogates too
    if (kind == 2) unit = g_in->ConsumeIntegralInRange(0u, 255u);  // zero units, Latin-1
    if (kind == 3 && i % 3 == 0) unit = 0xD800 + (i % 0x800);      // surrogates, paired or not
    text[i] = static_cast<Char>(unit);
  }
  return on_heap ? static_cast<Char*>(Hand(text)) : text;
}

inline int32_t ErrorCode() {
  static constexpr int32_t kCodes[] = {xlerrNull, xlerrDiv0, xlerrValue, xlerrRef,
                                       xlerrName, xlerrNum,  xlerrNA};
  return kCodes[g_in->ConsumeIntegralInRange<size_t>(0, 6)];
}

// One area of a sheet: small mostly, sometimes a whole column, row or sheet.
template <class Oper>
typename Width<Oper>::Ref Area(bool allow_huge) {
  using W = Width<Oper>;
  int32_t r1 = g_in->ConsumeIntegralInRange<int32_t>(0, W::kRows - 1);
  int32_t c1 = g_in->ConsumeIntegralInRange<int32_t>(0, W::kColumns - 1);
  int32_t r2 = std::min(W::kRows - 1, r1 + g_in->ConsumeIntegralInRange<int32_t>(0, 6));
  int32_t c2 = std::min(W::kColumns - 1, c1 + g_in->ConsumeIntegralInRange<int32_t>(0, 6));
  if (allow_huge) {
    switch (g_in->ConsumeIntegralInRange(0, 15)) {
      case 0:
        r1 = 0, r2 = W::kRows - 1, c2 = c1;
        break;  // a whole column
      case 1:
        c1 = 0, c2 = W::kColumns - 1, r2 = r1;
        break;  // a whole row
      case 2:
        r1 = 0, r2 = W::kRows - 1, c1 = 0, c2 = W::kColumns - 1;
        break;  // the sheet
      default:
        break;
    }
  }
  using R = typename W::Ref;
  using Row = decltype(R{}.rwFirst);
  using Column = decltype(R{}.colFirst);
  return R{static_cast<Row>(r1), static_cast<Row>(r2), static_cast<Column>(c1),
           static_cast<Column>(c2)};
}

// Fills `x` with a value of `type` (a type code; 0 picks one). Payloads are
// malloc'd: on the heap ledger when `on_heap` (the stand-in's answers), else
// owned by the caller's arena (the arguments of a call).
template <class Oper>
void Fill(Oper& x, uint32_t type, bool on_heap, int depth, bool allow_huge,
          std::vector<void*>* arena);

template <class Oper>
void* Payload(void* p, bool on_heap, std::vector<void*>* arena) {
  if (p == nullptr) Fault("out of memory in the stand-in");
  if (on_heap) return Hand(p);
  arena->push_back(p);
  return p;
}

template <class Oper>
void Fill(Oper& x, uint32_t type, bool on_heap, int depth, bool allow_huge,
          std::vector<void*>* arena) {
  using W = Width<Oper>;
  static constexpr uint32_t kTypes[] = {xltypeNum,   xltypeStr,     xltypeBool, xltypeErr,
                                        xltypeMulti, xltypeMissing, xltypeNil,  xltypeInt,
                                        xltypeSRef,  xltypeRef};
  if (type == 0) type = kTypes[g_in->ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)];
  if (depth > 0 && (type == xltypeMulti || type == xltypeSRef || type == xltypeRef)) {
    type = xltypeNum;  // array elements are values
  }
  std::memset(&x, 0, sizeof x);
  x.xltype = static_cast<decltype(x.xltype)>(type);
  switch (type) {
    case xltypeNum:
      x.val.num = Number();
      break;
    case xltypeStr: {
      auto* text = Text<CharOf<Oper>>(W::kMaxText, false);
      x.val.str = static_cast<CharOf<Oper>*>(Payload<Oper>(text, on_heap, arena));
      break;
    }
    case xltypeBool:
      x.val.xbool = g_in->ConsumeBool();
      break;
    case xltypeErr:
      x.val.err = static_cast<decltype(x.val.err)>(ErrorCode());
      break;
    case xltypeInt:
      x.val.w = static_cast<decltype(x.val.w)>(g_in->ConsumeIntegral<int16_t>());
      break;
    case xltypeMulti: {
      int32_t rows = g_in->ConsumeIntegralInRange<int32_t>(0, 16);
      int32_t columns = g_in->ConsumeIntegralInRange<int32_t>(0, 16);
      if (g_in->ConsumeIntegralInRange(0, 63) == 0) {  // long and thin, to the 16-bit limit
        rows = g_in->ConsumeBool() ? 65535 : 40000;
        columns = 1;
      }
      const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(columns);
      auto* cells = static_cast<Oper*>(std::calloc(n == 0 ? 1 : n, sizeof(Oper)));
      x.val.array.lparray = static_cast<Oper*>(Payload<Oper>(cells, on_heap, arena));
      x.val.array.rows = static_cast<decltype(x.val.array.rows)>(rows);
      x.val.array.columns = static_cast<decltype(x.val.array.columns)>(columns);
      for (size_t i = 0; i < n; ++i) {
        if (i < 64) {
          Fill(cells[i], 0, on_heap, depth + 1, false, arena);
        } else {  // the rest of a long array: numbers, without spending input
          cells[i].xltype = xltypeNum;
          cells[i].val.num = static_cast<double>(i);
        }
      }
      break;
    }
    case xltypeSRef:
      x.val.sref.count = 1;
      x.val.sref.ref = Area<Oper>(allow_huge);
      break;
    case xltypeRef: {
      const uint16_t areas = g_in->ConsumeIntegralInRange<uint16_t>(1, 3);
      const size_t bytes = sizeof(typename W::MRef) + (areas - 1) * sizeof(typename W::Ref);
      auto* table = static_cast<typename W::MRef*>(std::calloc(1, bytes));
      x.val.mref.lpmref = static_cast<typename W::MRef*>(Payload<Oper>(table, on_heap, arena));
      table->count = areas;
      for (uint16_t i = 0; i < areas; ++i) table->reftbl[i] = Area<Oper>(allow_huge && i == 0);
      x.val.mref.idSheet = g_in->ConsumeIntegralInRange<IDSHEET>(0, 4);
      break;
    }
    default:
      break;
  }
}

// An array answer's element texts are on the ledger one by one, and go back
// with the array.
template <class Oper>
void TakeBackRecord(const Oper& x) {
  switch (x.xltype) {
    case xltypeStr:
      TakeBack(x.val.str);
      break;
    case xltypeRef:
      TakeBack(x.val.mref.lpmref);
      break;
    case xltypeMulti: {
      const int64_t n = int64_t{x.val.array.rows} * x.val.array.columns;
      for (int64_t i = 0; i < n; ++i) {
        if (x.val.array.lparray[i].xltype == xltypeStr) TakeBack(x.val.array.lparray[i].val.str);
      }
      TakeBack(x.val.array.lparray);
      break;
    }
    default:
      break;
  }
}

// The stand-in's answer to one callback.
template <class Oper>
int Answer(int xlfn, int count, Oper** opers, Oper* result) {
  const int fn = xlfn & ~xlIntl;
  if (count < 0 || count > kMaxCallbackArgs) return xlretInvCount;
  for (int i = 0; i < count; ++i) {
    if (opers[i] == nullptr) Fault("a callback argument is a null record");
  }
  if (fn == xlFree) {
    for (int i = 0; i < count; ++i) TakeBackRecord(*opers[i]);
    return xlretSuccess;
  }
  static constexpr int kFailures[] = {xlretAbort,     xlretInvXlfn, xlretInvCount, xlretInvXloper,
                                      xlretStackOvfl, xlretFailed,  xlretUncalced};
  const int outcome = g_in->ConsumeIntegralInRange(0, 9);
  if (outcome >= 8) return kFailures[g_in->ConsumeIntegralInRange<size_t>(0, 6)];
  if (result == nullptr) return xlretSuccess;
  if (outcome == 7) {  // success, but an error value whatever was asked
    std::memset(result, 0, sizeof *result);
    result->xltype = xltypeErr;
    result->val.err = static_cast<decltype(result->val.err)>(ErrorCode());
    return xlretSuccess;
  }
  uint32_t type = 0;  // 0: any type (outcome 6)
  if (outcome < 6) {
    switch (fn) {
      case xlGetName:
        type = xltypeStr;
        break;
      case xlSheetId:
        type = xltypeRef;
        break;
      case xlfMatch:
        type = xltypeNum;
        break;
      case xlfRegister:
        type = xltypeNum;
        break;
      case xlfSetName:
        type = xltypeBool;
        break;
      case xlCoerce:
        if (count >= 2 && opers[1]->xltype == xltypeInt) {
          const uint32_t mask = static_cast<uint32_t>(opers[1]->val.w);
          for (uint32_t bit :
               {xltypeStr, xltypeRef, xltypeInt, xltypeNum, xltypeBool, xltypeMulti, xltypeErr}) {
            if ((mask & bit) != 0) type = bit;
            if ((mask & bit) != 0 && g_in->ConsumeBool()) break;
          }
        }
        break;
      default:
        break;  // xlfIndex and the rest: any value
    }
  }
  Fill(*result, type, true, 0, false, nullptr);
  if (fn == xlSheetId && result->xltype == xltypeRef) {
    TakeBack(result->val.mref.lpmref);  // the sheet's id comes without a table
    result->val.mref.lpmref = nullptr;
  }
  return xlretSuccess;
}

// Reads every byte of a record the add-in returned (AddressSanitizer checks the
// reads), and takes back what it marks for the host to free.
template <class Oper>
void Inspect(const Oper* x, bool may_be_null, bool may_carry_xlfree) {
  if (x == nullptr) {
    if (!may_be_null) Fault("a null result");
    return;
  }
  uint32_t type = x->xltype;
  const bool xlfree = (type & xlbitXLFree) != 0;
  if (xlfree && !may_carry_xlfree) Fault("a result with xlbitXLFree");
  if ((type & xlbitDLLFree) != 0) Fault("a result with xlbitDLLFree");
  type &= ~xlbitXLFree;
  volatile uint32_t sink = 0;
  switch (type) {
    case xltypeNum:
    case xltypeBool:
    case xltypeErr:
    case xltypeInt:
    case xltypeMissing:
    case xltypeNil:
    case xltypeSRef:
      break;
    case xltypeStr: {
      if (x->val.str == nullptr) Fault("a text result without its string");
      const size_t n = static_cast<std::make_unsigned_t<CharOf<Oper>>>(x->val.str[0]);
      for (size_t i = 0; i <= n; ++i) sink = sink + static_cast<uint32_t>(x->val.str[i]);
      break;
    }
    case xltypeRef:
      if (x->val.mref.lpmref == nullptr) Fault("a reference result without its table");
      sink = sink + x->val.mref.lpmref->count;
      break;
    case xltypeMulti: {
      const int64_t n = int64_t{x->val.array.rows} * x->val.array.columns;
      for (int64_t i = 0; i < n; ++i) sink = sink + x->val.array.lparray[i].xltype;
      break;
    }
    default:
      Fault("a result whose type is no valid type");
  }
  if (xlfree) {
    Oper copy = *x;
    copy.xltype = static_cast<decltype(copy.xltype)>(type);
    TakeBackRecord(copy);
  }
}

struct Arena {
  std::vector<void*> blocks;
  ~Arena() {
    for (void* b : blocks) std::free(b);
  }
  template <class Oper>
  Oper* Record(uint32_t type = 0, bool allow_huge = true) {
    auto* x = static_cast<Oper*>(std::calloc(1, sizeof(Oper)));
    blocks.push_back(x);
    Fill(*x, type, false, 0, allow_huge, &blocks);
    return x;
  }
};

}  // namespace fuzz
