// xlcall32.cpp: see xlcall32.h.
#include "xlcall32.h"

#include <atomic>
#include <cstdarg>

namespace {

// Written only while no callback is stored; concurrent first calls write the
// same values.
std::atomic<PFN_MDCALLBACK12> g_entry{nullptr};
std::atomic<HMODULE> g_host_module{nullptr};

PFN_MDCALLBACK12 LookUpCallback() noexcept {
  PFN_MDCALLBACK12 entry = g_entry.load(std::memory_order_acquire);
  if (entry != nullptr) return entry;
  HMODULE module = GetModuleHandleA(nullptr);
  g_host_module.store(module, std::memory_order_relaxed);
  if (module == nullptr) return nullptr;
  // Through the generic function type, which converts to any other.
  using Generic = void (*)();
  entry = reinterpret_cast<PFN_MDCALLBACK12>(
      reinterpret_cast<Generic>(GetProcAddress(module, "MdCallBack12")));
  if (entry == nullptr) return nullptr;
  PFN_MDCALLBACK12 expected = nullptr;
  // Once stored, an entry point is never replaced.
  if (!g_entry.compare_exchange_strong(expected, entry, std::memory_order_acq_rel)) {
    entry = expected;
  }
  return entry;
}

}  // namespace

ADDIN_EXPORT void SetExcel12EntryPt(PFN_MDCALLBACK12 entry) noexcept {
  if (LookUpCallback() != nullptr) return;  // one found by name always wins
  PFN_MDCALLBACK12 expected = nullptr;
  g_entry.compare_exchange_strong(expected, entry, std::memory_order_acq_rel);
}

int Excel12(int xlfn, XLOPER12* result, int count, ...) noexcept {
  XLOPER12* opers[kMaxCallbackArgs + 1] = {};  // in this frame: no allocation
  PFN_MDCALLBACK12 entry = LookUpCallback();
  if (entry == nullptr) return xlretFailed;
  if (count < 0 || count > kMaxCallbackArgs) return xlretInvCount;
  va_list args;
  va_start(args, count);
  for (int i = 0; i < count; ++i) opers[i] = va_arg(args, XLOPER12*);
  va_end(args);
  return entry(xlfn, count, opers, result);
}

int Excel12v(int xlfn, XLOPER12* result, int count, XLOPER12* const* opers) noexcept {
  PFN_MDCALLBACK12 entry = LookUpCallback();
  if (entry == nullptr) return xlretFailed;
  return entry(xlfn, count, const_cast<XLOPER12**>(opers), result);
}
