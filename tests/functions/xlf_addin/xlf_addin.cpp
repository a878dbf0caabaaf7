// xlf_addin.cpp: a test add-in that calls the spreadsheet's own functions back through
// Excel12, so that the same formulas computed in cells and through the C API can be
// compared (tests/functions/xlf_addin/book).
//
//   XlfCall(number, a1, ..., a10)  Excel12(number, a1, ...) with the records as the
//       host passed them (type U: references stay references, omitted arguments are
//       xltypeMissing); the last omitted ones are left off the count.
//   XlfName(name, a1, ..., a10)    the same through xlUDF, the function named by text
//       (the road of functions the C API has no number for).
//   XlfBuilt(n)                    calls whose records the add-in builds itself: a
//       multi of mixed types, an xltypeInt, a missing argument, a reference of two
//       areas on another sheet.
// A failed call shows "rc=N"; a reference result shows the value xlCoerce gives for it.
//
// Like tests/host/probe_addin it depends on nothing of the framework in addin/: it
// finds MdCallBack12 itself. Ownership: a result the host built is handed back to it
// with xlbitXLFree; the result record is a thread-local static of the module.
#include <cstdint>
#include <cstring>
#include <string>

#include "raw_addin.h"
#include "xlapi.h"

#define XLF_EXPORT RAW_ADDIN_EXPORT

namespace {

constexpr int kTranspose = 83;  // TRANSPOSE's function number

XLOPER12* Answer(int rc, XLOPER12& got) {
  if (rc != xlretSuccess) return Text("rc=" + std::to_string(rc));
  const uint32_t type = got.xltype & ~(xlbitXLFree | xlbitDLLFree);
  if (type == xltypeRef || type == xltypeSRef) {
    XLOPER12 value{};
    const int coerced = Excel12(xlCoerce, &value, 1, &got);
    Excel12(xlFree, nullptr, 1, &got);
    if (coerced != xlretSuccess) return Text("coerce rc=" + std::to_string(coerced));
    got = value;
  }
  t_result = got;
  t_result.xltype |= xlbitXLFree;
  return &t_result;
}

// The arguments given, without the omitted ones at the end.
int Given(XLOPER12** args, int n) {
  while (n > 0 && (args[n - 1]->xltype & ~(xlbitXLFree | xlbitDLLFree)) == xltypeMissing) --n;
  return n;
}

struct Row {
  const char* procedure;
  const char* type;
  const char* name;
};
const Row kRows[] = {
    {"XlfCall", "UJUUUUUUUUUU", "XlfCall"},
    {"XlfName", "UUUUUUUUUUUU", "XlfName"},
    {"XlfBuilt", "UJ", "XlfBuilt"},
};

}  // namespace

XLF_EXPORT int xlAutoOpen() {
  XLOPER12 path{};
  Excel12(xlGetName, &path, 0);
  for (const Row& row : kRows) {
    Text12 proc(row.procedure), type(row.type), name(row.name);
    XLOPER12 id{};
    Excel12(xlfRegister, &id, 4, &path, &proc.oper, &type.oper, &name.oper);
  }
  Excel12(xlFree, nullptr, 1, &path);
  return 1;
}

XLF_EXPORT int xlAutoClose() { return 1; }

XLF_EXPORT XLOPER12* XlfCall(int number, XLOPER12* a1, XLOPER12* a2, XLOPER12* a3, XLOPER12* a4,
                             XLOPER12* a5, XLOPER12* a6, XLOPER12* a7, XLOPER12* a8,
                             XLOPER12* a9, XLOPER12* a10) {
  XLOPER12* args[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
  XLOPER12 result{};
  const int rc = Excel12v(number, &result, Given(args, 10), args);
  return Answer(rc, result);
}

XLF_EXPORT XLOPER12* XlfName(XLOPER12* name, XLOPER12* a1, XLOPER12* a2, XLOPER12* a3,
                             XLOPER12* a4, XLOPER12* a5, XLOPER12* a6, XLOPER12* a7,
                             XLOPER12* a8, XLOPER12* a9, XLOPER12* a10) {
  XLOPER12* args[] = {name, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
  XLOPER12 result{};
  const int rc = Excel12v(xlUDF, &result, Given(args, 11), args);
  return Answer(rc, result);
}

XLF_EXPORT XLOPER12* XlfBuilt(int n) {
  XLOPER12 result{};
  int rc = xlretFailed;
  switch (n) {
    case 1: {  // TRANSPOSE of a 2x3 multi: {1,"a",TRUE;#N/A,2.5,FALSE}
      Text12 a("a");
      XLOPER12 cells[6] = {Num(1), a.oper, Bool(true), Err(xlerrNA), Num(2.5), Bool(false)};
      XLOPER12 multi{};
      multi.xltype = xltypeMulti;
      multi.val.array.lparray = cells;
      multi.val.array.rows = 2;
      multi.val.array.columns = 3;
      rc = Excel12(kTranspose, &result, 1, &multi);
      break;
    }
    case 2: {  // SUM(7, 0.5, TRUE, "2") with 7 an xltypeInt
      XLOPER12 seven{};
      seven.xltype = xltypeInt;
      seven.val.w = 7;
      XLOPER12 half = Num(0.5), yes = Bool(true);
      Text12 two("2");
      rc = Excel12(xlfSum, &result, 4, &seven, &half, &yes, &two.oper);
      break;
    }
    case 3: {  // IF(FALSE, 1, <missing>): a missing branch is 0
      XLOPER12 no = Bool(false), one = Num(1), missing{};
      missing.xltype = xltypeMissing;
      rc = Excel12(xlfIf, &result, 3, &no, &one, &missing);
      break;
    }
    case 4: {  // SUM over data!A1:A2 and data!D2, one reference of two areas
      Text12 sheet("data");
      XLOPER12 id{};
      rc = Excel12(xlSheetId, &id, 1, &sheet.oper);
      if (rc != xlretSuccess) break;
      struct {
        uint16_t count;
        XLREF12 reftbl[2];
      } areas{2, {{0, 1, 0, 0}, {1, 1, 3, 3}}};
      XLOPER12 ref{};
      ref.xltype = xltypeRef;
      ref.val.mref.idSheet = id.val.mref.idSheet;
      ref.val.mref.lpmref = reinterpret_cast<XLMREF12*>(&areas);
      rc = Excel12(xlfSum, &result, 1, &ref);
      break;
    }
    default:
      return Text("no such case");
  }
  return Answer(rc, result);
}
