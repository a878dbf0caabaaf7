// An add-in that forgets its entry point XLLMAIN: it must not link.
#include "memorymanager.h"
#include "platform.h"

ADDIN_EXPORT int xlAutoOpen() noexcept {
  FREEALLTEMPMEMORY();
  return 1;
}
