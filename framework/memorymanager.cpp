// memorymanager.cpp: see memorymanager.h.
#include "memorymanager.h"

#include <bit>
#include <new>

#include "platform.h"

namespace {

PlatformLock g_lock;  // guards the manager's creation and every table change
std::atomic<uint64_t> g_next_serial{1};

int32_t SegmentOf(int32_t slot) {
  if (slot < MEMORYMANAGER::kFirstSlots) return 0;
  return std::bit_width(static_cast<uint32_t>(slot / MEMORYMANAGER::kFirstSlots));
}

int32_t SegmentStart(int32_t segment) {
  return segment == 0 ? 0 : MEMORYMANAGER::kFirstSlots << (segment - 1);
}

}  // namespace

MEMORYMANAGER* MEMORYMANAGER::CREATEMANAGER() noexcept {
  PlatformLockGuard guard(g_lock);
  MEMORYMANAGER* manager = MANAGERINSTANCE.load(std::memory_order_relaxed);
  if (manager == nullptr) {
    PrepareThreadWords();                          // without them every request looks its pool up
    manager = new (std::nothrow) MEMORYMANAGER();  // owned by MANAGERINSTANCE
    MANAGERINSTANCE.store(manager, std::memory_order_release);
    if (manager != nullptr) INSTANCESERIAL.store(manager->serial_, std::memory_order_relaxed);
  }
  return manager;
}

void MEMORYMANAGER::DESTROYMANAGER() noexcept {
  PlatformLockGuard guard(g_lock);
  INSTANCESERIAL.store(kNoSerial,
                       std::memory_order_relaxed);  // no thread's cached pool is good now
  delete MANAGERINSTANCE.exchange(nullptr, std::memory_order_acq_rel);
}

MEMORYMANAGER::MEMORYMANAGER() noexcept
    : serial_(g_next_serial.fetch_add(1, std::memory_order_relaxed)) {
  SEGMENTS_[0] = new (std::nothrow) MEMORYPOOL[kFirstSlots];
  if (SEGMENTS_[0] != nullptr) POOLSLOTS = kFirstSlots;
}

MEMORYMANAGER::~MEMORYMANAGER() {
  for (int32_t i = 0; i < POOLSLOTS; ++i) SLOT(i)->CLEARPOOL();
  for (MEMORYPOOL* segment : SEGMENTS_) delete[] segment;
}

MEMORYPOOL* MEMORYMANAGER::SLOT(int32_t index) const noexcept {
  if (index < 0 || index >= POOLSLOTS) return nullptr;
  const int32_t segment = SegmentOf(index);
  return &SEGMENTS_[segment][index - SegmentStart(segment)];
}

MEMORYPOOL* MEMORYMANAGER::GETMEMORYPOOL(uint32_t id) noexcept {
  PlatformLockGuard guard(g_lock);
  if (POOLSLOTS == 0) return nullptr;
  for (int32_t i = 0; i < POOLCOUNT; ++i) {  // a linear scan, in slot order
    MEMORYPOOL* pool = SLOT(i);
    if (pool->OWNERID == id) return pool;
  }
  return CREATENEWPOOL(id);
}

MEMORYPOOL* MEMORYMANAGER::CREATENEWPOOL(uint32_t id) noexcept {
  if (POOLCOUNT >= POOLSLOTS) GROWPOOLS();
  if (POOLCOUNT >= POOLSLOTS) return nullptr;  // the larger table could not be had
  MEMORYPOOL* pool = SLOT(POOLCOUNT);
  pool->OWNERID = id;
  ++POOLCOUNT;
  return pool;
}

void MEMORYMANAGER::GROWPOOLS() noexcept {
  // Doubling the table adds a segment as large as all the others together;
  // owned pools stay where they are, with their blocks and fill levels.
  const int32_t segment = SegmentOf(POOLSLOTS);
  if (segment >= kMaxSegments) return;
  MEMORYPOOL* added = new (std::nothrow) MEMORYPOOL[POOLSLOTS];  // owned by SEGMENTS_
  if (added == nullptr) return;
  SEGMENTS_[segment] = added;
  POOLSLOTS *= 2;
}

MEMORYPOOL* MEMORYMANAGER::LOOKUPTHREADPOOL() noexcept {
  MEMORYPOOL* pool = GETMEMORYPOOL(GetCurrentThreadId());
  // A pool without its block is not remembered: each request looks it up again
  // and is refused by the pool itself.
  if (pool != nullptr && pool->BLOCK != nullptr) SetThreadWords(ThreadWords{serial_, pool});
  return pool;
}

unsigned char* MGETTEMPMEMORYLOOKUP(size_t n) noexcept {
  MEMORYMANAGER* manager = MEMORYMANAGER::GETMANAGER();
  return manager == nullptr ? nullptr : manager->THREAD_GETTEMPMEMORY(n);
}

unsigned char* MGETTEMPMEMORYALIGNEDLOOKUP(size_t n, size_t alignment) noexcept {
  MEMORYMANAGER* manager = MEMORYMANAGER::GETMANAGER();
  return manager == nullptr ? nullptr : manager->THREAD_GETTEMPMEMORYALIGNED(n, alignment);
}

void MFREEALLTEMPMEMORYLOOKUP() noexcept {
  MEMORYMANAGER* manager = MEMORYMANAGER::GETMANAGER();
  if (manager != nullptr) manager->THREAD_FREEALLTEMPMEMORY();
}
