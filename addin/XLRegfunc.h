// XLRegfunc.h: the registration table, one row per worksheet function.
//
// Row r holds, in columns 0 to 8, the texts of one xlfRegister call after the
// add-in's path: procedure (the export), type text, function text (the
// worksheet name), argument text, macro type, category, shortcut, help topic,
// function help. Row 5 and column 9 stay empty. Every cell is a zero-terminated
// wide text of at most 259 characters.
//
// The table lives in static storage: it cannot fail to be had and is never
// freed or moved. INITFUNCPARAMETERS fills it on its first call; later calls
// (the DLL entry point makes one for every thread that starts or ends) find it
// filled and change nothing, so xlAutoOpen and xlAutoClose may read it on any
// thread without a lock.
#pragma once

#include "xlapi.h"

constexpr int kFuncRows = 6;
constexpr int kFuncColumns = 10;
constexpr int kFuncCellChars = 260;
constexpr int kRegisteredFunctions = 5;  // rows 0 to 4

extern XCHAR FUNCPARAMETERS[kFuncRows][kFuncColumns][kFuncCellChars];

void INITFUNCPARAMETERS() noexcept;
