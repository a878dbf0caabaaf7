// The lifecycle exports against the recording host: the calls they make, in
// order, with their exact arguments, and nothing left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "XLRegfunc.h"
#include "addin_main.h"
#include "memorymanager.h"
#include "platform.h"
#include "recorder.h"

namespace {

// Runs the add-in's exported entry points in-process and judges them by two traces: the host calls
// the recorder logged and the bytes still taken from the calling thread's scratch pool. Each test
// starts with an empty log and an empty pool, calls one or more exports, then reads the log by
// position, so the order of host calls is part of what is checked. Tests that need an unwilling
// host install their own answer function in the recorder first. After each test the fixture also
// checks that memory handed out by the host was given back.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    XLLMAIN(nullptr, DLL_PROCESS_ATTACH, nullptr);  // as the loader does for a DLL
    // Comes after the attach call, so nothing logged there can shift the positions the tests index
    // from zero.
    recorder::Reset();
    FREEALLTEMPMEMORY();
  }
  void TearDown() override {
    EXPECT_EQ(recorder::OutstandingBlocks(), 0);
    EXPECT_EQ(recorder::FreeFaults(), 0);
  }
  static size_t ScratchInUse() {
    // Pools are looked up by thread id, so this must run on the thread that called the export. An
    // offset of 0 means every scratch byte was given back.
    return MEMORYMANAGER::GETMANAGER()->GETMEMORYPOOL(GetCurrentThreadId())->OFFSET;
  }
  static const std::vector<recorder::Call>& Calls() { return recorder::Calls(); }
};

TEST_F(Lifecycle, OpenRegistersFiveRowsThenFreesThePath) {
  EXPECT_EQ(xlAutoOpen(), 1);
  const auto& calls = Calls();
  // Seven is one path request, five registrations and one free. The check is fatal because the
  // lines below index up to calls[6].
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].xlfn, 0x6009);
  EXPECT_EQ(calls[0].count, 0);
  EXPECT_TRUE(calls[0].has_result);
  for (int r = 0; r < 5; ++r) {
    const recorder::Call& reg = calls[static_cast<size_t>(1 + r)];
    SCOPED_TRACE(r);
    EXPECT_EQ(reg.xlfn, 0x2095);
    EXPECT_FALSE(reg.has_result);
    // The path plus nine table columns. For r = 0, calls[1] is read and its args[1] to args[9] are
    // compared with FUNCPARAMETERS[0][0] to [0][8].
    ASSERT_EQ(reg.count, 10);
    EXPECT_EQ(reg.args[0].type, xltypeStr);
    EXPECT_EQ(reg.args[0].text, recorder::kAddinPath);
    for (int c = 0; c < 9; ++c) {
      EXPECT_EQ(reg.args[static_cast<size_t>(1 + c)].type, xltypeStr);
      EXPECT_EQ(reg.args[static_cast<size_t>(1 + c)].text, std::u16string(FUNCPARAMETERS[r][c]));
    }
  }
  // The loop compares with the table itself, so a space trimmed in the table would go unnoticed
  // there; this literal pins it.
  EXPECT_EQ(calls[1].args[9].text, u"Returns simple text ");  // the trailing space stays
  EXPECT_EQ(calls[6].xlfn, 0x6000);
  ASSERT_EQ(calls[6].count, 1);
  EXPECT_EQ(calls[6].args[0].text, recorder::kAddinPath);
  EXPECT_EQ(ScratchInUse(), 0u);
}

TEST_F(Lifecycle, OpenGoesOnWhenTheHostRefusesRowsOrTheName) {
  // A refused row does not stop the rows after it.
  recorder::SetAnswer12([](int xlfn, int count, XLOPER12** opers, XLOPER12* result) {
    // Only registrations are refused; the path request and the free still get the default answer,
    // so the log keeps its seven entries.
    if (xlfn == 0x2095) return xlretInvXloper;
    return recorder::DefaultAnswer12(xlfn, count, opers, result);
  });
  EXPECT_EQ(xlAutoOpen(), 1);
  ASSERT_EQ(Calls().size(), 7u);
  EXPECT_EQ(Calls()[6].xlfn, 0x6000);

  // Without the path nothing can be registered: no register call with a record
  // the host did not fill, and xlFree only for a value that holds its memory.
  struct Case {
    const char* what;
    int code;
    uint32_t type;  // what the host writes into the path record
    // True only where the host reports success and the value owns memory. It decides whether a
    // second call, the free, is expected after the path request.
    bool freed;
  } cases[] = {
      {"the call fails", xlretFailed, 0, false},
      {"the call fails after writing", xlretInvXloper, xltypeStr, false},
      {"success without a value", xlretSuccess, 0, false},
      {"success with an error value", xlretSuccess, xltypeErr, false},
      {"success with a reference", xlretSuccess, xltypeRef, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder::Reset();
    recorder::SetAnswer12([&c](int xlfn, int count, XLOPER12** opers, XLOPER12* result) {
      if (xlfn != 0x6009) return recorder::DefaultAnswer12(xlfn, count, opers, result);
      result->xltype = c.type;
      if (c.type == xltypeErr) result->val.err = xlerrNA;
      if (c.type == xltypeStr) result->val.str = nullptr;  // nothing of the host's to free
      if (c.type == xltypeRef) {
        // The length is halved because char16_t takes two bytes, which leaves room for the table's
        // count and one reference.
        auto* table = reinterpret_cast<XLMREF12*>(
            recorder::NewText12(std::u16string(sizeof(XLMREF12) / 2, u'\0')));
        table->count = 1;
        result->val.mref.lpmref = table;
        result->val.mref.idSheet = recorder::kActiveSheet;
      }
      return c.code;
    });
    EXPECT_EQ(xlAutoOpen(), 1);
    const auto& calls = Calls();
    ASSERT_EQ(calls.size(), c.freed ? 2u : 1u);
    EXPECT_EQ(calls[0].xlfn, 0x6009);
    if (c.freed) {
      EXPECT_EQ(calls[1].xlfn, 0x6000);
    }
    // Checked for each case, because TearDown runs only once, after the last one.
    EXPECT_EQ(recorder::OutstandingBlocks(), 0);
    EXPECT_EQ(ScratchInUse(), 0u);
  }
}

TEST_F(Lifecycle, CloseRemovesTheFiveNamesInRowOrder) {
  EXPECT_EQ(xlAutoClose(), 1);
  std::vector<std::u16string> names;
  for (const auto& call : Calls()) {
    EXPECT_EQ(call.xlfn, 0x2058);
    EXPECT_EQ(call.count, 1);
    EXPECT_FALSE(call.has_result);
    names.push_back(call.args[0].text);
  }
  // Comparing whole vectors checks the count and the order together, and fails on an empty log,
  // where the loop above would check nothing.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"MyFirstFunction", u"Sumrange", u"FldsToString",
                                                u"FASTLOOKUP", u"CircleArea"}));
  EXPECT_EQ(ScratchInUse(), 0u);
}

TEST_F(Lifecycle, AddAndRemoveShowInformationAlerts) {
  EXPECT_EQ(xlAutoAdd(), 1);
  EXPECT_EQ(xlAutoRemove(), 1);
  const auto& calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::u16string texts[] = {u"My first XLL add-in!", u"Thank you for removing TOLVANE.XLL!"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].xlfn, 0x8076);
    ASSERT_EQ(calls[i].count, 2);
    EXPECT_EQ(calls[i].args[0].text, texts[i]);
    EXPECT_EQ(calls[i].args[1].type, xltypeInt);
    EXPECT_EQ(calls[i].args[1].wide.val.w, 2);
  }
}

XLOPER12 Number(double d) {
  XLOPER12 x{};
  x.xltype = xltypeNum;
  x.val.num = d;
  return x;
}

TEST_F(Lifecycle, ManagerInfoNamesTheAddinOnlyForActionOne) {
  // These strings are counted, not terminated: the first element holds the length, so 3 is
  // followed by three characters.
  XCHAR one_text[] = {1, u'1'};
  XCHAR word[] = {3, u'a', u'b', u'c'};
  XLOPER12 text_one{}, text_word{}, integer{}, boolean{};
  text_one.xltype = text_word.xltype = xltypeStr;
  text_one.val.str = one_text;
  text_word.val.str = word;
  integer.xltype = xltypeInt;
  integer.val.w = 1;
  boolean.xltype = xltypeBool;
  boolean.val.xbool = 1;
  struct Case {
    const char* name;
    XLOPER12 action;
    bool names_addin;
  };
  const Case cases[] = {
      {"1", Number(1), true},         {"1.0", Number(1.0), true},
      {"int 1", integer, true},       {"text 1", text_one, true},
      {"TRUE", boolean, true},        {"2", Number(2), false},
      {"0", Number(0), false},        {"-1", Number(-1), false},
      {"text abc", text_word, false}, {"1.9 truncates", Number(1.9), true},
  };
  XLOPER12* first = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and the export takes a pointer to a writable record, so each case passes
    // its own copy.
    XLOPER12 action = c.action;
    XLOPER12* info = xlAddInManagerInfo12(&action);
    if (first == nullptr) first = info;
    // Since each call overwrites the same record, a caller must read the answer before asking
    // again.
    EXPECT_EQ(info, first);  // one record, refilled
    if (c.names_addin) {
      ASSERT_EQ(info->xltype, xltypeStr);
      EXPECT_EQ(recorder::Text12(info->val.str), u"Tolvane Standalone 64 Bit DLL");
    } else {
      ASSERT_EQ(info->xltype, xltypeErr);
      EXPECT_EQ(info->val.err, xlerrValue);
    }
    // The log is not reset between cases, so the newest entry belongs to this one.
    const recorder::Call& call = Calls().back();
    EXPECT_EQ(call.xlfn, 0x4002);
    ASSERT_EQ(call.count, 2);
    EXPECT_EQ(call.args[1].type, xltypeInt);
    // 2048 is the value of xltypeInt, the type the action is converted to. That is why 1.9 becomes
    // 1 and gets the name.
    EXPECT_EQ(call.args[1].wide.val.w, 2048);
  }
  EXPECT_EQ(ScratchInUse(), 0u);
}

TEST_F(Lifecycle, RepeatedManagerCallsNeverUseThePoolUp) {
  XLOPER12 one = Number(1);
  // Enough rounds to expose a small leak: 8 bytes left per round would reach 16000, well past the
  // 10240 bytes a pool holds.
  for (int i = 0; i < 2000; ++i) {
    xlAutoAdd();
    xlAutoRemove();
    ASSERT_EQ(xlAddInManagerInfo12(&one)->xltype, xltypeStr) << i;
  }
  EXPECT_EQ(ScratchInUse(), 0u);
  EXPECT_EQ(Calls().size(), 6000u);
}

TEST_F(Lifecycle, NoCallIsMadeWithANullRecord) {
  // With the thread's scratch memory taken, the exports build no record and
  // so call nothing, except the add-in manager's name, whose one small record
  // is then built on the stack.
  XLOPER12 one = Number(1);
  // 10240 bytes is the whole pool, so this succeeds only when the pool is empty. The repeats below
  // therefore also prove that the export just called gave everything back.
  ASSERT_NE(GETTEMPMEMORY(10240), nullptr);
  xlAutoOpen();
  ASSERT_NE(GETTEMPMEMORY(10240), nullptr);
  xlAutoClose();
  ASSERT_NE(GETTEMPMEMORY(10240), nullptr);
  xlAutoRemove();
  ASSERT_NE(GETTEMPMEMORY(10240), nullptr);
  xlAutoAdd();
  ASSERT_NE(GETTEMPMEMORY(10240), nullptr);
  EXPECT_EQ(xlAddInManagerInfo12(&one)->xltype, xltypeStr);
  int registers = 0, removals = 0, alerts = 0, coercions = 0;
  for (const auto& call : Calls()) {
    for (const auto& arg : call.args) EXPECT_NE(arg.type, 0u) << std::hex << call.xlfn;
    registers += call.xlfn == 0x2095;
    removals += call.xlfn == 0x2058;
    alerts += call.xlfn == 0x8076;
    coercions += call.xlfn == 0x4002;
  }
  // The first row of each loop finds no room; the reset after it makes room
  // for the rest.
  EXPECT_EQ(registers, 4);
  // Five rows less the first, which found the pool full.
  EXPECT_EQ(removals, 4);
  // Each alert is a single call with no later row to profit from a reset, so both are skipped.
  EXPECT_EQ(alerts, 0);
  EXPECT_EQ(coercions, 1);
  FREEALLTEMPMEMORY();
}

TEST_F(Lifecycle, EntryPointAnswersOneForEveryReason) {
  // Only its address matters: a non-null third argument on process detach means the process is
  // ending, a null one that the DLL is being unloaded.
  int marker = 0;
  for (DWORD reason :
       {DWORD{DLL_PROCESS_ATTACH}, DWORD{DLL_THREAD_ATTACH}, DWORD{DLL_THREAD_DETACH}, DWORD{99}}) {
    EXPECT_EQ(XLLMAIN(nullptr, reason, nullptr), 1) << reason;
  }
  EXPECT_EQ(XLLMAIN(nullptr, DLL_PROCESS_DETACH, &marker), 1);  // process exit: nothing freed
  EXPECT_EQ(XLLMAIN(nullptr, DLL_PROCESS_DETACH, nullptr), 1);  // unload: scratch memory goes
  EXPECT_NE(GETTEMPMEMORY(8), nullptr);                         // and comes back on the next use
  // SetUp and the loop have both attached by now, so this shows that a repeated attach leaves the
  // table text readable and unchanged.
  EXPECT_EQ(std::u16string(FUNCPARAMETERS[4][2]), u"CircleArea");
}

}  // namespace
