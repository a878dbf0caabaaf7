// platform_posix.cpp: stand-ins for the Windows calls of platform.h, and the
// DLL entry calls that the Windows loader would make.
#include "platform.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

HMODULE GetModuleHandleA(const char* name) {
  // Only the main module is ever asked for; a named module is not modelled.
  if (name != nullptr) return nullptr;
  return dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  // dlsym hands back a data pointer; exports here are functions.
  return reinterpret_cast<FARPROC>(dlsym(module, name));
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

int lstrlenW(const XCHAR* text) {
  if (text == nullptr) return 0;
  int n = 0;
  while (text[n] != 0) ++n;
  return n;
}

HGLOBAL GlobalAlloc(UINT /*flags*/, SIZE_T bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

HANDLE GetProcessHeap() {
  static int heap_tag;  // any non-null identity will do: there is one heap
  return &heap_tag;
}

LPVOID HeapAlloc(HANDLE /*heap*/, DWORD flags, SIZE_T bytes) {
  if (bytes == 0) bytes = 1;
  return (flags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, bytes) : std::malloc(bytes);
}

BOOL HeapFree(HANDLE /*heap*/, DWORD /*flags*/, LPVOID block) {
  std::free(block);
  return 1;
}

thread_local constinit ThreadWords t_thread_words __attribute__((tls_model("initial-exec")));

bool PrepareThreadWords() noexcept { return true; }
void ReleaseThreadWords() noexcept {}
void SetThreadWords(const ThreadWords& words) noexcept { t_thread_words = words; }

// The Windows loader calls the DLL entry point on load and unload; here the
// dynamic loader's constructor and destructor hooks call the add-in's XLLMAIN.
namespace {
__attribute__((constructor)) void OnLoad() { XLLMAIN(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) void OnUnload() { XLLMAIN(nullptr, DLL_PROCESS_DETACH, nullptr); }
}  // namespace
