// fuzz_standin.cpp: the stand-in's state and the callbacks a host exports.
#include <cstdarg>

#include "fuzz_standin.h"

#define FUZZ_EXPORT extern "C" __attribute__((visibility("default")))

namespace fuzz {
FuzzedDataProvider* g_in = nullptr;
std::set<void*> g_out;
}  // namespace fuzz

using fuzz::Answer;

FUZZ_EXPORT int MdCallBack12(int xlfn, int count, XLOPER12** opers, XLOPER12* result) {
  return Answer(xlfn, count, opers, result);
}

FUZZ_EXPORT int XlHostCallback4(int xlfn, int count, XLOPER** opers, XLOPER* result) {
  return Answer(xlfn, count, opers, result);
}

// The add-in imports Excel4 from XLCall32; here the stand-in is linked in.
extern "C" int Excel4(int xlfn, XLOPER* result, int count, ...) {
  XLOPER* opers[kMaxCallbackArgs + 1] = {};
  if (count < 0 || count > kMaxCallbackArgs) return xlretInvCount;
  va_list args;
  va_start(args, count);
  for (int i = 0; i < count; ++i) opers[i] = va_arg(args, XLOPER*);
  va_end(args);
  return Answer(xlfn, count, opers, result);
}
