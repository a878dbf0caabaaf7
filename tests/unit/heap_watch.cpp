// heap_watch.cpp: see heap_watch.h.
#include "heap_watch.h"

#ifndef TOLVANE_HEAP_WATCH

namespace heap_watch {
bool Available() { return false; }
void Arm() {}
void Disarm() {}
int64_t Live() { return 0; }
int64_t DoubleFrees() { return 0; }
}  // namespace heap_watch

#else

#include <atomic>
#include <cstddef>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}
#endif

namespace heap_watch {
namespace {

// ---- the C library's own routines ----------------------------------------------

#ifdef _WIN32
// The program's own malloc stands in front of msvcrt's, found by name (the DLL
// is loaded before any code of the program runs). No function-local static:
// its guard might itself allocate.
template <class Function>
Function Real(std::atomic<Function>& cache, const char* name) {
  Function f = cache.load(std::memory_order_relaxed);
  if (f == nullptr) {
    using Generic = void (*)();
    f = reinterpret_cast<Function>(
        reinterpret_cast<Generic>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), name)));
    cache.store(f, std::memory_order_relaxed);
  }
  return f;
}
std::atomic<void* (*)(size_t)> g_malloc{nullptr};
std::atomic<void* (*)(size_t, size_t)> g_calloc{nullptr};
std::atomic<void* (*)(void*, size_t)> g_realloc{nullptr};
std::atomic<void (*)(void*)> g_free{nullptr};
void* RealMalloc(size_t n) { return Real(g_malloc, "malloc")(n); }
void* RealCalloc(size_t count, size_t n) { return Real(g_calloc, "calloc")(count, n); }
void* RealRealloc(void* p, size_t n) { return Real(g_realloc, "realloc")(p, n); }
void RealFree(void* p) { Real(g_free, "free")(p); }
uint64_t ThisThread() { return GetCurrentThreadId(); }
#else
void* RealMalloc(size_t n) { return __libc_malloc(n); }
void* RealCalloc(size_t count, size_t n) { return __libc_calloc(count, n); }
void* RealRealloc(void* p, size_t n) { return __libc_realloc(p, n); }
void RealFree(void* p) { __libc_free(p); }
uint64_t ThisThread() { return static_cast<uint64_t>(pthread_self()); }
#endif

// ---- the blocks seen while armed: a table that never allocates ------------------

enum State : int { kEmpty = 0, kLive, kHeld, kGone };  // kGone: moved away by realloc

struct Entry {
  std::atomic<uintptr_t> key{0};
  std::atomic<int> state{kEmpty};
};

constexpr size_t kSlots = size_t{1} << 14;
Entry g_table[kSlots];
std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_thread{0};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_double{0};

size_t Hash(uintptr_t p) { return static_cast<size_t>((p >> 4) * 0x9E3779B97F4A7C15ull >> 50); }

// The entry of `p`, made when `insert` and there is none; null if not found or full.
Entry* Find(void* block, bool insert) {
  const auto key = reinterpret_cast<uintptr_t>(block);
  for (size_t i = Hash(key), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
    uintptr_t seen = g_table[i].key.load();
    if (seen == key) return &g_table[i];
    if (seen == 0) {
      if (!insert) return nullptr;
      if (g_table[i].key.compare_exchange_strong(seen, key) || seen == key) return &g_table[i];
    }
  }
  return nullptr;
}

bool Watching() { return g_armed.load(std::memory_order_relaxed) && g_thread.load() == ThisThread(); }

void Remember(void* block) {
  if (block == nullptr) return;
  Entry* e = Find(block, true);
  if (e != nullptr && e->state.exchange(kLive) != kLive) g_live.fetch_add(1);
}

// True when the block is the watch's to keep (held, or already freed).
bool Hold(void* block) {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  Entry* e = Find(block, false);
  if (e == nullptr) return false;
  int state = kLive;
  if (e->state.compare_exchange_strong(state, kHeld)) {
    g_live.fetch_sub(1);
    return true;
  }
  if (state == kHeld) {
    g_double.fetch_add(1);
    return true;
  }
  return false;
}

}  // namespace

bool Available() { return true; }

void Arm() {
  Disarm();
  g_live = 0;
  g_double = 0;
  g_thread = ThisThread();
  g_armed = true;
}

void Disarm() {
  g_armed = false;
  for (Entry& e : g_table) {
    const uintptr_t key = e.key.load();
    if (key == 0) continue;
    if (e.state.load() == kHeld) RealFree(reinterpret_cast<void*>(key));
    e.state = kEmpty;
    e.key = 0;
  }
}

int64_t Live() { return g_live.load(); }
int64_t DoubleFrees() { return g_double.load(); }

}  // namespace heap_watch

extern "C" {
void* malloc(size_t n) {
  void* p = heap_watch::RealMalloc(n);
  if (heap_watch::Watching()) heap_watch::Remember(p);
  return p;
}
void* calloc(size_t count, size_t n) {
  void* p = heap_watch::RealCalloc(count, n);
  if (heap_watch::Watching()) heap_watch::Remember(p);
  return p;
}
void* realloc(void* p, size_t n) {
  heap_watch::Entry* old =
      p != nullptr && heap_watch::g_armed.load() ? heap_watch::Find(p, false) : nullptr;
  void* q = heap_watch::RealRealloc(p, n);
  if (q != nullptr && old != nullptr) {
    int state = heap_watch::kLive;
    if (old->state.compare_exchange_strong(state, heap_watch::kGone)) heap_watch::g_live.fetch_sub(1);
  }
  if (heap_watch::Watching()) heap_watch::Remember(q);
  return q;
}
void free(void* p) {
  if (p == nullptr || heap_watch::Hold(p)) return;
  heap_watch::RealFree(p);
}
}

#endif
