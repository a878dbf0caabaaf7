// addin.cpp: MyAddin's entry point, its registration table and the exports the
// spreadsheet calls over the add-in's life (xlAutoOpen, xlAutoClose and the
// add-in manager's xlAddInManagerInfo12). Every export here is also listed in
// MyAddin.def.
#include <cstddef>
#include <iterator>

#include "functions.h"
#include "memorymanager.h"
#include "new_framewrkc.h"
#include "platform.h"
#include "xlcall32.h"

namespace {

// One row per worksheet function: the texts of its xlfRegister call, which come
// after the add-in's path. The type text is the result's letter, then one
// letter per argument (Q: a wide value record, P: a plain one), then the
// modifiers ($: thread-safe).
struct FunctionRow {
  const XCHAR* procedure;      // the export, as MyAddin.def lists it
  const XCHAR* type_text;
  const XCHAR* name;           // the worksheet name
  const XCHAR* argument_names; // comma-separated
  const XCHAR* category;
  const XCHAR* help;
  const XCHAR* argument_help;  // one text per argument; here every function takes one
};

constexpr FunctionRow kFunctions[] = {
    {u"MYADDIN_GREET", u"QQ", u"Greet", u"name", u"MyAddin", u"Greets a name", u"a text"},
    {u"MYADDIN_RUNNINGTOTAL", u"PP", u"RunningTotal", u"values", u"MyAddin",
     u"Running totals of a row or column of numbers", u"one row or column of numbers"},
    {u"MYADDIN_SUMNUMBERS", u"QQ$", u"SumNumbers", u"values", u"MyAddin",
     u"Adds the numbers and the texts that read as numbers", u"a range or an array"},
};

// Registers one row. Its ten argument records are temporary records in the
// thread's scratch memory: they must live until Excel12 returns, and no longer.
void Register(XLOPER12* path, const FunctionRow& row) noexcept {
  const XCHAR* const texts[] = {row.procedure, row.type_text, row.name, row.argument_names,
                                u"1" /* a worksheet function */, row.category,
                                u"" /* shortcut */, u"" /* help topic */, row.help,
                                row.argument_help};
  XLOPER12* args[1 + std::size(texts)] = {path};
  bool complete = true;
  for (size_t i = 0; i < std::size(texts); ++i) {
    args[i + 1] = TEMPSTR12(texts[i]);  // null when scratch memory is full
    complete = complete && args[i + 1] != nullptr;
  }
  if (complete) Excel12v(xlfRegister, nullptr, static_cast<int>(std::size(args)), args);
  FREEALLTEMPMEMORY();  // the records served this one call
}

}  // namespace

// The entry point the framework's platform layer calls on load and unload.
extern "C" int XLLMAIN(HINSTANCE /*module*/, DWORD reason, LPVOID reserved) {
  // Unloaded while the process goes on: give back what the add-in holds. At
  // process exit (reserved not null) the system reclaims everything.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    ReleaseFunctionResults();
    MEMORYMANAGER::DESTROYMANAGER();  // every thread's scratch memory
    ReleaseThreadWords();
  }
  return 1;
}

ADDIN_EXPORT int xlAutoOpen() noexcept {
  XLOPER12 path{};  // the add-in's own path, filled by the host: handed back below
  if (Excel12(xlGetName, &path, 0) != xlretSuccess) return 1;
  for (const FunctionRow& row : kFunctions) Register(&path, row);
  Excel12(xlFree, nullptr, 1, &path);
  return 1;
}

ADDIN_EXPORT int xlAutoClose() noexcept {
  for (const FunctionRow& row : kFunctions) {
    XLOPER12* name = TEMPSTR12(row.name);
    if (name != nullptr) Excel12(xlfSetName, nullptr, 1, name);  // removes the worksheet name
    FREEALLTEMPMEMORY();
  }
  return 1;
}

// The add-in manager asks for the long name with action 1. The record is
// static: the host reads it after the return. Its text is a counted string
// (the count, then the characters) that is never freed.
ADDIN_EXPORT XLOPER12* xlAddInManagerInfo12(XLOPER12* action) noexcept {
  static XCHAR long_name[] = u"\x0013MyAddin, 64-bit XLL";
  static XLOPER12 info;
  info.xltype = xltypeErr;
  info.val.err = xlerrValue;
  XLOPER12 which{};  // filled by the host: handed back below
  XLOPER12* integer = TEMPINT12(static_cast<int32_t>(xltypeInt));
  if (action != nullptr && integer != nullptr &&
      Excel12(xlCoerce, &which, 2, action, integer) == xlretSuccess) {
    if (which.xltype == xltypeInt && which.val.w == 1) {
      info.xltype = xltypeStr;
      info.val.str = long_name;
    }
    Excel12(xlFree, nullptr, 1, &which);
  }
  FREEALLTEMPMEMORY();
  return &info;
}
