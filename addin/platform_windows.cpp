// platform_windows.cpp: the loader's entry point. The C runtime's start-up
// code calls DllMain; the add-in's own entry point is XLLMAIN.
#include "platform.h"

extern "C" int XLLMAIN(HINSTANCE module, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  return XLLMAIN(module, reason, reserved);
}
