// memorymanager.h: per-thread scratch memory.
//
// The contract every caller relies on:
//  - GETTEMPMEMORY(n) returns n bytes, or null. They belong to the calling
//    thread and stay valid and untouched until that thread calls
//    FREEALLTEMPMEMORY; its next requests then reuse the memory from the start.
//    Memory handed to different threads never overlaps.
//  - A thread has 10240 bytes in all between two resets; a request that does
//    not fit, and a request of 0 bytes, give null. There is no fallback.
//  - Callers never release single pieces. Scratch memory goes back to the
//    system only when the module is unloaded.
//  - A record built here for a call into the host stays valid until that call
//    has returned; one returned to the host, until the host has read it.
//
// The manager is created on first use and gives each thread a pool of its own
// (MEMORYPOOL), found by the thread's identifier. The table of pools grows by
// doubling; growth adds a segment and never moves a pool, so a thread may keep
// its pool's address and take memory without a lock. Creating the manager, the
// lookup by identifier and growth take the manager's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "MemoryPool.h"
#include "platform.h"

class MEMORYMANAGER;

class MEMORYMANAGER {
 public:
  static constexpr int32_t kFirstSlots = 4;

  // The one manager, created on first call; null if it cannot be created (a
  // later call tries again).
  static MEMORYMANAGER* GETMANAGER() noexcept {
    MEMORYMANAGER* manager = MANAGERINSTANCE.load(std::memory_order_acquire);
    return manager != nullptr ? manager : CREATEMANAGER();
  }
  // Whether the words the calling thread keeps (GetThreadWords) name its pool
  // in the one manager (the pointer, then, is that pool, with its block); if
  // not, the manager, the pool or its block must first be looked up. The one
  // manager's serial is kept beside its pointer, so that the manager itself
  // need not be read.
  static bool HASCACHEDPOOL(const ThreadWords& cached) noexcept {
    return cached.word == INSTANCESERIAL.load(std::memory_order_relaxed);
  }
  // Releases the manager and every block it holds; for module unload only.
  static void DESTROYMANAGER() noexcept;

  MEMORYMANAGER() noexcept;
  ~MEMORYMANAGER();
  MEMORYMANAGER(const MEMORYMANAGER&) = delete;
  MEMORYMANAGER& operator=(const MEMORYMANAGER&) = delete;

  // The calling thread's pool: the cached address, or the lookup by identifier.
  MEMORYPOOL* THREADPOOL() noexcept {
    const ThreadWords cached = GetThreadWords();
    if (cached.word == serial_) return static_cast<MEMORYPOOL*>(cached.pointer);
    return LOOKUPTHREADPOOL();
  }
  unsigned char* THREAD_GETTEMPMEMORY(size_t n) noexcept {
    MEMORYPOOL* pool = THREADPOOL();
    return pool == nullptr ? nullptr : pool->GETTEMPMEMORY(n);
  }
  unsigned char* THREAD_GETTEMPMEMORYALIGNED(size_t n, size_t alignment) noexcept {
    MEMORYPOOL* pool = THREADPOOL();
    return pool == nullptr ? nullptr : pool->GETTEMPMEMORYALIGNED(n, alignment);
  }
  void THREAD_FREEALLTEMPMEMORY() noexcept {
    MEMORYPOOL* pool = THREADPOOL();
    if (pool != nullptr) pool->FREEALLTEMPMEMORY();
  }

  // The pool owned by `id`, given one if it has none; null when the table is
  // missing or cannot grow. Takes the manager's lock.
  MEMORYPOOL* GETMEMORYPOOL(uint32_t id) noexcept;

  // Slot `index` (0 .. POOLSLOTS - 1) of the table, for inspection.
  MEMORYPOOL* SLOT(int32_t index) const noexcept;

  int32_t POOLCOUNT = 0;  // slots owned by a thread, in the order the threads came
  int32_t POOLSLOTS = 0;  // slots in the table: 4, 8, 16, ...

 private:
  static constexpr int kMaxSegments = 28;

  MEMORYPOOL* CREATENEWPOOL(uint32_t id) noexcept;  // caller holds the lock
  void GROWPOOLS() noexcept;                        // caller holds the lock
  MEMORYPOOL* LOOKUPTHREADPOOL() noexcept;          // GETMEMORYPOOL, then cache it
  static MEMORYMANAGER* CREATEMANAGER() noexcept;   // under the lock, once

  // The module-wide pointer to the one manager, null until GETMANAGER first runs,
  // and that manager's serial (0 while there is none). A thread compares the
  // serial only with one it cached itself, after reaching the manager through
  // MANAGERINSTANCE, so the relaxed load above needs to order nothing.
  static inline std::atomic<MEMORYMANAGER*> MANAGERINSTANCE{nullptr};
  static constexpr uint64_t kNoSerial = ~uint64_t{0};  // no thread's word is ever this
  static inline std::atomic<uint64_t> INSTANCESERIAL{kNoSerial};

  // Segment 0 holds slots 0..3; segment k >= 1 holds slots 4*2^(k-1) .. 4*2^k - 1.
  // Each segment is an array of pools made with new[]; a null entry is absent.
  MEMORYPOOL* SEGMENTS_[kMaxSegments] = {};
  uint64_t serial_;  // tells this manager's cached pools from another's
};

// The manager's plain entry points, and the two routines the rest of the
// add-in calls. They are inline: taking scratch memory from the pool a thread
// remembers costs a thread-local load, a comparison, and the pool's comparison
// and addition. Anything else (the first request of a thread, no manager yet)
// takes the road through GETMANAGER, out of line.
unsigned char* MGETTEMPMEMORYLOOKUP(size_t n) noexcept;                           // GETMANAGER, ...
unsigned char* MGETTEMPMEMORYALIGNEDLOOKUP(size_t n, size_t alignment) noexcept;  // the same
void MFREEALLTEMPMEMORYLOOKUP() noexcept;                                         // the same

inline unsigned char* MGetTempMemory(size_t n) noexcept {
  const ThreadWords cached = GetThreadWords();
  if (MEMORYMANAGER::HASCACHEDPOOL(cached)) [[likely]]
    return static_cast<MEMORYPOOL*>(cached.pointer)->GETTEMPMEMORYFROMBLOCK(n);
  return MGETTEMPMEMORYLOOKUP(n);
}
inline void MFreeAllTempMemory() noexcept {
  const ThreadWords cached = GetThreadWords();
  if (MEMORYMANAGER::HASCACHEDPOOL(cached)) [[likely]] {
    static_cast<MEMORYPOOL*>(cached.pointer)->FREEALLTEMPMEMORY();
    return;
  }
  MFREEALLTEMPMEMORYLOOKUP();
}
inline unsigned char* GETTEMPMEMORY(size_t n) noexcept { return MGetTempMemory(n); }
inline void FREEALLTEMPMEMORY() noexcept { MFreeAllTempMemory(); }

// As GETTEMPMEMORY, the piece starting on a multiple of `alignment` within the
// thread's block. The value-record constructors use it so that a record never
// lies at an address its fields cannot be read from directly.
inline unsigned char* GETTEMPMEMORYALIGNED(size_t n, size_t alignment) noexcept {
  const ThreadWords cached = GetThreadWords();
  if (MEMORYMANAGER::HASCACHEDPOOL(cached)) [[likely]]
    return static_cast<MEMORYPOOL*>(cached.pointer)->GETTEMPMEMORYALIGNEDFROMBLOCK(n, alignment);
  return MGETTEMPMEMORYALIGNEDLOOKUP(n, alignment);
}
