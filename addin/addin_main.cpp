// addin_main.cpp: see addin_main.h.
#include "addin_main.h"

#include <cstdlib>

#include "Myfirstfunctions.h"
#include "XLRegfunc.h"
#include "XL_Pascalstr.h"
#include "memorymanager.h"
#include "new_framewrkc.h"
#include "xlcall32.h"

namespace {

constexpr int kRegister = xlfRegister | xlIntl;  // 0x2095
constexpr int kGetName = xlGetName | xlIntl;     // 0x6009
constexpr int kFree = xlFree | xlIntl;           // 0x6000
constexpr int kSetName = xlfSetName | xlIntl;    // 0x2058
constexpr int kCoerceInt = xlCoerce;             // 0x4002, without xlIntl
constexpr int32_t kAlertInformation = 2;

XLOPER12 g_path{};             // xlGetName's result: Excel's text, within one xlAutoOpen only
XLOPER12 g_action{};           // the action coerced to an integer
XLOPER12 g_info{};             // returned to the add-in manager
XCHAR* g_info_text = nullptr;  // malloc'd counted name g_info points at; owned here

// The long name, counted, for when the heap has no block for a copy.
XCHAR g_info_fallback[] = u"\x001DTolvane Standalone 64 Bit DLL";

constexpr XCHAR kRemoveText[] = u"Thank you for removing TOLVANE.XLL!";
constexpr XCHAR kInfoText[] = u"Tolvane Standalone 64 Bit DLL";
constexpr char kAddText[] = "My first XLL add-in!";

}  // namespace

extern "C" int XLLMAIN(HINSTANCE /*module*/, DWORD reason, LPVOID reserved) {
  INITFUNCPARAMETERS();  // fills once; later calls find the same contents
  // A DLL that is unloaded while the process goes on gives back what it holds;
  // at process exit (reserved not null) the system reclaims everything.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    RELEASEFUNCTIONRESULTS();
    std::free(g_info_text);
    g_info_text = nullptr;
    MEMORYMANAGER::DESTROYMANAGER();
    ReleaseThreadWords();
  }
  return 1;
}

ADDIN_EXPORT int xlAutoOpen() noexcept {
  g_path = XLOPER12{};
  const int code = Excel12(kGetName, &g_path, 0);
  // Registration names the module first: without the add-in's path there is
  // nothing Excel could register, so no record Excel did not fill goes out.
  const bool have_path = code == xlretSuccess && g_path.xltype == xltypeStr;
  for (int r = 0; have_path && r < kRegisteredFunctions; ++r) {
    XLOPER12* columns[9];
    bool complete = true;
    for (int c = 8; c >= 0; --c) {
      columns[c] = TEMPSTR12(FUNCPARAMETERS[r][c]);
      complete = complete && columns[c] != nullptr;
    }
    if (complete) {  // never a call with a null record
      Excel12(kRegister, nullptr, 10, &g_path, columns[0], columns[1], columns[2], columns[3],
              columns[4], columns[5], columns[6], columns[7], columns[8]);
    }
    FREEALLTEMPMEMORY();
  }
  // Only what Excel filled goes back: a failed call filled nothing, and a
  // value that holds no memory of Excel's has nothing to give back.
  const uint32_t type = g_path.xltype;
  if (code == xlretSuccess && (type == xltypeStr || type == xltypeMulti || type == xltypeRef)) {
    Excel12(kFree, nullptr, 1, &g_path);
  }
  g_path = XLOPER12{};  // the text is Excel's again
  return 1;
}

ADDIN_EXPORT int xlAutoClose() noexcept {
  for (int r = 0; r < kRegisteredFunctions; ++r) {
    XLOPER12* name = TEMPSTR12(FUNCPARAMETERS[r][2]);
    if (name != nullptr) Excel12(kSetName, nullptr, 1, name);
    FREEALLTEMPMEMORY();
  }
  return 1;
}

ADDIN_EXPORT int xlAutoAdd() noexcept {
  XCHAR buffer[255];  // at most 254 characters and the terminating zero
  int n = 0;
  for (; n < 254 && kAddText[n] != 0; ++n) buffer[n] = static_cast<XCHAR>(kAddText[n]);
  buffer[n] = 0;
  XCHAR* counted = WRITEPASCALSTRW(buffer);  // owned here until the alert returns
  XLOPER12* type = TEMPINT12(kAlertInformation);
  if (counted != nullptr && type != nullptr) {
    XLOPER12 message{};
    message.xltype = xltypeStr;
    message.val.str = counted;
    Excel12(xlcAlert, nullptr, 2, &message, type);
  }
  std::free(counted);
  FREEALLTEMPMEMORY();
  return 1;
}

ADDIN_EXPORT int xlAutoRemove() noexcept {
  XLOPER12* message = TEMPSTR12(kRemoveText);
  XLOPER12* type = TEMPINT12(kAlertInformation);
  if (message != nullptr && type != nullptr) Excel12(xlcAlert, nullptr, 2, message, type);
  FREEALLTEMPMEMORY();
  return 1;
}

ADDIN_EXPORT XLOPER12* xlAddInManagerInfo12(XLOPER12* action) noexcept {
  // A failed coercion must not read the integer an earlier call left behind.
  g_action = XLOPER12{};
  XLOPER12* mask = TEMPINT12(static_cast<int32_t>(xltypeInt));
  XLOPER12 mask_here{};  // the same record, for when scratch memory has none to give
  if (mask == nullptr) {
    mask_here.xltype = xltypeInt;
    mask_here.val.w = static_cast<int32_t>(xltypeInt);
    mask = &mask_here;
  }
  if (action != nullptr) Excel12(kCoerceInt, &g_action, 2, action, mask);
  FREEALLTEMPMEMORY();
  const bool asks_name = g_action.xltype == xltypeInt && g_action.val.w == 1;
  if (g_action.xltype != xltypeInt && g_action.xltype != 0) {
    Excel12(kFree, nullptr, 1, &g_action);  // the host answered with a type of its own
  }
  g_action = XLOPER12{};

  std::free(g_info_text);  // the manager read the previous name long ago
  g_info_text = nullptr;
  if (asks_name) {
    g_info_text = WRITEPASCALSTRW(kInfoText);
    g_info.xltype = xltypeStr;
    g_info.val.str = g_info_text != nullptr ? g_info_text : g_info_fallback;
  } else {
    g_info.xltype = xltypeErr;
    g_info.val.err = xlerrValue;
  }
  return &g_info;
}
