// xlcall32.h: the add-in's road into the host for wide (XLOPER12) records.
//
// The host's callback "MdCallBack12" is looked up by name in the process's
// main module on first need (and again on every call until found); a host may
// instead hand it over through SetExcel12EntryPt. Once stored it is never
// replaced. Without a callback every call answers xlretFailed.
//
// Ownership: argument records belong to the caller and must stay valid until
// the call returns; the result record is the caller's, and whatever the host
// allocated in it goes back with xlFree.
#pragma once

#include "platform.h"
#include "xlapi.h"

// Calls the host with `count` (0..255) XLOPER12* arguments after `count`.
// Answers xlretInvCount for a count outside 0..255, xlretFailed without a host.
int Excel12(int xlfn, XLOPER12* result, int count, ...) noexcept;

// Calls the host with `count` arguments from `opers`; the count is not checked.
int Excel12v(int xlfn, XLOPER12* result, int count, XLOPER12* const* opers) noexcept;

ADDIN_EXPORT void SetExcel12EntryPt(PFN_MDCALLBACK12 entry) noexcept;
