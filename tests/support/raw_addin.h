// raw_addin.h: what the test add-ins that stand apart from the framework in addin/
// share (tests/host/sample_addin, tests/host/probe_addin, tests/functions/xlf_addin):
// the road to the host's MdCallBack12, found by name in the process as Excel's own
// stand-in library would find it, and records built in the caller's frame.
//
// Header-only and in an unnamed namespace: each add-in is one translation unit and
// keeps its own copy, so none of them exports or shares anything through it.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>

#include "xlapi.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#define RAW_ADDIN_EXPORT extern "C"
#else
#include <dlfcn.h>
#define RAW_ADDIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// The host's callback, looked up once (a null pointer outside a host: every call
// then fails with xlretFailed, as Excel's library does when no Excel is there).
PFN_MDCALLBACK12 HostCallback() {
  static std::atomic<PFN_MDCALLBACK12> found{nullptr};
  PFN_MDCALLBACK12 cb = found.load();
  if (cb != nullptr) return cb;
#ifdef _WIN32
  cb = reinterpret_cast<PFN_MDCALLBACK12>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(nullptr), "MdCallBack12")));
#else
  cb = reinterpret_cast<PFN_MDCALLBACK12>(dlsym(RTLD_DEFAULT, "MdCallBack12"));
#endif
  found.store(cb);
  return cb;
}

[[maybe_unused]] int Excel12v(int xlfn, XLOPER12* result, int count, XLOPER12** opers) {
  PFN_MDCALLBACK12 cb = HostCallback();
  return cb == nullptr ? xlretFailed : cb(xlfn, count, opers, result);
}

[[maybe_unused]] int Excel12(int xlfn, XLOPER12* result, int count, ...) {
  XLOPER12* opers[kMaxCallbackArgs] = {};
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count && i < kMaxCallbackArgs; ++i) opers[i] = va_arg(ap, XLOPER12*);
  va_end(ap);
  return Excel12v(xlfn, result, count, opers);
}

struct Text12 {  // a counted wide text with its record, in the caller's frame
  std::u16string buffer;
  XLOPER12 oper{};
  explicit Text12(const char* ascii) {
    const size_t n = std::strlen(ascii);
    buffer.assign(1, static_cast<char16_t>(n));
    for (size_t i = 0; i < n; ++i) buffer += static_cast<char16_t>(ascii[i]);
    oper.xltype = xltypeStr;
    oper.val.str = buffer.data();
  }
};

[[maybe_unused]] XLOPER12 Num(double x) {
  XLOPER12 r{};
  r.xltype = xltypeNum;
  r.val.num = x;
  return r;
}

[[maybe_unused]] XLOPER12 Bool(bool b) {
  XLOPER12 r{};
  r.xltype = xltypeBool;
  r.val.xbool = b ? 1 : 0;
  return r;
}

[[maybe_unused]] XLOPER12 Err(int e) {
  XLOPER12 r{};
  r.xltype = xltypeErr;
  r.val.err = e;
  return r;
}

[[maybe_unused]] XLOPER12 Int12(int n) {
  XLOPER12 r{};
  r.xltype = xltypeInt;
  r.val.w = n;
  return r;
}

// A text result in the module's thread-local record (the host reads it before the
// thread calls the add-in again).
[[maybe_unused]] thread_local XLOPER12 t_result;
[[maybe_unused]] thread_local std::u16string t_text;

[[maybe_unused]] XLOPER12* Text(const std::string& ascii) {
  t_text.assign(1, static_cast<char16_t>(ascii.size()));
  for (char c : ascii) t_text += static_cast<char16_t>(static_cast<unsigned char>(c));
  t_result = XLOPER12{};
  t_result.xltype = xltypeStr;
  t_result.val.str = t_text.data();
  return &t_result;
}

}  // namespace
