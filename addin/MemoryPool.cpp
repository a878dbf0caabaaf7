// MemoryPool.cpp: see MemoryPool.h.
#include "MemoryPool.h"

#include "platform.h"

MEMORYPOOL::MEMORYPOOL() noexcept
    : BLOCK(
          static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kBlockBytes))) {
}

void MEMORYPOOL::CLEARPOOL() noexcept {
  if (BLOCK != nullptr) HeapFree(GetProcessHeap(), 0, BLOCK);
}

unsigned char* MEMORYPOOL::GETTEMPMEMORY(size_t n) noexcept {
  // One comparison and one addition: no heap call, no clearing.
  if (n == 0 || n > kBlockBytes - OFFSET || BLOCK == nullptr) return nullptr;
  unsigned char* piece = BLOCK + OFFSET;
  OFFSET += n;
  return piece;
}

unsigned char* MEMORYPOOL::GETTEMPMEMORYALIGNED(size_t n, size_t alignment) noexcept {
  const size_t start = (OFFSET + alignment - 1) & ~(alignment - 1);
  if (n == 0 || BLOCK == nullptr || start > kBlockBytes || n > kBlockBytes - start) {
    return nullptr;
  }
  OFFSET = start + n;
  return BLOCK + start;
}
