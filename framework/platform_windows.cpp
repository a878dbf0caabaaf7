// platform_windows.cpp: the loader's entry point. The C runtime's start-up
// code calls DllMain; the add-in's own entry point is XLLMAIN.
#include "platform.h"

DWORD g_thread_word_slots[2] = {TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES};

bool PrepareThreadWords() noexcept {
  if (g_thread_word_slots[0] != TLS_OUT_OF_INDEXES) return true;
  const DWORD pointer_slot = TlsAlloc();  // every thread's value starts as null
  if (pointer_slot == TLS_OUT_OF_INDEXES) return false;
  const DWORD word_slot = TlsAlloc();
  if (word_slot == TLS_OUT_OF_INDEXES) {
    TlsFree(pointer_slot);
    return false;
  }
  g_thread_word_slots[1] = pointer_slot;
  g_thread_word_slots[0] = word_slot;  // readers look at this one first
  return true;
}

void ReleaseThreadWords() noexcept {
  for (DWORD& slot : g_thread_word_slots) {
    if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
    slot = TLS_OUT_OF_INDEXES;
  }
}

void SetThreadWords(const ThreadWords& words) noexcept {
  if (g_thread_word_slots[0] == TLS_OUT_OF_INDEXES) return;
  // The pointer first: a thread that finds its word finds the pointer with it.
  if (TlsSetValue(g_thread_word_slots[1], words.pointer) == 0) return;
  if (TlsSetValue(g_thread_word_slots[0],
                  reinterpret_cast<void*>(static_cast<uintptr_t>(words.word))) == 0) {
    TlsSetValue(g_thread_word_slots[0], nullptr);
  }
}

// The add-in's XLLMAIN (platform.h) is its entry point.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  return XLLMAIN(module, reason, reserved);
}
