// Myfirstfunctions.h: the worksheet functions.
//
// Each function owns one static result record and returns its address; the
// host reads it after the function has returned. The records carry bare type
// codes. A heap block a record points at (a counted string made here) is owned
// by that function and released when the same record is next refilled, or at
// unload (RELEASEFUNCTIONRESULTS): by then the host has long read it.
//
// None is registered as thread-safe, so the host calls them one at a time.
#pragma once

#include "platform.h"
#include "xlapi.h"

// MyFirstFunction(inString), "UQ": the text back (its first 254 characters);
// null (no record) when the argument is not a plain text.
ADDIN_EXPORT XLOPER12* XL_MYFIRST(XLOPER12* argument) noexcept;

// Sumrange(Range), "RP": the sum of the numbers of an array, row by row;
// "Need array as input" for anything but an array.
ADDIN_EXPORT XLOPER* XL_SUMRANGE(XLOPER* range) noexcept;

// FldsToString(Range, Separator, [extra Quotes]), "UUPP": the texts of the
// range's cells joined with the separator, each between the extra texts.
ADDIN_EXPORT XLOPER12* XL_FLDSTOSTRING_UNICODE(XLOPER12* range, XLOPER* separator,
                                               XLOPER* extra) noexcept;

// FASTLOOKUP(Lookup_Value, TableArray, [SearchColumn], ReturnColumn), "RRRPR":
// MATCH in one column of the table, then INDEX in the return column.
ADDIN_EXPORT XLOPER* XL_FASTLOOKUP(XLOPER* lookup, XLOPER* table, XLOPER* search_column,
                                   XLOPER* return_column) noexcept;

// CircleArea(Radius), "RP": (r * r) * pi; "Need a number" for anything but a number.
ADDIN_EXPORT XLOPER* XL_CIRCLEAREA(XLOPER* radius) noexcept;

// Releases the heap blocks the static result records still point at.
void RELEASEFUNCTIONRESULTS() noexcept;
