// alloc_faults.cpp: see alloc_faults.h.
#include "alloc_faults.h"

#include <link.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace alloc_faults {
namespace {

std::atomic<uintptr_t> g_begin{0}, g_end{0};
std::atomic<uint64_t> g_fail_at{0}, g_seen{0}, g_failed{0};
std::atomic<bool> g_sticky{false};

// Live blocks of the watched module: an open-addressing table that never
// allocates (the allocator cannot call itself).
constexpr size_t kSlots = 1 << 16;
std::atomic<uintptr_t> g_live[kSlots];
std::atomic<int64_t> g_live_count{0};

size_t Hash(uintptr_t p) { return (p >> 4) * 0x9E3779B97F4A7C15ull >> 48; }

void Remember(void* p) {
  if (p == nullptr) return;
  const auto key = reinterpret_cast<uintptr_t>(p);
  for (size_t i = Hash(key), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
    for (uintptr_t unused : {uintptr_t{0}, uintptr_t{1}}) {  // empty, or a tombstone
      if (g_live[i].compare_exchange_strong(unused, key)) {
        g_live_count.fetch_add(1);
        return;
      }
    }
  }
}

void Forget(void* p) {
  if (p == nullptr || g_live_count.load() == 0) return;
  const auto key = reinterpret_cast<uintptr_t>(p);
  for (size_t i = Hash(key), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
    uintptr_t expected = key;
    if (g_live[i].compare_exchange_strong(expected, 1)) {  // 1: a tombstone
      g_live_count.fetch_sub(1);
      return;
    }
    if (expected == 0) return;
  }
}

bool FromWatched(void* caller) {
  const auto a = reinterpret_cast<uintptr_t>(caller);
  return a >= g_begin.load(std::memory_order_relaxed) && a < g_end.load(std::memory_order_relaxed);
}

// True when this allocation, made from the watched module, is to fail.
bool ShouldFail() {
  const uint64_t n = g_seen.fetch_add(1) + 1;
  const uint64_t at = g_fail_at.load();
  if (at != 0 && (n == at || (g_sticky.load() && n > at))) {
    g_failed.fetch_add(1);
    return true;
  }
  return false;
}

template <class F>
void* Watched(void* caller, F allocate) {
  if (!FromWatched(caller)) return allocate();
  if (ShouldFail()) return nullptr;
  void* p = allocate();
  Remember(p);
  return p;
}

struct Search {
  const char* suffix;
  uintptr_t begin = 0, end = 0;
};

int Visit(dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<Search*>(data);
  const size_t name = std::strlen(info->dlpi_name), suffix = std::strlen(s->suffix);
  if (name < suffix || std::strcmp(info->dlpi_name + name - suffix, s->suffix) != 0) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t b = info->dlpi_addr + ph.p_vaddr, e = b + ph.p_memsz;
    if (s->begin == 0 || b < s->begin) s->begin = b;
    if (e > s->end) s->end = e;
  }
  return 1;
}

}  // namespace

bool WatchModule(const char* suffix) {
  Search s{suffix};
  dl_iterate_phdr(&Visit, &s);
  g_begin = s.begin;
  g_end = s.end;
  return s.begin != 0;
}

void StopWatching() {
  g_begin = 0;
  g_end = 0;
}

void FailAt(uint64_t n, bool sticky) {
  g_seen = 0;
  g_failed = 0;
  g_sticky = sticky;
  g_fail_at = n;
}

uint64_t AllocationsSeen() { return g_seen.load(); }
uint64_t FailuresGiven() { return g_failed.load(); }
int64_t LiveBlocks() { return g_live_count.load(); }

}  // namespace alloc_faults

using alloc_faults::Watched;

extern "C" {
void* malloc(size_t n) {
  return Watched(__builtin_return_address(0), [&] { return __libc_malloc(n); });
}
void* calloc(size_t count, size_t n) {
  return Watched(__builtin_return_address(0), [&] { return __libc_calloc(count, n); });
}
void* realloc(void* p, size_t n) {
  if (!alloc_faults::FromWatched(__builtin_return_address(0))) return __libc_realloc(p, n);
  if (alloc_faults::ShouldFail()) return nullptr;
  alloc_faults::Forget(p);
  void* q = __libc_realloc(p, n);
  alloc_faults::Remember(q != nullptr ? q : p);
  return q;
}
void free(void* p) {
  alloc_faults::Forget(p);
  __libc_free(p);
}
}

void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return Watched(__builtin_return_address(0), [&] { return __libc_malloc(n ? n : 1); });
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return Watched(__builtin_return_address(0), [&] { return __libc_malloc(n ? n : 1); });
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Watched(__builtin_return_address(0),
                 [&] { return __libc_memalign(static_cast<size_t>(a), n ? n : 1); });
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Watched(__builtin_return_address(0),
                 [&] { return __libc_memalign(static_cast<size_t>(a), n ? n : 1); });
}
