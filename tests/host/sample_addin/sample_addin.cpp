// sample_addin.cpp: a small add-in that tests the host apart from Tolvane.
//
// It finds the host's MdCallBack12 itself (GetProcAddress(GetModuleHandleA(NULL))
// on Windows, dlsym on Linux) and reaches Excel4 through the XLCall32 stand-in,
// so it depends on nothing of the add-in framework in addin/. Its worksheet
// functions exercise what the host must get right: argument passing per type
// letter, results of every kind (null, invalid, xlbitXLFree, xlbitDLLFree),
// callbacks through both roads, and faults on purpose (a leak, a double free).
//
// Ownership: records returned to the host are module statics, except the
// xlbitDLLFree text, a heap block the host hands back through xlAutoFree12.
// Records the host fills in are handed back with xlFree, or returned with
// xlbitXLFree so that the host frees them after reading.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "xlapi.h"

#include "raw_addin.h"

#define SAMPLE_EXPORT RAW_ADDIN_EXPORT

namespace {

// ---- small record helpers (records live in the caller's frame) ----

XLOPER12 g_result12;  // the static result records (the host calls one function at a time)
XLOPER g_result4;
std::u16string g_text12;
std::string g_text4;

XLOPER12* ReturnText12(const std::string& ascii) {
  g_text12.assign(1, static_cast<char16_t>(ascii.size()));
  for (char c : ascii) g_text12 += static_cast<char16_t>(static_cast<unsigned char>(c));
  g_result12 = XLOPER12{};
  g_result12.xltype = xltypeStr;
  g_result12.val.str = g_text12.data();
  return &g_result12;
}

XLOPER* ReturnText4(const std::string& bytes) {
  g_text4.assign(1, static_cast<char>(bytes.size()));
  g_text4 += bytes;
  g_result4 = XLOPER{};
  g_result4.xltype = xltypeStr;
  g_result4.val.str = g_text4.data();
  return &g_result4;
}

XLOPER12* ReturnRc12(int rc) { return ReturnText12("rc=" + std::to_string(rc)); }
XLOPER* ReturnRc4(int rc) { return ReturnText4("rc=" + std::to_string(rc)); }

std::string Describe12(const XLOPER12* x) {
  if (x == nullptr) return "null";
  char buf[96];
  switch (x->xltype) {
    case xltypeNum:
      std::snprintf(buf, sizeof buf, "Num %.17g", x->val.num);
      return buf;
    case xltypeInt:
      return "Int " + std::to_string(x->val.w);
    case xltypeBool:
      return std::string("Bool ") + (x->val.xbool ? "TRUE" : "FALSE");
    case xltypeErr:
      return "Err " + std::to_string(x->val.err);
    case xltypeNil:
      return "Nil";
    case xltypeMissing:
      return "Missing";
    case xltypeStr: {
      std::string s = "Str ";
      for (int i = 1; i <= x->val.str[0]; ++i) s += static_cast<char>(x->val.str[i]);
      return s;
    }
    case xltypeSRef: {
      const XLREF12& r = x->val.sref.ref;
      std::snprintf(buf, sizeof buf, "SRef %d:%d:%d:%d", r.rwFirst, r.rwLast, r.colFirst,
                    r.colLast);
      return buf;
    }
    case xltypeRef: {
      std::string s = "Ref sheet=" + std::to_string(x->val.mref.idSheet);
      if (x->val.mref.lpmref == nullptr) return s + " null";
      const XLREF12* areas = &x->val.mref.lpmref->reftbl[0];
      for (int i = 0; i < x->val.mref.lpmref->count; ++i) {
        std::snprintf(buf, sizeof buf, " %d:%d:%d:%d", areas[i].rwFirst, areas[i].rwLast,
                      areas[i].colFirst, areas[i].colLast);
        s += buf;
      }
      return s;
    }
    case xltypeMulti: {
      std::string s = "Multi " + std::to_string(x->val.array.rows) + "x" +
                      std::to_string(x->val.array.columns) + " [";
      const int n = x->val.array.rows * x->val.array.columns;
      for (int i = 0; i < n; ++i) {
        if (i > 0) s += ',';
        s += Describe12(&x->val.array.lparray[i]);
      }
      return s + "]";
    }
    default:
      return "type " + std::to_string(x->xltype);
  }
}

std::string Describe4(const XLOPER* x) {
  if (x == nullptr) return "null";
  char buf[96];
  switch (x->xltype) {
    case xltypeSRef: {
      const XLREF& r = x->val.sref.ref;
      std::snprintf(buf, sizeof buf, "SRef %d:%d:%d:%d", r.rwFirst, r.rwLast, r.colFirst,
                    r.colLast);
      return buf;
    }
    case xltypeRef: {
      std::string s = "Ref sheet=" + std::to_string(x->val.mref.idSheet);
      if (x->val.mref.lpmref == nullptr) return s + " null";
      const XLREF* areas = &x->val.mref.lpmref->reftbl[0];
      for (int i = 0; i < x->val.mref.lpmref->count; ++i) {
        std::snprintf(buf, sizeof buf, " %d:%d:%d:%d", areas[i].rwFirst, areas[i].rwLast,
                      areas[i].colFirst, areas[i].colLast);
        s += buf;
      }
      return s;
    }
    case xltypeMulti: {
      std::string s =
          "Multi " + std::to_string(x->val.array.rows) + "x" + std::to_string(x->val.array.columns);
      return s;
    }
    case xltypeStr:
      return "Str " + std::string(x->val.str + 1, static_cast<unsigned char>(x->val.str[0]));
    case xltypeNum:
      std::snprintf(buf, sizeof buf, "Num %.17g", x->val.num);
      return buf;
    default:
      return "type " + std::to_string(x->xltype);
  }
}

// ---- the registration table ----

struct Row {
  const char* procedure;
  const char* type;
  const char* name;
  const char* args;
  const char* category;
  const char* help;
  std::vector<const char*> argHelp;
};

const std::vector<Row>& Rows() {
  // clang-format off
  static const std::vector<Row> rows = {
      {"SampleEchoU", "UU", "EchoU", "value", "Sample", "Returns its argument as it came ", {"anything "}},
      {"SampleEchoQ", "QQ", "EchoQ", "value", "Sample", "Returns its argument", {}},
      {"SampleEchoR", "RR", "EchoR", "value", "Sample", "Returns its argument", {}},
      {"SampleEchoP", "PP", "EchoP", "value", "Sample", "Returns its argument", {}},
      {"SampleTypeU", "JU", "TypeU", "value", "Sample", "The type word of a U argument", {}},
      {"SampleTypeQ", "JQ", "TypeQ", "value", "Sample", "The type word of a Q argument", {}},
      {"SampleTypeR", "JR", "TypeR", "value", "Sample", "The type word of an R argument", {}},
      {"SampleTypeP", "JP", "TypeP", "value", "Sample", "The type word of a P argument", {}},
      {"SampleDescribeU", "UU", "DescribeU", "value", "Sample", "The U argument's record as text", {}},
      {"SampleDescribeR", "UR", "DescribeR", "value", "Sample", "The R argument's record as text", {}},
      {"SampleAddBJ", "BBJ", "AddBJ", "x,n", "Sample", "x + n", {"a number", "an integer"}},
      {"SampleNotA", "AA", "NotA", "flag", "Sample", "not flag", {}},
      {"SampleLenC", "JC", "LenC", "text", "Sample", "Length of an 8-bit text", {}},
      {"SampleLenCW", "JC%", "LenCW", "text", "Sample", "Length of a wide text", {}},
      {"SampleEchoD", "DD", "EchoD", "text", "Sample", "Returns a counted 8-bit text", {}},
      {"SampleEchoDW", "D%D%", "EchoDW", "text", "Sample", "Returns a counted wide text", {}},
      {"SampleUpperC", "CC", "UpperC", "text", "Sample", "Upper case", {}},
      {"SampleUpperCW", "C%C%", "UpperCW", "text", "Sample", "Upper case, wide", {}},
      {"SampleHalfE", "EE", "HalfE", "x", "Sample", "x / 2 through pointers", {}},
      {"SampleNegI", "II", "NegI", "n", "Sample", "-n as a 16-bit integer", {}},
      {"SampleIncH", "HH", "IncH", "n", "Sample", "n + 1 as an unsigned 16-bit integer", {}},
      {"SampleNotL", "LL", "NotL", "flag", "Sample", "not flag through pointers", {}},
      {"SampleDoubleM", "MM", "DoubleM", "n", "Sample", "2n through 16-bit pointers", {}},
      {"SampleDoubleN", "NN", "DoubleN", "n", "Sample", "2n through 32-bit pointers", {}},
      {"SampleMixed", "BBJBJBJBJBJBJBJBJBJBJB", "Mixed", "", "Sample", "Sum of position x argument, 21 mixed arguments", {}},
      {"SampleManyU", "UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU", "ManyU", "", "Sample", "The given ones of 40 arguments", {}},
      {"SampleNull", "U", "ReturnNull", "", "Sample", "Returns a null pointer", {}},
      {"SampleInvalid", "U", "ReturnInvalid", "", "Sample", "Returns a record of no type", {}},
      {"SampleBadError", "U", "ReturnBadError", "", "Sample", "Returns an error code Excel lacks", {}},
      {"SampleInfinity", "B", "ReturnInfinity", "", "Sample", "Returns +infinity as a B result", {}},
      {"SampleCoerce12", "UUJ", "Coerce12", "value,mask", "Sample", "xlCoerce through Excel12", {}},
      {"SampleCoerce4", "RRJ", "Coerce4", "value,mask", "Sample", "xlCoerce through Excel4", {}},
      {"SampleMatch12", "UUUU", "Match12", "lookup,array,type", "Sample", "xlfMatch through Excel12", {}},
      {"SampleMatch4", "RRRR", "Match4", "lookup,array,type", "Sample", "xlfMatch through Excel4", {}},
      {"SampleIndex12", "UUUU", "Index12", "table,row,column", "Sample", "xlfIndex through Excel12", {}},
      {"SampleIndex4", "RRRR", "Index4", "table,row,column", "Sample", "xlfIndex through Excel4", {}},
      {"SampleSheetId", "B", "SheetId", "", "Sample", "xlSheetId's identifier", {}},
      {"SampleForeignXLFree", "U", "ForeignXLFree", "", "Sample", "xlbitXLFree on its own text", {}},
      {"SampleDLLFree", "U", "DLLFree", "", "Sample", "A heap text with xlbitDLLFree", {}},
      {"SampleAutoFreeCount", "J", "AutoFreeCount", "", "Sample", "Calls of xlAutoFree12 so far", {}},
      {"SampleDLLFree4", "R", "DLLFree4", "", "Sample", "xlbitDLLFree on a plain record: no xlAutoFree", {}},
      {"SampleLeak", "UU", "Leak", "value", "Sample", "Coerces to text and never frees it", {}},
      {"SampleDoubleFree", "UU", "DoubleFree", "value", "Sample", "Frees a text twice", {}},
      {"SampleReturnFreed", "U", "ReturnFreed", "", "Sample", "Returns a text after freeing it", {}},
      {"SampleUnknownFree", "U", "UnknownFree", "", "Sample", "Frees a text the host never gave", {}},
      {"SampleFree255", "JJ", "FreeMany", "count", "Sample", "xlFree of count texts in one call", {}},
      {"SampleThreads", "JJJ", "Threads", "threads,calls", "Sample", "Callbacks from many threads", {}},
      {"SampleSleep", "BJ", "Sleep", "milliseconds", "Sample", "Waits, polling nothing; returns the milliseconds", {}},
      {"SampleSumTS", "UUJ$", "SumTS", "range,work", "Sample", "Thread-safe: the numbers' sum, after some work", {}},
      {"SamplePeekTS", "UJJ$", "PeekTS", "row,column", "Sample", "Thread-safe: a cell of the calling sheet no argument covers", {}},
      {"SampleAbortTS", "UJ$", "AbortTS", "clear", "Sample", "Thread-safe: xlAbort's answer (clear: with FALSE)", {}},
      {"SampleWaitAbortTS", "UJ$", "WaitAbortTS", "milliseconds", "Sample", "Thread-safe: waits up to the milliseconds, polling xlAbort; #N/A when it answers TRUE", {}},
  };
  // clang-format on
  return rows;
}

std::atomic<int> g_autoFreeCalls{0};

}  // namespace

// ---- lifecycle ----

SAMPLE_EXPORT int xlAutoOpen() {
  XLOPER12 path{};
  Excel12(xlGetName | xlIntl, &path, 0);
  for (const Row& row : Rows()) {
    std::vector<Text12> texts;
    texts.reserve(10 + row.argHelp.size());
    for (const char* t :
         {row.procedure, row.type, row.name, row.args, "1", row.category, "", "", row.help}) {
      texts.emplace_back(t);
    }
    for (const char* h : row.argHelp) texts.emplace_back(h);
    std::vector<XLOPER12*> opers{&path};
    for (Text12& t : texts) opers.push_back(&t.oper);
    XLOPER12 id{};
    Excel12v(xlfRegister | xlIntl, &id, static_cast<int>(opers.size()), opers.data());
  }
  Excel12(xlFree | xlIntl, nullptr, 1, &path);
  return 1;
}

SAMPLE_EXPORT int xlAutoClose() {
  for (const Row& row : Rows()) {
    Text12 name(row.name);
    Excel12(xlfSetName | xlIntl, nullptr, 1, &name.oper);
  }
  return 1;
}

SAMPLE_EXPORT int xlAutoAdd() {
  Text12 text("Sample add-in added");
  XLOPER12 type = Int12(2);
  Excel12(xlcAlert, nullptr, 2, &text.oper, &type);
  return 1;
}

SAMPLE_EXPORT int xlAutoRemove() {
  Text12 text("Sample add-in removed");
  XLOPER12 type = Int12(2);
  Excel12(xlcAlert, nullptr, 2, &text.oper, &type);
  return 1;
}

SAMPLE_EXPORT XLOPER12* xlAddInManagerInfo12(XLOPER12* action) {
  static XLOPER12 info;
  XLOPER12 asInt{};
  XLOPER12 mask = Int12(xltypeInt);
  const int rc = Excel12(xlCoerce, &asInt, 2, action, &mask);
  if (rc == xlretSuccess && asInt.val.w == 1) {
    static std::u16string name = std::u16string(1, 21) + u"Sample add-in, 64 bit";
    info.xltype = xltypeStr;
    info.val.str = name.data();
  } else {
    info.xltype = xltypeErr;
    info.val.err = xlerrValue;
  }
  return &info;
}

SAMPLE_EXPORT void xlAutoFree12(XLOPER12* x) {
  ++g_autoFreeCalls;
  if (x != nullptr && (x->xltype & ~xlbitDLLFree) == xltypeStr) std::free(x->val.str);
}

// ---- arguments per letter ----

SAMPLE_EXPORT XLOPER12* SampleEchoU(XLOPER12* x) { return x; }
SAMPLE_EXPORT XLOPER12* SampleEchoQ(XLOPER12* x) { return x; }
SAMPLE_EXPORT XLOPER* SampleEchoR(XLOPER* x) { return x; }
SAMPLE_EXPORT XLOPER* SampleEchoP(XLOPER* x) { return x; }
SAMPLE_EXPORT int SampleTypeU(XLOPER12* x) { return static_cast<int>(x->xltype); }
SAMPLE_EXPORT int SampleTypeQ(XLOPER12* x) { return static_cast<int>(x->xltype); }
SAMPLE_EXPORT int SampleTypeR(XLOPER* x) { return x->xltype; }
SAMPLE_EXPORT int SampleTypeP(XLOPER* x) { return x->xltype; }
SAMPLE_EXPORT XLOPER12* SampleDescribeU(XLOPER12* x) { return ReturnText12(Describe12(x)); }
SAMPLE_EXPORT XLOPER12* SampleDescribeR(XLOPER* x) { return ReturnText12(Describe4(x)); }

SAMPLE_EXPORT double SampleAddBJ(double x, int n) { return x + n; }
SAMPLE_EXPORT short SampleNotA(short flag) { return flag ? 0 : 1; }
SAMPLE_EXPORT int SampleLenC(const char* s) { return static_cast<int>(std::strlen(s)); }
SAMPLE_EXPORT int SampleLenCW(const XCHAR* s) {
  int n = 0;
  while (s[n] != 0) ++n;
  return n;
}
SAMPLE_EXPORT unsigned char* SampleEchoD(unsigned char* s) { return s; }
SAMPLE_EXPORT XCHAR* SampleEchoDW(XCHAR* s) { return s; }
SAMPLE_EXPORT char* SampleUpperC(const char* s) {
  static char out[256];
  size_t i = 0;
  for (; s[i] != 0 && i < 255; ++i)
    out[i] = (s[i] >= 'a' && s[i] <= 'z') ? static_cast<char>(s[i] - 32) : s[i];
  out[i] = 0;
  return out;
}
SAMPLE_EXPORT XCHAR* SampleUpperCW(const XCHAR* s) {
  static XCHAR out[32768];
  size_t i = 0;
  for (; s[i] != 0 && i < 32767; ++i)
    out[i] = (s[i] >= u'a' && s[i] <= u'z') ? static_cast<XCHAR>(s[i] - 32) : s[i];
  out[i] = 0;
  return out;
}
SAMPLE_EXPORT double* SampleHalfE(double* x) {
  static double out;
  out = *x / 2;
  return &out;
}
SAMPLE_EXPORT short SampleNegI(short n) { return static_cast<short>(-n); }
SAMPLE_EXPORT unsigned short SampleIncH(unsigned short n) {
  return static_cast<unsigned short>(n + 1);
}
SAMPLE_EXPORT short* SampleNotL(short* flag) {
  static short out;
  out = *flag ? 0 : 1;
  return &out;
}
SAMPLE_EXPORT short* SampleDoubleM(short* n) {
  static short out;
  out = static_cast<short>(*n * 2);
  return &out;
}
SAMPLE_EXPORT int* SampleDoubleN(int* n) {
  static int out;
  out = *n * 2;
  return &out;
}

// 21 arguments, B and J alternating: on Linux the doubles overflow their 8
// registers and the integers their 6, so both reach the stack interleaved.
SAMPLE_EXPORT double SampleMixed(double b1, int j2, double b3, int j4, double b5, int j6, double b7,
                                 int j8, double b9, int j10, double b11, int j12, double b13,
                                 int j14, double b15, int j16, double b17, int j18, double b19,
                                 int j20, double b21) {
  return 1 * b1 + 2 * j2 + 3 * b3 + 4 * j4 + 5 * b5 + 6 * j6 + 7 * b7 + 8 * j8 + 9 * b9 + 10 * j10 +
         11 * b11 + 12 * j12 + 13 * b13 + 14 * j14 + 15 * b15 + 16 * j16 + 17 * b17 + 18 * j18 +
         19 * b19 + 20 * j20 + 21 * b21;
}

SAMPLE_EXPORT XLOPER12* SampleManyU(XLOPER12* a1, XLOPER12* a2, XLOPER12* a3, XLOPER12* a4,
                                    XLOPER12* a5, XLOPER12* a6, XLOPER12* a7, XLOPER12* a8,
                                    XLOPER12* a9, XLOPER12* a10, XLOPER12* a11, XLOPER12* a12,
                                    XLOPER12* a13, XLOPER12* a14, XLOPER12* a15, XLOPER12* a16,
                                    XLOPER12* a17, XLOPER12* a18, XLOPER12* a19, XLOPER12* a20,
                                    XLOPER12* a21, XLOPER12* a22, XLOPER12* a23, XLOPER12* a24,
                                    XLOPER12* a25, XLOPER12* a26, XLOPER12* a27, XLOPER12* a28,
                                    XLOPER12* a29, XLOPER12* a30, XLOPER12* a31, XLOPER12* a32,
                                    XLOPER12* a33, XLOPER12* a34, XLOPER12* a35, XLOPER12* a36,
                                    XLOPER12* a37, XLOPER12* a38, XLOPER12* a39, XLOPER12* a40) {
  XLOPER12* all[] = {a1,  a2,  a3,  a4,  a5,  a6,  a7,  a8,  a9,  a10, a11, a12, a13, a14,
                     a15, a16, a17, a18, a19, a20, a21, a22, a23, a24, a25, a26, a27, a28,
                     a29, a30, a31, a32, a33, a34, a35, a36, a37, a38, a39, a40};
  // Returns "k:v" for each given argument: its position and its number.
  std::string out;
  for (int i = 0; i < 40; ++i) {
    if (all[i]->xltype == xltypeMissing) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(i + 1);
    out += ':';
    out += Describe12(all[i]);
  }
  return ReturnText12(out);
}

// ---- results ----

SAMPLE_EXPORT XLOPER12* SampleNull() { return nullptr; }

SAMPLE_EXPORT XLOPER12* SampleInvalid() {
  g_result12 = XLOPER12{};
  g_result12.xltype = 0x0200;  // no type has this bit
  return &g_result12;
}

SAMPLE_EXPORT XLOPER12* SampleBadError() {
  g_result12 = XLOPER12{};
  g_result12.xltype = xltypeErr;
  g_result12.val.err = 99;
  return &g_result12;
}

SAMPLE_EXPORT double SampleInfinity() { return std::numeric_limits<double>::infinity(); }

// xlCoerce through Excel12; the host's result goes back with xlbitXLFree so that
// the host frees it once it has read it. A mask of 0 makes a one-argument call.
SAMPLE_EXPORT XLOPER12* SampleCoerce12(XLOPER12* value, int mask) {
  XLOPER12 type = Int12(mask);
  const int rc = mask == 0 ? Excel12(xlCoerce | xlIntl, &g_result12, 1, value)
                           : Excel12(xlCoerce | xlIntl, &g_result12, 2, value, &type);
  if (rc != xlretSuccess) return ReturnRc12(rc);
  g_result12.xltype |= xlbitXLFree;
  return &g_result12;
}

SAMPLE_EXPORT XLOPER* SampleCoerce4(XLOPER* value, int mask) {
  XLOPER type{};
  type.xltype = xltypeInt;
  type.val.w = static_cast<int16_t>(mask);
  const int rc = mask == 0 ? Excel4(xlCoerce | xlIntl, &g_result4, 1, value)
                           : Excel4(xlCoerce | xlIntl, &g_result4, 2, value, &type);
  if (rc != xlretSuccess) return ReturnRc4(rc);
  g_result4.xltype |= xlbitXLFree;
  return &g_result4;
}

SAMPLE_EXPORT XLOPER12* SampleMatch12(XLOPER12* lookup, XLOPER12* array, XLOPER12* type) {
  const int rc = Excel12(xlfMatch | xlIntl, &g_result12, 3, lookup, array, type);
  return rc == xlretSuccess ? &g_result12 : ReturnRc12(rc);
}

SAMPLE_EXPORT XLOPER* SampleMatch4(XLOPER* lookup, XLOPER* array, XLOPER* type) {
  const int rc = Excel4(xlfMatch | xlIntl, &g_result4, 3, lookup, array, type);
  return rc == xlretSuccess ? &g_result4 : ReturnRc4(rc);
}

// INDEX of a reference comes back as a reference the host filled: returned with
// xlbitXLFree, so the host shows its cells and frees it.
SAMPLE_EXPORT XLOPER12* SampleIndex12(XLOPER12* table, XLOPER12* row, XLOPER12* column) {
  const int rc = Excel12(xlfIndex | xlIntl, &g_result12, 3, table, row, column);
  if (rc != xlretSuccess) return ReturnRc12(rc);
  g_result12.xltype |= xlbitXLFree;
  return &g_result12;
}

SAMPLE_EXPORT XLOPER* SampleIndex4(XLOPER* table, XLOPER* row, XLOPER* column) {
  const int rc = Excel4(xlfIndex | xlIntl, &g_result4, 3, table, row, column);
  if (rc != xlretSuccess) return ReturnRc4(rc);
  g_result4.xltype |= xlbitXLFree;
  return &g_result4;
}

SAMPLE_EXPORT double SampleSheetId() {
  XLOPER12 id{};
  if (Excel12(xlSheetId, &id, 0) != xlretSuccess || id.xltype != xltypeRef ||
      id.val.mref.lpmref != nullptr) {
    return -1;
  }
  Excel12(xlFree, nullptr, 1, &id);  // harmless: nothing to free in it
  return static_cast<double>(id.val.mref.idSheet);
}

SAMPLE_EXPORT XLOPER12* SampleForeignXLFree() {
  ReturnText12("not the host's");
  g_result12.xltype |= xlbitXLFree;  // wrong: the host never filled this text
  return &g_result12;
}

SAMPLE_EXPORT XLOPER12* SampleDLLFree() {
  static XLOPER12 out;
  const char16_t text[] = u"freed by xlAutoFree12";
  const size_t n = sizeof text / sizeof text[0] - 1;
  auto* block = static_cast<XCHAR*>(std::malloc((n + 1) * sizeof(XCHAR)));
  if (block == nullptr) return nullptr;
  block[0] = static_cast<XCHAR>(n);
  std::memcpy(block + 1, text, n * sizeof(XCHAR));
  out.xltype = xltypeStr | xlbitDLLFree;
  out.val.str = block;
  return &out;
}

SAMPLE_EXPORT int SampleAutoFreeCount() { return g_autoFreeCalls.load(); }

// Wrong on purpose: the add-in exports no xlAutoFree for plain records.
SAMPLE_EXPORT XLOPER* SampleDLLFree4() {
  ReturnText4("static");
  g_result4.xltype |= xlbitDLLFree;
  return &g_result4;
}

// ---- ledger faults on purpose ----

SAMPLE_EXPORT XLOPER12* SampleLeak(XLOPER12* value) {
  XLOPER12 text{};
  XLOPER12 type = Int12(xltypeStr);
  const int rc = Excel12(xlCoerce, &text, 2, value, &type);  // never handed back
  g_result12 = XLOPER12{};
  g_result12.xltype = xltypeBool;
  g_result12.val.xbool = rc == xlretSuccess;
  return &g_result12;
}

SAMPLE_EXPORT XLOPER12* SampleDoubleFree(XLOPER12* value) {
  XLOPER12 text{};
  XLOPER12 type = Int12(xltypeStr);
  Excel12(xlCoerce, &text, 2, value, &type);
  Excel12(xlFree, nullptr, 1, &text);
  const int rc = Excel12(xlFree, nullptr, 1, &text);  // the second time: a fault the host reports
  g_result12 = XLOPER12{};
  g_result12.xltype = xltypeNum;
  g_result12.val.num = rc;
  return &g_result12;
}

SAMPLE_EXPORT XLOPER12* SampleReturnFreed() {
  XLOPER12 n{};
  n.xltype = xltypeNum;
  n.val.num = 1;
  XLOPER12 type = Int12(xltypeStr);
  g_result12 = XLOPER12{};
  Excel12(xlCoerce, &g_result12, 2, &n, &type);
  Excel12(xlFree, nullptr, 1, &g_result12);
  return &g_result12;  // wrong: the text is gone
}

SAMPLE_EXPORT XLOPER12* SampleUnknownFree() {
  static char16_t own[] = u"\x0003abc";
  XLOPER12 text{};
  text.xltype = xltypeStr;
  text.val.str = own;
  const int rc = Excel12(xlFree, nullptr, 1, &text);
  g_result12 = XLOPER12{};
  g_result12.xltype = xltypeNum;
  g_result12.val.num = rc;
  return &g_result12;
}

// Fills `count` texts through xlCoerce, then hands them all back in one xlFree.
SAMPLE_EXPORT int SampleFree255(int count) {
  if (count < 0 || count > 300) return -1;
  std::vector<XLOPER12> texts(static_cast<size_t>(count));
  std::vector<XLOPER12*> opers;
  XLOPER12 type = Int12(xltypeStr);
  for (int i = 0; i < count; ++i) {
    XLOPER12 n{};
    n.xltype = xltypeNum;
    n.val.num = i;
    if (Excel12(xlCoerce, &texts[static_cast<size_t>(i)], 2, &n, &type) != xlretSuccess) return -2;
    opers.push_back(&texts[static_cast<size_t>(i)]);
  }
  const int rc = Excel12v(xlFree, nullptr, count, opers.data());
  if (rc != xlretSuccess) {  // too many for one call: hand them back one by one
    for (XLOPER12* x : opers) Excel12(xlFree, nullptr, 1, x);
  }
  return rc;
}

// `threads` threads each make `calls` xlCoerce + xlFree pairs; returns how many
// coercions gave the right text.
SAMPLE_EXPORT int SampleThreads(int threads, int calls) {
  std::atomic<int> good{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        XLOPER12 n{};
        n.xltype = xltypeNum;
        n.val.num = t * 100000 + i;
        XLOPER12 type = Int12(xltypeStr);
        XLOPER12 text{};
        if (Excel12(xlCoerce, &text, 2, &n, &type) != xlretSuccess) continue;
        std::u16string got(text.val.str + 1, text.val.str[0]);
        const std::string want = std::to_string(t * 100000 + i);
        if (got == std::u16string(want.begin(), want.end())) ++good;
        Excel12(xlFree, nullptr, 1, &text);
      }
    });
  }
  for (auto& th : pool) th.join();
  return good.load();
}

// ---- thread-safe functions ($): called from several threads at once, so no
// statics; each thread returns its own record ----

namespace {

thread_local XLOPER12 t_result12;
thread_local volatile uint64_t t_sink;  // keeps the work below from being optimised away

XLOPER12* ReturnNumberTS(double x) {
  t_result12 = XLOPER12{};
  t_result12.xltype = xltypeNum;
  t_result12.val.num = x;
  return &t_result12;
}

XLOPER12* ReturnErrorTS(int code) {
  t_result12 = XLOPER12{};
  t_result12.xltype = xltypeErr;
  t_result12.val.err = code;
  return &t_result12;
}

}  // namespace

// The sum of the numbers in `range` (one xlCoerce of the argument), then `work`
// rounds of integer arithmetic so that a cell takes a while, then one xlAbort:
// #N/A when the user has pressed Esc. A count beyond 4,194,303 polls xlAbort after
// each 4,194,304 rounds as well, and stops at the first TRUE.
SAMPLE_EXPORT XLOPER12* SampleSumTS(XLOPER12* range, int work) {
  XLOPER12 values{};
  if (Excel12(xlCoerce, &values, 1, range) != xlretSuccess) return ReturnErrorTS(xlerrValue);
  double sum = 0;
  if (values.xltype == xltypeMulti) {
    const int n = values.val.array.rows * values.val.array.columns;
    for (int i = 0; i < n; ++i) {
      if (values.val.array.lparray[i].xltype == xltypeNum) sum += values.val.array.lparray[i].val.num;
    }
  } else if (values.xltype == xltypeNum) {
    sum = values.val.num;
  }
  Excel12(xlFree, nullptr, 1, &values);
  const auto pressed = [] {
    XLOPER12 answer{};
    return Excel12(xlAbort, &answer, 0) == xlretSuccess && answer.xltype == xltypeBool &&
           answer.val.xbool != 0;
  };
  // A long count polls on the way, as a long computation in Excel should.
  constexpr int kPollEvery = 1 << 22;
  uint64_t mix = static_cast<uint64_t>(sum);
  for (int i = 0; i < work; ++i) {
    mix = mix * 6364136223846793005u + 1442695040888963407u;
    if (i % kPollEvery == kPollEvery - 1 && pressed()) return ReturnErrorTS(xlerrNA);
  }
  t_sink = mix;
  if (pressed()) return ReturnErrorTS(xlerrNA);
  return ReturnNumberTS(sum);
}

// The value of the calling sheet's cell (row, column), 1-based, through a reference
// it builds itself: "rc=64" when the host answers that it is not computed yet.
SAMPLE_EXPORT XLOPER12* SamplePeekTS(int row, int column) {
  XLOPER12 ref{};
  ref.xltype = xltypeSRef;
  ref.val.sref.count = 1;
  ref.val.sref.ref = {row - 1, row - 1, column - 1, column - 1};
  t_result12 = XLOPER12{};
  const int rc = Excel12(xlCoerce, &t_result12, 1, &ref);
  if (rc != xlretSuccess) {
    // A plain array: thread-locals with destructors crash at thread exit on mingw-w64.
    static thread_local XCHAR text[16];
    const std::string ascii = "rc=" + std::to_string(rc);
    text[0] = static_cast<XCHAR>(ascii.size());
    for (size_t i = 0; i < ascii.size(); ++i) text[i + 1] = static_cast<XCHAR>(ascii[i]);
    t_result12 = XLOPER12{};
    t_result12.xltype = xltypeStr;
    t_result12.val.str = text;
    return &t_result12;
  }
  t_result12.xltype |= xlbitXLFree;  // the host frees what it filled once it has read it
  return &t_result12;
}

// xlAbort's answer; with `clear` non-zero asked with FALSE, which clears the break.
SAMPLE_EXPORT XLOPER12* SampleAbortTS(int clear) {
  XLOPER12 no{};
  no.xltype = xltypeBool;
  no.val.xbool = 0;
  t_result12 = XLOPER12{};
  const int rc = clear != 0 ? Excel12(xlAbort, &t_result12, 1, &no) : Excel12(xlAbort, &t_result12, 0);
  return rc == xlretSuccess ? &t_result12 : ReturnErrorTS(xlerrValue);
}

// Waits up to `ms` milliseconds, polling xlAbort each millisecond: #N/A as soon as it
// answers TRUE (so a time limit is seen however long the host took to start), else
// the milliseconds.
SAMPLE_EXPORT XLOPER12* SampleWaitAbortTS(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    XLOPER12 answer{};
    if (Excel12(xlAbort, &answer, 0) == xlretSuccess && answer.xltype == xltypeBool &&
        answer.val.xbool != 0)
      return ReturnErrorTS(xlerrNA);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ReturnNumberTS(ms);
}

// Waits `ms` milliseconds without polling xlAbort, as a long call that knows nothing
// of the user's Esc.
SAMPLE_EXPORT double SampleSleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return ms;
}
