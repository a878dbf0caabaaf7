// probe_addin.cpp: one probe per rule of the host's strictness (host/capi/rules.cpp):
// each worksheet function makes one callback as a given kind of caller, or one fault
// on purpose, and shows what the host answered.
//
// Like tests/host/sample_addin it depends on nothing of the framework in addin/: it
// finds MdCallBack12 itself. A probe that shows a return code gives it as a number;
// one that shows a value hands back the host's record with xlbitXLFree.
//
// Ownership: result records are thread-local statics of the module (thread-safe
// probes run on several threads at once), except the xlbitDLLFree result, a heap
// block xlAutoFree12 releases.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "xlapi.h"

#include "raw_addin.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif

#define PROBE_EXPORT RAW_ADDIN_EXPORT

namespace {

XLOPER12* Rc(int rc) {
  t_result = Num(rc);
  return &t_result;
}

// The host's answer, handed back to it with xlbitXLFree; a failed call shows "rc=N".
XLOPER12* Answer(int rc, const XLOPER12& got) {
  if (rc != xlretSuccess) return Text("rc=" + std::to_string(rc));
  t_result = got;
  t_result.xltype |= xlbitXLFree;
  return &t_result;
}

// "Ref 1 2:2:1:1" for a reference the host handed out; freed here.
XLOPER12* DescribeRef(int rc, XLOPER12& ref) {
  if (rc != xlretSuccess) return Text("rc=" + std::to_string(rc));
  std::string s;
  if (ref.xltype == xltypeRef && ref.val.mref.lpmref != nullptr) {
    const XLREF12& a = ref.val.mref.lpmref->reftbl[0];
    s = "Ref " + std::to_string(a.rwFirst) + ":" + std::to_string(a.rwLast) + ":" +
        std::to_string(a.colFirst) + ":" + std::to_string(a.colLast);
  } else if (ref.xltype == xltypeErr) {
    s = "Err " + std::to_string(ref.val.err);
  } else {
    s = "type " + std::to_string(ref.xltype);
  }
  Excel12(xlFree, nullptr, 1, &ref);
  return Text(s);
}

int SetName() {
  Text12 name("probe.name");
  XLOPER12 one = Num(1), r{};
  return Excel12(xlfSetName, &r, 2, &name.oper, &one);
}

int ClearBreak() {
  XLOPER12 no = Bool(false), r{};
  return Excel12(xlAbort, &r, 1, &no);
}

int Alert() {
  Text12 text("from a function");
  XLOPER12 r{};
  return Excel12(xlcAlert, &r, 1, &text.oper);
}

XLOPER12* GetCell(int type) {
  XLOPER12 t = Num(type), caller{}, r{};
  Excel12(xlfCaller, &caller, 0);
  const int rc = Excel12(xlfGetCell, &r, 2, &t, &caller);
  Excel12(xlFree, nullptr, 1, &caller);
  return Answer(rc, r);
}

int Udf(const char* name) {
  Text12 f(name);
  XLOPER12 x = Num(2), r{};
  const int rc = Excel12(xlUDF, &r, 2, &f.oper, &x);
  Excel12(xlFree, nullptr, 1, &r);
  return rc;
}

int RegisterAgain() {
  XLOPER12 path{}, r{};
  Excel12(xlGetName, &path, 0);
  Text12 proc("ProbeSafe"), type("UU$"), name("ProbeSafe");
  const int rc = Excel12(xlfRegister, &r, 4, &path, &proc.oper, &type.oper, &name.oper);
  Excel12(xlFree, nullptr, 1, &path);
  return rc;
}

// xlAutoFree12's own callbacks, as it found them.
int g_autoFreeCoerce = -1;
int g_autoFreeFree = -1;

struct Row {
  const char* procedure;
  const char* type;
  const char* name;
};

const Row kRows[] = {
    {"ProbeSafe", "UU$", "ProbeSafe"},   // a thread-safe function to call back
    {"ProbeSafe", "UU$", "ProbeAlias"},  // the same procedure under a second name
    {"ProbePlain", "UU", "ProbePlain"},  // a function without $
    {"ProbeSetNameTS", "U$", "ProbeSetNameTS"},
    {"ProbeRegisterTS", "U$", "ProbeRegisterTS"},
    {"ProbeClearBreakTS", "U$", "ProbeClearBreakTS"},
    {"ProbeClearBreak", "U", "ProbeClearBreak"},
    {"ProbeUdfTS", "UC%$", "ProbeUdfTS"},
    {"ProbeUdf", "UC%", "ProbeUdf"},
    {"ProbeGetCellTS", "UJ$", "ProbeGetCellTS"},
    {"ProbeGetCell", "UJ", "ProbeGetCell"},
    {"ProbeGetCellMacro", "UJ#", "ProbeGetCellMacro"},
    {"ProbeAlert", "U", "ProbeAlert"},
    {"ProbeAlertMacro", "U#", "ProbeAlertMacro"},
    {"ProbeAlertTS", "U$", "ProbeAlertTS"},
    {"ProbeSetNameCluster", "U&", "ProbeSetNameCluster"},
    {"ProbeCluster", "QQ&", "ProbeCluster"},
    {"ProbeDllFree", "U", "ProbeDllFree"},
    {"ProbeAutoFreeCalls", "UU", "ProbeAutoFreeCalls"},
    {"ProbeOwnThread", "U", "ProbeOwnThread"},
    {"ProbeCaller", "U", "ProbeCaller"},
    {"ProbeCallerTS", "U$", "ProbeCallerTS"},
    {"ProbeCallerMacro", "U#", "ProbeCallerMacro"},
    {"ProbeSheetNm", "U", "ProbeSheetNm"},
    {"ProbeEvaluate", "UC%", "ProbeEvaluate"},
    {"ProbeEvaluateTS", "UC%$", "ProbeEvaluateTS"},
    {"ProbeUnregister", "UB", "ProbeUnregister"},
    {"ProbeBelow", "UU", "ProbeBelow"},
    {"ProbeBelowMacro", "UU#", "ProbeBelowMacro"},
    {"ProbeJ", "UJ", "ProbeJ"},
    {"ProbeH", "UH", "ProbeH"},
    {"ProbeCoerceNil", "UU", "ProbeCoerceNil"},
    {"ProbeUnsupported", "U", "ProbeUnsupported"},
    {"ProbeThrow", "U", "ProbeThrow"},
    {"ProbeLeak", "U", "ProbeLeak"},
    {"ProbeCrash", "UQU", "ProbeCrash"},
    {"ProbeAsync", ">QX", "ProbeAsync"},
    {"ProbeAsyncNow", ">QX", "ProbeAsyncNow"},
    {"ProbeAsyncTwice", ">QX", "ProbeAsyncTwice"},
    {"ProbeAsyncLast", "UU", "ProbeAsyncLast"},
    {"ProbeAsyncCoerce", ">QX$", "ProbeAsyncCoerce"},
    {"ProbeUpper", "1F", "ProbeUpper"},
    {"ProbeUpperWide", "1F%", "ProbeUpperWide"},
    {"ProbeTwice", "1E", "ProbeTwice"},
    {"ProbeTwiceFirst", ">E", "ProbeTwiceFirst"},
    {"ProbeRegisterOrdinal", "U", "ProbeRegisterOrdinal"},
    {"ProbeUnmapped", "U", "ProbeUnmapped"},
    {"ProbeCallerCluster", "Q&", "ProbeCallerCluster"},
    {"ProbeBelowCluster", "QQ&", "ProbeBelowCluster"},
    {"ProbeOnCluster", "QQ&", "ProbeOnCluster"},
    {"ProbeCall", "UJUUUUU", "ProbeCall"},
    {"ProbeCallTS", "UJUUUUU$", "ProbeCallTS"},
    {"ProbeCallCluster", "QJQQQQQ&", "ProbeCallCluster"},
    {"ProbeCallerSpill", "U", "ProbeCallerSpill"},
    {"ProbeOpenCaller", "U", "ProbeOpenCaller"},
    {"ProbeBadRef", "U", "ProbeBadRef"},
    {"ProbeUnmappedElement", "U", "ProbeUnmappedElement"},
};

// What xlfCaller answered inside xlAutoOpen.
std::string g_openCaller;

// The threads of the asynchronous probes, joined when the add-in closes.
std::mutex g_threadsLock;
std::vector<std::thread> g_threads;
std::atomic<int> g_asyncLast{-1};  // the return code of the latest xlAsyncReturn a probe made

void Later(std::thread t) {
  std::lock_guard<std::mutex> held(g_threadsLock);
  g_threads.push_back(std::move(t));
}

int AsyncReturn(XLOPER12 handle, XLOPER12 value) {
  XLOPER12 r{};
  return Excel12(xlAsyncReturn, &r, 2, &handle, &value);
}

}  // namespace

PROBE_EXPORT int xlAutoOpen() {
  XLOPER12 caller{};
  const int rc = Excel12(xlfCaller, &caller, 0);
  g_openCaller = rc != xlretSuccess           ? "rc=" + std::to_string(rc)
                 : caller.xltype == xltypeErr ? "Err " + std::to_string(caller.val.err)
                                              : "type " + std::to_string(caller.xltype);
  Excel12(xlFree, nullptr, 1, &caller);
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

PROBE_EXPORT int xlAutoClose() {
  std::lock_guard<std::mutex> held(g_threadsLock);
  for (std::thread& t : g_threads) t.join();
  g_threads.clear();
  return 1;
}

PROBE_EXPORT void xlAutoFree12(XLOPER12* x) {
  XLOPER12 n = Num(1), r{};
  g_autoFreeCoerce = Excel12(xlCoerce, &r, 1, &n);  // refused: only xlFree here
  g_autoFreeFree = Excel12(xlFree, nullptr, 1, &r);
  if ((x->xltype & ~xlbitDLLFree) == xltypeStr) std::free(x->val.str);
}

PROBE_EXPORT XLOPER12* ProbeSafe(XLOPER12* x) {
  t_result = *x;
  return &t_result;
}
PROBE_EXPORT XLOPER12* ProbePlain(XLOPER12* x) { return ProbeSafe(x); }

PROBE_EXPORT XLOPER12* ProbeSetNameTS() { return Rc(SetName()); }
PROBE_EXPORT XLOPER12* ProbeSetNameCluster() { return Rc(SetName()); }
PROBE_EXPORT XLOPER12* ProbeRegisterTS() { return Rc(RegisterAgain()); }
PROBE_EXPORT XLOPER12* ProbeClearBreakTS() { return Rc(ClearBreak()); }
PROBE_EXPORT XLOPER12* ProbeClearBreak() { return Rc(ClearBreak()); }
PROBE_EXPORT XLOPER12* ProbeAlert() { return Rc(Alert()); }
PROBE_EXPORT XLOPER12* ProbeAlertMacro() { return Rc(Alert()); }
PROBE_EXPORT XLOPER12* ProbeAlertTS() { return Rc(Alert()); }

std::string Ascii(const XCHAR* s) {
  std::string out;
  for (; *s != 0; ++s) out += static_cast<char>(*s);
  return out;
}
PROBE_EXPORT XLOPER12* ProbeUdfTS(const XCHAR* name) { return Rc(Udf(Ascii(name).c_str())); }
PROBE_EXPORT XLOPER12* ProbeUdf(const XCHAR* name) { return Rc(Udf(Ascii(name).c_str())); }

PROBE_EXPORT XLOPER12* ProbeGetCellTS(int type) { return GetCell(type); }
PROBE_EXPORT XLOPER12* ProbeGetCell(int type) { return GetCell(type); }
PROBE_EXPORT XLOPER12* ProbeGetCellMacro(int type) { return GetCell(type); }

PROBE_EXPORT XLOPER12* ProbeCluster(XLOPER12* x) { return ProbeSafe(x); }

PROBE_EXPORT XLOPER12* ProbeDllFree() {
  t_result = XLOPER12{};
  auto* s = static_cast<XCHAR*>(std::malloc(4 * sizeof(XCHAR)));
  s[0] = 3;
  s[1] = u'd';
  s[2] = u'l';
  s[3] = u'l';
  t_result.xltype = xltypeStr | xlbitDLLFree;
  t_result.val.str = s;
  return &t_result;
}
PROBE_EXPORT XLOPER12* ProbeAutoFreeCalls(XLOPER12*) {  // after the cell given
  return Text("coerce=" + std::to_string(g_autoFreeCoerce) +
              " free=" + std::to_string(g_autoFreeFree));
}

PROBE_EXPORT XLOPER12* ProbeOwnThread() {
  int rc = -1;
  std::thread([&] {
    XLOPER12 id{};
    rc = Excel12(xlSheetId, &id, 0);
  }).join();
  return Rc(rc);
}

PROBE_EXPORT XLOPER12* ProbeCaller() {
  XLOPER12 r{};
  const int rc = Excel12(xlfCaller, &r, 0);
  return DescribeRef(rc, r);
}
PROBE_EXPORT XLOPER12* ProbeCallerTS() { return ProbeCaller(); }
PROBE_EXPORT XLOPER12* ProbeCallerMacro() { return ProbeCaller(); }

PROBE_EXPORT XLOPER12* ProbeSheetNm() {
  XLOPER12 caller{}, name{};
  Excel12(xlfCaller, &caller, 0);
  const int rc = Excel12(xlSheetNm, &name, 1, &caller);
  Excel12(xlFree, nullptr, 1, &caller);
  return Answer(rc, name);
}

PROBE_EXPORT XLOPER12* ProbeEvaluate(const XCHAR* formula) {
  Text12 f(Ascii(formula).c_str());
  XLOPER12 r{};
  return Answer(Excel12(xlfEvaluate, &r, 1, &f.oper), r);
}
PROBE_EXPORT XLOPER12* ProbeEvaluateTS(const XCHAR* formula) { return ProbeEvaluate(formula); }

// Unregisters the function whose registration identifier is given.
PROBE_EXPORT XLOPER12* ProbeUnregister(double id) {
  XLOPER12 which = Num(id), r{};
  return Answer(Excel12(xlfUnregister, &r, 1, &which), r);
}

// The value of the cell below the one given, which no reference of the formula covers.
XLOPER12* Below(XLOPER12* ref) {
  if (ref->xltype != xltypeSRef) return Text("not a reference");
  XLOPER12 below = *ref, r{};
  ++below.val.sref.ref.rwFirst;
  ++below.val.sref.ref.rwLast;
  const int rc = Excel12(xlCoerce, &r, 1, &below);
  return Answer(rc, r);
}
PROBE_EXPORT XLOPER12* ProbeBelow(XLOPER12* ref) { return Below(ref); }
PROBE_EXPORT XLOPER12* ProbeBelowMacro(XLOPER12* ref) { return Below(ref); }

PROBE_EXPORT XLOPER12* ProbeJ(int n) {
  t_result = Num(n);
  return &t_result;
}
PROBE_EXPORT XLOPER12* ProbeH(unsigned short n) {
  t_result = Num(n);
  return &t_result;
}

PROBE_EXPORT XLOPER12* ProbeCoerceNil(XLOPER12* x) {
  XLOPER12 nil{}, r{};
  nil.xltype = xltypeNil;
  return Answer(Excel12(xlCoerce, &r, 2, x, &nil), r);
}

PROBE_EXPORT XLOPER12* ProbeUnsupported() {
  XLOPER12 r{};
  return Rc(Excel12(xlStack, &r, 0));
}

PROBE_EXPORT XLOPER12* ProbeThrow() { throw std::runtime_error("boom"); }

PROBE_EXPORT XLOPER12* ProbeLeak() {
  XLOPER12 n = Num(42), type = Num(xltypeStr), r{};
  Excel12(xlCoerce, &r, 2, &n, &type);  // never handed back
  return Rc(0);
}

// Writes through a null pointer when given TRUE: a crash in add-in code.
PROBE_EXPORT XLOPER12* ProbeCrash(XLOPER12* x, XLOPER12*) {
  if (x->xltype == xltypeBool && x->val.xbool != 0) {
    volatile uintptr_t nowhere = 8;  // not null, so that UBSan lets the store fault
    *reinterpret_cast<volatile int*>(nowhere) = 1;
  }
  return Rc(0);
}

// ---- asynchronous functions: the handle is copied, the value given later ----

// Twice its number, from a thread of its own 20 ms later.
PROBE_EXPORT void ProbeAsync(XLOPER12* x, XLOPER12* handle) {
  const XLOPER12 h = *handle;
  const double n = x->xltype == xltypeNum ? x->val.num : 0;
  Later(std::thread([h, n] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_asyncLast = AsyncReturn(h, Num(2 * n));
  }));
}

// Its value given before it returns.
PROBE_EXPORT void ProbeAsyncNow(XLOPER12* x, XLOPER12* handle) { AsyncReturn(*handle, *x); }

// Given twice: the second answer is xlretInvAsynchronousContext.
PROBE_EXPORT void ProbeAsyncTwice(XLOPER12* x, XLOPER12* handle) {
  AsyncReturn(*handle, *x);
  g_asyncLast = AsyncReturn(*handle, *x);
}

PROBE_EXPORT XLOPER12* ProbeAsyncLast(XLOPER12*) { return Rc(g_asyncLast); }

// Its thread tries another callback first (refused: only xlAsyncReturn is taken there)
// and gives that return code as the value.
PROBE_EXPORT void ProbeAsyncCoerce(XLOPER12* x, XLOPER12* handle) {
  const XLOPER12 h = *handle, v = *x;
  Later(std::thread([h, v] {
    XLOPER12 copy = v, r{};
    const int rc = Excel12(xlCoerce, &r, 1, &copy);
    AsyncReturn(h, Num(rc));
  }));
}

// ---- results in place ----

PROBE_EXPORT void ProbeUpper(char* s) {
  for (; *s != 0; ++s)
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 32);
}
PROBE_EXPORT void ProbeUpperWide(XCHAR* s) {
  for (; *s != 0; ++s)
    if (*s >= u'a' && *s <= u'z') *s = static_cast<XCHAR>(*s - 32);
}
PROBE_EXPORT void ProbeTwice(double* x) { *x *= 2; }
PROBE_EXPORT void ProbeTwiceFirst(double* x) { *x *= 2; }

// ---- a procedure by its ordinal (ProbeSafe is export 4, ProbeAddin.def) ----

// Registers ProbeOrdinal by ordinal, then calls it with 7 through xlUDF (by name, when
// the call is made: cells computed in the same calculation found their functions
// before it).
PROBE_EXPORT XLOPER12* ProbeRegisterOrdinal() {
  XLOPER12 path{}, id{};
  Excel12(xlGetName, &path, 0);
  XLOPER12 ordinal = Num(4);
  Text12 type("UU"), name("ProbeOrdinal");
  Excel12(xlfRegister, &id, 4, &path, &ordinal, &type.oper, &name.oper);
  Excel12(xlFree, nullptr, 1, &path);
  XLOPER12 seven = Num(7), r{};
  return Answer(Excel12(xlUDF, &r, 2, &name.oper, &seven), r);
}

// ---- a result in memory the add-in gave back to the system ----

// A text whose block was unmapped before the host reads it: the host must say so,
// not crash.
PROBE_EXPORT XLOPER12* ProbeUnmapped() {
  const size_t page = 65536;
#ifdef _WIN32
  void* block = VirtualAlloc(nullptr, page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
  void* block = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#endif
  auto* text = static_cast<XCHAR*>(block);
  text[0] = 2;
  text[1] = u'o';
  text[2] = u'k';
#ifdef _WIN32
  VirtualFree(block, 0, MEM_RELEASE);
#else
  munmap(block, page);
#endif
  t_result = XLOPER12{};
  t_result.xltype = xltypeStr;
  t_result.val.str = text;
  return &t_result;
}

// ---- the caller's range, cluster-safe functions, Excel's functions by number ----

PROBE_EXPORT XLOPER12* ProbeCallerCluster() { return ProbeCaller(); }

// A cluster-safe function reading a cell it made a reference to itself.
PROBE_EXPORT XLOPER12* ProbeBelowCluster(XLOPER12*) {
  XLOPER12 a1{}, r{};
  a1.xltype = xltypeSRef;
  a1.val.sref.count = 1;
  const int rc = Excel12(xlCoerce, &r, 1, &a1);
  return Answer(rc, r);
}

// A cluster-safe function converts its own value and asks whether it runs on a cluster.
PROBE_EXPORT XLOPER12* ProbeOnCluster(XLOPER12* x) {
  XLOPER12 type = Num(xltypeStr), text{}, where{};
  const int coerced = Excel12(xlCoerce, &text, 2, x, &type);
  const int asked = Excel12(xlRunningOnCluster, &where, 0);
  std::string s = "coerce=" + std::to_string(coerced) + " cluster=" + std::to_string(asked);
  if (asked == xlretSuccess && where.xltype == xltypeInt)
    s += " int " + std::to_string(where.val.w);
  Excel12(xlFree, nullptr, 1, &text);
  return Text(s);
}

// Excel's function `fn` with the arguments given (up to the last one not omitted).
XLOPER12* Call(int fn, XLOPER12* a, XLOPER12* b, XLOPER12* c, XLOPER12* d, XLOPER12* e) {
  XLOPER12* args[] = {a, b, c, d, e};
  int count = 5;
  while (count > 0 && (args[count - 1]->xltype & ~xlbitXLFree) == xltypeMissing) --count;
  XLOPER12 r{};
  const int rc = Excel12v(fn, &r, count, args);
  if (rc == xlretSuccess && r.xltype == xltypeRef) {  // its value, as a formula shows it
    XLOPER12 v{};
    Excel12(xlCoerce, &v, 1, &r);
    Excel12(xlFree, nullptr, 1, &r);
    return Answer(rc, v);
  }
  return Answer(rc, r);
}
PROBE_EXPORT XLOPER12* ProbeCall(int fn, XLOPER12* a, XLOPER12* b, XLOPER12* c, XLOPER12* d,
                                 XLOPER12* e) {
  return Call(fn, a, b, c, d, e);
}
PROBE_EXPORT XLOPER12* ProbeCallTS(int fn, XLOPER12* a, XLOPER12* b, XLOPER12* c, XLOPER12* d,
                                   XLOPER12* e) {
  return Call(fn, a, b, c, d, e);
}
PROBE_EXPORT XLOPER12* ProbeCallCluster(int fn, XLOPER12* a, XLOPER12* b, XLOPER12* c, XLOPER12* d,
                                        XLOPER12* e) {
  return Call(fn, a, b, c, d, e);
}

// Two rows that spill, each the caller as ProbeCaller describes it.
thread_local XLOPER12 t_rows[2];
PROBE_EXPORT XLOPER12* ProbeCallerSpill() {
  XLOPER12 r{};
  const int rc = Excel12(xlfCaller, &r, 0);
  t_rows[0] = *DescribeRef(rc, r);
  static thread_local std::u16string first;
  first = t_text;
  t_rows[0].val.str = first.data();
  t_rows[1] = t_rows[0];
  t_result = XLOPER12{};
  t_result.xltype = xltypeMulti;
  t_result.val.array.lparray = t_rows;
  t_result.val.array.rows = 2;
  t_result.val.array.columns = 1;
  return &t_result;
}

PROBE_EXPORT XLOPER12* ProbeOpenCaller() { return Text(g_openCaller); }

// A reference whose table claims more areas than its block holds, the block ending
// where readable memory ends.
PROBE_EXPORT XLOPER12* ProbeBadRef() {
  const size_t page = 65536;
#ifdef _WIN32
  void* block = VirtualAlloc(nullptr, 2 * page, MEM_RESERVE, PAGE_NOACCESS);
  VirtualAlloc(block, page, MEM_COMMIT, PAGE_READWRITE);  // the second page stays reserved
#else
  void* block = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(static_cast<char*>(block) + page, page);  // nothing mapped after the first
#endif
  auto* table = reinterpret_cast<XLMREF12*>(static_cast<char*>(block) + page - sizeof(XLMREF12));
  table->count = 60000;
  table->reftbl[0] = XLREF12{0, 0, 0, 0};
  t_result = XLOPER12{};
  t_result.xltype = xltypeRef;
  t_result.val.mref.lpmref = table;
  t_result.val.mref.idSheet = 1;
  return &t_result;  // the first page stays mapped (one per call, a probe's)
}

// An array whose second element's text was given back to the system.
thread_local XLOPER12 t_elements[2];
PROBE_EXPORT XLOPER12* ProbeUnmappedElement() {
  const size_t page = 65536;
#ifdef _WIN32
  void* block = VirtualAlloc(nullptr, page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  VirtualFree(block, 0, MEM_RELEASE);
#else
  void* block = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(block, page);
#endif
  t_elements[0] = Num(1);
  t_elements[1] = XLOPER12{};
  t_elements[1].xltype = xltypeStr;
  t_elements[1].val.str = static_cast<XCHAR*>(block);
  t_result = XLOPER12{};
  t_result.xltype = xltypeMulti;
  t_result.val.array.lparray = t_elements;
  t_result.val.array.rows = 1;
  t_result.val.array.columns = 2;
  return &t_result;
}
