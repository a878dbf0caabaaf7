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
// cells of the range's first area, row by row, joined with the separator (","
// unless Separator is a text; at most 24 bytes), the extra text (at most 24
// bytes) around every item; empty cells add nothing. Each cell costs one
// coercion to text (xlCoerce|xlIntl, two arguments) and, for a text, one
// xlFree. Cell texts become 8-bit: Latin-1 as it stands when every character
// has a byte form, else ASCII with '?' for every other character (one '?' per
// surrogate pair); the joined text widens byte for byte and is cut to 32766
// characters. Messages: "No range provided" (not a reference), "Nothing to
// join!" (no text at all), "Error in input" (the area cannot be read, or no
// memory). The result's counted string is the function's own block (see
// above). The call's temporary records are given back (FREEALLTEMPMEMORY)
// before it returns.
ADDIN_EXPORT XLOPER12* XL_FLDSTOSTRING_UNICODE(XLOPER12* range, XLOPER* separator,
                                               XLOPER* extra) noexcept;

// FASTLOOKUP(Lookup_Value, TableArray, [SearchColumn], ReturnColumn), "RRRPR":
// MATCH in one column of the table, then INDEX in the return column.
// SearchColumn is rounded half to even and its low 8 bits pick the column; a
// non-number, an infinity, NaN or a number outside the 32-bit range searches
// column 1. One MATCH (exact), INDEX only when MATCH returned 0, then one
// xlFree of MATCH's record. The result is INDEX's record; one that holds memory
// of Excel's (text, array, reference) carries xlbitXLFree, so that Excel frees
// it once it has read the value. Error values of MATCH and INDEX pass through;
// a call that fails without one, or a record without a valid type, gives
// #VALUE!. A table that is not a reference gives MATCH #VALUE! to search. When
// the column to search cannot be made (no memory for its block, or the table's
// area cannot be read) the answer is "Error in input", and MATCH is not called.
// The call's temporary records are given back (FREEALLTEMPMEMORY) before it returns.
ADDIN_EXPORT XLOPER* XL_FASTLOOKUP(XLOPER* lookup, XLOPER* table, XLOPER* search_column,
                                   XLOPER* return_column) noexcept;

// CircleArea(Radius), "RP": (r * r) * pi; "Need a number" for anything but a number.
ADDIN_EXPORT XLOPER* XL_CIRCLEAREA(XLOPER* radius) noexcept;

// Releases the heap blocks the static result records still point at.
void RELEASEFUNCTIONRESULTS() noexcept;
