// functions.h: MyAddin's worksheet functions, registered by src/addin.cpp.
#pragma once

#include "platform.h"
#include "xlapi.h"

// Greet(name): "Hello, <name>!" for a text; #VALUE! for anything else.
ADDIN_EXPORT XLOPER12* MYADDIN_GREET(const XLOPER12* name) noexcept;

// RunningTotal(values): the running totals of a row or column of at least two
// numbers (empty cells count 0), shaped as the input; otherwise the reader's
// message as text.
ADDIN_EXPORT XLOPER* MYADDIN_RUNNINGTOTAL(const XLOPER* values) noexcept;

// SumNumbers(values): the sum of the numbers and of the texts that read as
// numbers, passing over everything else. Thread-safe.
ADDIN_EXPORT XLOPER12* MYADDIN_SUMNUMBERS(XLOPER12* values) noexcept;

// The heap blocks of the last results; at unload.
void ReleaseFunctionResults() noexcept;
