// platform.h: the few operating-system calls the add-in makes.
//
// On Windows these are the real ones. Elsewhere platform_posix.cpp supplies
// stand-ins with the same names and meaning, so the modules above read the
// same on both builds:
//   GetModuleHandleA(nullptr)   the process's main module
//   GetProcAddress(module, n)   an export of that module by name, or null
//   GetCurrentThreadId()        the calling thread's 32-bit identifier
//   lstrlenW(text)              length of a zero-terminated wide text
//   GlobalAlloc(GMEM_FIXED, n)  a fixed block that is never moved
//   HeapAlloc / HeapFree on GetProcessHeap()
// plus one small lock (PlatformLock) for the few shared tables of the add-in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xlapi.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// Record text is char16_t everywhere; the Windows call wants its wchar_t twin.
inline int lstrlenW(const XCHAR* text) { return ::lstrlenW(reinterpret_cast<LPCWSTR>(text)); }

#else  // POSIX stand-ins

#include <pthread.h>

using BOOL = int;
using DWORD = uint32_t;
using UINT = unsigned int;
using SIZE_T = size_t;
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using HGLOBAL = void*;
using LPVOID = void*;
using FARPROC = void (*)();

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;
constexpr UINT GMEM_FIXED = 0;
constexpr DWORD HEAP_ZERO_MEMORY = 0x8;

HMODULE GetModuleHandleA(const char* name);
FARPROC GetProcAddress(HMODULE module, const char* name);
DWORD GetCurrentThreadId();
int lstrlenW(const XCHAR* text);
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);

#endif

// Two words per thread for the add-in's own use (scratch memory remembers each
// thread's pool in them), read without a lock and without allocating. A
// compiler-managed thread-local cannot promise that everywhere: mingw's are
// emulated and allocated on a thread's first use, and so are those of a
// dynamically loaded library on Linux unless they are in the initial-exec model;
// either aborts when that allocation fails. So: on Windows two slots of the
// system's thread-local storage, elsewhere an initial-exec thread-local, laid
// out with the thread itself.
struct ThreadWords {
  uint64_t word = 0;  // 0 on every thread until it stores something
  void* pointer = nullptr;
};

// Prepares the words (once, under the caller's lock); false when the system has
// no slot to give, and then nothing is ever stored.
bool PrepareThreadWords() noexcept;
// Gives the slots back; at unload.
void ReleaseThreadWords() noexcept;
// Stores the calling thread's words; it may fail to, and nothing is stored then.
void SetThreadWords(const ThreadWords& words) noexcept;

#ifdef _WIN32
extern DWORD g_thread_word_slots[2];  // TLS_OUT_OF_INDEXES until prepared
inline ThreadWords GetThreadWords() noexcept {
  const DWORD word_slot = g_thread_word_slots[0];
  if (word_slot == TLS_OUT_OF_INDEXES) return ThreadWords{};
  return ThreadWords{reinterpret_cast<uintptr_t>(TlsGetValue(word_slot)),
                     TlsGetValue(g_thread_word_slots[1])};
}
#else
extern thread_local constinit ThreadWords t_thread_words __attribute__((tls_model("initial-exec")));
inline ThreadWords GetThreadWords() noexcept { return t_thread_words; }
#endif

// The add-in's entry point. The framework has none of its own: every add-in
// defines XLLMAIN, declared by this header (Tolvane64's is in addin_main.cpp),
// and the platform layer calls it as the loader does, for process attach and
// detach (from DllMain on Windows, from the dynamic loader's load and unload
// hooks elsewhere). It returns 1; 0 would fail a Windows load. Its name at link
// time says where to read this: a link that stops at "undefined reference to
// `XLLMAIN_is_defined_by_the_addin_see_platform_h'" has no entry point, or one
// defined without this header.
#define XLLMAIN XLLMAIN_is_defined_by_the_addin_see_platform_h
extern "C" int XLLMAIN(HINSTANCE module, DWORD reason, LPVOID reserved);

// Marks a function the spreadsheet (or the host) finds by name. On Windows the
// module-definition file lists the exports; elsewhere symbol visibility does.
#ifdef _WIN32
#define ADDIN_EXPORT extern "C"
#else
#define ADDIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// A non-recursive lock that needs no construction: its static initialiser is a
// valid unlocked lock, so it is usable from the DLL entry point and from static
// initialisers alike, and it never throws.
class PlatformLock {
 public:
#ifdef _WIN32
  void lock() noexcept { AcquireSRWLockExclusive(&lock_); }
  void unlock() noexcept { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
#else
  void lock() noexcept { pthread_mutex_lock(&lock_); }
  void unlock() noexcept { pthread_mutex_unlock(&lock_); }

 private:
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

class PlatformLockGuard {
 public:
  explicit PlatformLockGuard(PlatformLock& lock) noexcept : lock_(lock) { lock_.lock(); }
  ~PlatformLockGuard() { lock_.unlock(); }
  PlatformLockGuard(const PlatformLockGuard&) = delete;
  PlatformLockGuard& operator=(const PlatformLockGuard&) = delete;

 private:
  PlatformLock& lock_;
};
