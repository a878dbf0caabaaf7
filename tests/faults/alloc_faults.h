// alloc_faults.h: makes the Nth heap allocation of the add-in fail, and keeps
// count of the add-in's live blocks (Linux test builds without AddressSanitizer).
//
// The test program defines malloc, calloc, realloc, free and the nothrow
// operator new forms itself; the dynamic loader binds the add-in's calls to
// them. Only calls made from inside the add-in's module are counted or failed,
// so the host and the test go on allocating as usual.
#pragma once

#include <cstddef>
#include <cstdint>

namespace alloc_faults {

// Takes the address range of the loaded module whose file name ends in `suffix`.
bool WatchModule(const char* suffix);
void StopWatching();

// Fails the nth allocation from the watched module (1-based) and every one after it if
// `sticky`; 0 disarms. Counting starts afresh.
void FailAt(uint64_t n, bool sticky = false);
uint64_t AllocationsSeen();  // since the last FailAt
uint64_t FailuresGiven();
int64_t LiveBlocks();  // the watched module's blocks not yet freed

}  // namespace alloc_faults
