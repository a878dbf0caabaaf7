// addin_main.h: the DLL entry point and the exports Excel calls over the
// add-in's life. Every export returns 1 (xlAddInManagerInfo12: its record)
// whatever the host answered, and never lets an exception out.
//
// Scratch memory: each export resets the calling thread's scratch memory after
// each of its calls into the host, once that call's argument records are no
// longer needed, so repeated calls never use the thread's pool up.
#pragma once

#include "platform.h"
#include "xlapi.h"

// Fills the registration table; on unload (reason 0 with no process exit under
// way) releases the scratch memory and the results' heap blocks. Returns 1.
extern "C" int XLLMAIN(HINSTANCE module, DWORD reason, LPVOID reserved);

ADDIN_EXPORT int xlAutoOpen() noexcept;    // registers the five functions
ADDIN_EXPORT int xlAutoClose() noexcept;   // removes their worksheet names
ADDIN_EXPORT int xlAutoAdd() noexcept;     // "My first XLL add-in!" as an information alert
ADDIN_EXPORT int xlAutoRemove() noexcept;  // "Thank you for removing TOLVANE.XLL!"

// The add-in's long name for an action that coerces to the integer 1;
// #VALUE! otherwise. The same record on every call.
ADDIN_EXPORT XLOPER12* xlAddInManagerInfo12(XLOPER12* action) noexcept;
