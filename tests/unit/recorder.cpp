// recorder.cpp: see recorder.h.
#include "recorder.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#ifdef _WIN32
#define RECORDER_EXPORT extern "C" __declspec(dllexport)
#else
#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace recorder {
namespace {

std::recursive_mutex g_mutex;  // the add-in may call from several threads
std::vector<Call> g_calls;
Answer12 g_answer12;
Answer4 g_answer4;
std::set<void*> g_blocks;  // handed out, not yet freed
int g_free_faults = 0;

void* Track(void* block) {
  g_blocks.insert(block);
  return block;
}

void Release(void* block) {
  if (block == nullptr) return;
  auto it = g_blocks.find(block);
  if (it == g_blocks.end()) {
    ++g_free_faults;
    return;
  }
  g_blocks.erase(it);
  std::free(block);
}

Arg Snapshot(const XLOPER12* x) {
  Arg a;
  if (x == nullptr) return a;
  a.type = x->xltype;
  a.wide = *x;
  if (x->xltype == xltypeStr && x->val.str != nullptr) a.text = Text12(x->val.str);
  if (x->xltype == xltypeSRef) a.areas.push_back(x->val.sref.ref);
  if (x->xltype == xltypeRef) {
    a.sheet = x->val.mref.idSheet;
    if (x->val.mref.lpmref != nullptr) {
      for (int i = 0; i < x->val.mref.lpmref->count; ++i) {
        a.areas.push_back(x->val.mref.lpmref->reftbl[i]);
      }
    }
  }
  return a;
}

XLREF12 Widen(const XLREF& r) { return XLREF12{r.rwFirst, r.rwLast, r.colFirst, r.colLast}; }

Arg Snapshot(const XLOPER* x) {
  Arg a;
  if (x == nullptr) return a;
  a.type = x->xltype;
  a.plain = *x;
  if (x->xltype == xltypeStr && x->val.str != nullptr) {
    const std::string t = Text4(x->val.str);
    a.text.assign(t.begin(), t.end());
  }
  if (x->xltype == xltypeSRef) a.areas.push_back(Widen(x->val.sref.ref));
  if (x->xltype == xltypeRef) {
    a.sheet = x->val.mref.idSheet;
    if (x->val.mref.lpmref != nullptr) {
      for (int i = 0; i < x->val.mref.lpmref->count; ++i) {
        a.areas.push_back(Widen(x->val.mref.lpmref->reftbl[i]));
      }
    }
  }
  return a;
}

// The integer a value coerces to, as the spreadsheet does; false if none.
bool ToInteger(uint32_t type, double num, int32_t w, const std::u16string& text, int32_t* out) {
  double d = 0;
  if (type == xltypeNum) {
    d = num;
  } else if (type == xltypeInt) {
    d = w;
  } else if (type == xltypeBool) {
    d = w != 0;
  } else if (type == xltypeStr) {
    std::string s(text.begin(), text.end());
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size()) return false;
  } else {
    return false;
  }
  if (!std::isfinite(d)) return false;
  *out = static_cast<int32_t>(d);
  return true;
}

// xlFree: gives back the texts and reference tables of the records, either width.
template <class Oper>
int FreeRecords(int count, Oper** opers) {
  for (int i = 0; i < count; ++i) {
    Oper* x = opers[i];
    if (x->xltype == xltypeStr) Release(x->val.str);
    if (x->xltype == xltypeRef) Release(x->val.mref.lpmref);
  }
  return xlretSuccess;
}

// xlCoerce of a reference to the active sheet into a full reference, either width.
template <class Table, class Oper>
int CoerceToFullReference(const Oper* x, Oper* result) {
  auto* table = static_cast<Table*>(Track(std::malloc(sizeof(Table))));
  table->count = 1;
  table->reftbl[0] = x->val.sref.ref;
  result->xltype = xltypeRef;
  result->val.mref.lpmref = table;
  result->val.mref.idSheet = kActiveSheet;
  return xlretSuccess;
}

}  // namespace

XCHAR* NewText12(const std::u16string& text) {
  auto* block = static_cast<XCHAR*>(Track(std::malloc((text.size() + 2) * sizeof(XCHAR))));
  block[0] = static_cast<XCHAR>(text.size());
  std::memcpy(block + 1, text.data(), text.size() * sizeof(XCHAR));
  block[text.size() + 1] = 0;
  return block;
}

char* NewText4(const std::string& text) {
  auto* block = static_cast<char*>(Track(std::malloc(text.size() + 2)));
  block[0] = static_cast<char>(text.size());
  std::memcpy(block + 1, text.data(), text.size());
  block[text.size() + 1] = 0;
  return block;
}

std::u16string Text12(const XCHAR* counted) {
  return counted == nullptr ? std::u16string() : std::u16string(counted + 1, counted[0]);
}

std::string Text4(const char* counted) {
  if (counted == nullptr) return {};
  return std::string(counted + 1, static_cast<unsigned char>(counted[0]));
}

int OutstandingBlocks() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return static_cast<int>(g_blocks.size());
}

int FreeFaults() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return g_free_faults;
}

void Reset() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_calls.clear();
  g_answer12 = nullptr;
  g_answer4 = nullptr;
  for (void* block : g_blocks) std::free(block);
  g_blocks.clear();
  g_free_faults = 0;
}

std::vector<Call>& Calls() { return g_calls; }
void SetAnswer12(Answer12 answer) { g_answer12 = std::move(answer); }
void SetAnswer4(Answer4 answer) { g_answer4 = std::move(answer); }

int DefaultAnswer12(int xlfn, int count, XLOPER12** opers, XLOPER12* result) {
  switch (xlfn & ~xlIntl) {
    case xlFree:
      return FreeRecords(count, opers);
    case xlGetName:
      result->xltype = xltypeStr;
      result->val.str = NewText12(kAddinPath);
      return xlretSuccess;
    case xlSheetId:
      result->xltype = xltypeRef;
      result->val.mref.lpmref = nullptr;
      result->val.mref.idSheet = kActiveSheet;
      return xlretSuccess;
    case xlfRegister:
      if (result != nullptr) {
        result->xltype = xltypeNum;
        result->val.num = 42;
      }
      return xlretSuccess;
    case xlfSetName:
      if (result != nullptr) {
        result->xltype = xltypeBool;
        result->val.xbool = 1;
      }
      return xlretSuccess;
    case xlcAlert & ~xlIntl:
      return xlretSuccess;
    case xlCoerce: {
      if (count < 1) return xlretInvCount;
      const XLOPER12* x = opers[0];
      const uint32_t wanted =
          count >= 2 && opers[1]->xltype == xltypeInt ? static_cast<uint32_t>(opers[1]->val.w) : 0;
      if (wanted == xltypeInt) {
        const std::u16string text = x->xltype == xltypeStr ? Text12(x->val.str) : u"";
        int32_t v = 0;
        if (!ToInteger(x->xltype, x->val.num, x->val.w, text, &v)) return xlretFailed;
        result->xltype = xltypeInt;
        result->val.w = v;
        return xlretSuccess;
      }
      if (wanted == xltypeRef && x->xltype == xltypeSRef) {
        return CoerceToFullReference<XLMREF12>(x, result);
      }
      return xlretFailed;
    }
    default:
      return xlretInvXlfn;
  }
}

int DefaultAnswer4(int xlfn, int count, XLOPER** opers, XLOPER* result) {
  switch (xlfn & ~xlIntl) {
    case xlFree:
      return FreeRecords(count, opers);
    case xlSheetId:
      result->xltype = xltypeRef;
      result->val.mref.lpmref = nullptr;
      result->val.mref.idSheet = kActiveSheet;
      return xlretSuccess;
    case xlCoerce: {
      if (count < 1) return xlretInvCount;
      const XLOPER* x = opers[0];
      const uint32_t wanted =
          count >= 2 && opers[1]->xltype == xltypeInt ? static_cast<uint32_t>(opers[1]->val.w) : 0;
      if (wanted == xltypeRef && x->xltype == xltypeSRef) {
        return CoerceToFullReference<XLMREF>(x, result);
      }
      return xlretFailed;
    }
    default:
      return xlretInvXlfn;
  }
}

}  // namespace recorder

RECORDER_EXPORT int MdCallBack12(int xlfn, int count, XLOPER12** opers, XLOPER12* result) {
  using namespace recorder;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  Call call;
  call.wide = true;
  call.xlfn = xlfn;
  call.count = count;
  call.has_result = result != nullptr;
  for (int i = 0; i < count; ++i) call.args.push_back(Snapshot(opers[i]));
  call.code = g_answer12 ? g_answer12(xlfn, count, opers, result)
                         : DefaultAnswer12(xlfn, count, opers, result);
  g_calls.push_back(std::move(call));
  return g_calls.back().code;
}

RECORDER_EXPORT int XlHostCallback4(int xlfn, int count, XLOPER** opers, XLOPER* result) {
  using namespace recorder;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  Call call;
  call.wide = false;
  call.xlfn = xlfn;
  call.count = count;
  call.has_result = result != nullptr;
  for (int i = 0; i < count; ++i) call.args.push_back(Snapshot(opers[i]));
  call.code = g_answer4 ? g_answer4(xlfn, count, opers, result)
                        : DefaultAnswer4(xlfn, count, opers, result);
  g_calls.push_back(std::move(call));
  return g_calls.back().code;
}
