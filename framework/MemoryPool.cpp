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
