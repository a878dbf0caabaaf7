// MemoryPool: to be written
