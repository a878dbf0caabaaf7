// XLCall32.cpp: the stand-in for the spreadsheet's XLCall32 library.
//
// An add-in imports Excel4 from here (ordinal 2 on Windows). Every call is
// handed, as an array of argument pointers, to the host program's export
// "XlHostCallback4", found by name in the process's main module, in the way the
// add-in's own bridge finds "MdCallBack12". Without such a host every call
// answers xlretFailed.
#include <atomic>
#include <cstdarg>

#include "xlapi.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#define XLCALL_EXPORT extern "C"
#else
#include <dlfcn.h>
#define XLCALL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using HostCallback4 = int (*)(int xlfn, int count, XLOPER** opers, XLOPER* result);

HostCallback4 FindHost() {
  static std::atomic<HostCallback4> found{nullptr};
  HostCallback4 host = found.load(std::memory_order_acquire);
  if (host != nullptr) return host;
#ifdef _WIN32
  HMODULE main_module = GetModuleHandleA(nullptr);
  if (main_module != nullptr) {
    host = reinterpret_cast<HostCallback4>(
        reinterpret_cast<void*>(GetProcAddress(main_module, "XlHostCallback4")));
  }
#else
  host = reinterpret_cast<HostCallback4>(dlsym(RTLD_DEFAULT, "XlHostCallback4"));
#endif
  if (host != nullptr) found.store(host, std::memory_order_release);
  return host;
}

}  // namespace

XLCALL_EXPORT int Excel4v(int xlfn, XLOPER* result, int count, XLOPER** opers) {
  HostCallback4 host = FindHost();
  if (host == nullptr) return xlretFailed;
  if (count < 0 || count > kMaxCallbackArgs) return xlretInvCount;
  return host(xlfn, count, opers, result);
}

XLCALL_EXPORT int Excel4(int xlfn, XLOPER* result, int count, ...) {
  XLOPER* opers[kMaxCallbackArgs + 1];  // only the first `count` are written and read
  HostCallback4 host = FindHost();
  if (host == nullptr) return xlretFailed;
  if (count < 0 || count > kMaxCallbackArgs) return xlretInvCount;
  va_list args;
  va_start(args, count);
  for (int i = 0; i < count; ++i) opers[i] = va_arg(args, XLOPER*);
  va_end(args);
  return host(xlfn, count, opers, result);
}
