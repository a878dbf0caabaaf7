// heap_watch.h: a watch over the C heap of a unit-test program, for the tests
// of what the add-in's own code releases (deep freeing, result records that are
// refilled), on builds without a sanitizer, Windows' included.
//
// While the watch is armed, every block the arming thread allocates is
// remembered. Freeing such a block does not give it back to the heap yet: it is
// held, so that its address cannot be handed out again and a second free of it
// is seen and counted (and not passed on). Disarming gives the held blocks back.
//
// The program defines malloc, calloc, realloc and free itself and passes each
// call on to the C library's own. Sanitizer builds bring an allocator of their
// own and leave these out; there Available() is false and the sanitizer
// watches the same faults.
#pragma once

#include <cstdint>

namespace heap_watch {

bool Available();
void Arm();     // counts start afresh
void Disarm();  // gives the held blocks back
int64_t Live();         // allocated while armed and not freed since
int64_t DoubleFrees();  // frees of a block already freed while armed

}  // namespace heap_watch
