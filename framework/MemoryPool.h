// MemoryPool.h: one thread's scratch memory: a fixed block of 10240 bytes,
// handed out front to back and taken back all at once.
//
// Ownership: the block comes from the process heap in the constructor and is
// released only by CLEARPOOL (the destructor releases nothing, so the fields
// may be copied to another pool object). A pool is used only by the thread
// named in OWNERID, which the memory manager assigns.
#pragma once

#include <cstddef>
#include <cstdint>

// Each pool has a cache line of its own: pools of different threads lie side
// by side in the manager's table, and each thread writes its OFFSET constantly.
class alignas(64) MEMORYPOOL {
 public:
  static constexpr size_t kBlockBytes = 10240;

  MEMORYPOOL() noexcept;  // allocates and zeroes the block; BLOCK null on failure
  ~MEMORYPOOL() = default;

  void CLEARPOOL() noexcept;  // releases the block; the pool is not used afterwards

  // n bytes right after the previous piece, or null when n is 0, when they do
  // not fit in what is left, or when the pool has no block.
  unsigned char* GETTEMPMEMORY(size_t n) noexcept {
    // One comparison and one addition: no heap call, no clearing.
    if (n == 0 || n > kBlockBytes - OFFSET || BLOCK == nullptr) return nullptr;
    unsigned char* piece = BLOCK + OFFSET;
    OFFSET += n;
    return piece;
  }

  // As GETTEMPMEMORY, but the piece starts on a multiple of `alignment` (a power
  // of two) from the block's start; the bytes skipped are given out with it.
  unsigned char* GETTEMPMEMORYALIGNED(size_t n, size_t alignment) noexcept {
    if (BLOCK == nullptr) return nullptr;
    return GETTEMPMEMORYALIGNEDFROMBLOCK(n, alignment);
  }

  // The same two for a pool known to have its block (the manager's fast path).
  unsigned char* GETTEMPMEMORYFROMBLOCK(size_t n) noexcept {
    const size_t start = OFFSET;
    if (n == 0 || n > kBlockBytes || start > kBlockBytes - n) [[unlikely]]
      return nullptr;
    OFFSET = start + n;
    return BLOCK + start;
  }
  unsigned char* GETTEMPMEMORYALIGNEDFROMBLOCK(size_t n, size_t alignment) noexcept {
    size_t start = OFFSET;
    // Mostly the offset is aligned already: a branch rather than arithmetic, so
    // that such requests do not wait for rounding they do not need.
    if ((start & (alignment - 1)) != 0) [[unlikely]] {
      start = (start + alignment - 1) & ~(alignment - 1);
      if (n == 0 || n > kBlockBytes || start > kBlockBytes - n) return nullptr;
      OFFSET = start + n;
      return BLOCK + start;
    }
    // For a constant n (a record's size) this is one comparison.
    if (n == 0 || n > kBlockBytes || start > kBlockBytes - n) [[unlikely]]
      return nullptr;
    OFFSET = start + n;
    return BLOCK + start;
  }

  void FREEALLTEMPMEMORY() noexcept { OFFSET = 0; }  // the bytes are not cleared

  uint32_t OWNERID = 0;            // owning thread, 0 while unowned (written by the manager)
  unsigned char* BLOCK = nullptr;  // kBlockBytes bytes from the process heap
  size_t OFFSET = 0;               // bytes handed out since the last reset
};
