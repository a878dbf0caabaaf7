// Temporary value records: one scratch request each, the payload as asked, and
// the active sheet's identifier asked of the host for references.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "memorymanager.h"
#include "new_framewrkc.h"
#include "platform.h"
#include "recorder.h"

namespace {

class TempRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder::Reset();
    FREEALLTEMPMEMORY();
  }
  void TearDown() override { FREEALLTEMPMEMORY(); }
  static MEMORYPOOL& Pool() {
    return *MEMORYMANAGER::GETMANAGER()->GETMEMORYPOOL(GetCurrentThreadId());
  }
  static bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % 8 == 0; }
};

TEST_F(TempRecords, SimpleMembersTakeOneRecordEach) {
  XLOPER12* num = TEMPNUM12(2.5);
  EXPECT_EQ(Pool().OFFSET, 32u);
  XLOPER* plain = TEMPNUM(-1.0);
  EXPECT_EQ(Pool().OFFSET, 56u);
  ASSERT_TRUE(num && plain);
  EXPECT_EQ(num->xltype, xltypeNum);
  EXPECT_EQ(num->val.num, 2.5);
  EXPECT_EQ(plain->xltype, xltypeNum);
  EXPECT_EQ(plain->val.num, -1.0);

  struct Case {
    XLOPER12* record;
    uint32_t type;
    int32_t payload;
  };
  for (const Case& c : {Case{TEMPINT12(2), xltypeInt, 2}, Case{TEMPBOOL12(-5), xltypeBool, 1},
                        Case{TEMPBOOL12(0), xltypeBool, 0}, Case{TEMPERR12(xlerrNA), xltypeErr, 42},
                        Case{TEMPMISSING12(), xltypeMissing, 0}}) {
    ASSERT_NE(c.record, nullptr);
    EXPECT_TRUE(Aligned(c.record));
    EXPECT_EQ(c.record->xltype, c.type);
    if (c.type != xltypeMissing) {
      EXPECT_EQ(c.record->val.w, c.payload);
    }
  }
  const int32_t seven = 7;
  XLOPER* b = TEMPBOOL(seven);
  XLOPER* i = TEMPINT(-3);
  XLOPER* e = TEMPERR(static_cast<uint16_t>(xlerrDiv0));
  ASSERT_TRUE(b && i && e);
  EXPECT_EQ(b->xltype, xltypeBool);
  EXPECT_EQ(b->val.xbool, 1);
  EXPECT_EQ(i->val.w, -3);
  EXPECT_EQ(e->val.err, xlerrDiv0);
  EXPECT_EQ(TEMPMISSING()->xltype, xltypeMissing);
  char counted[] = "\x02hi";
  EXPECT_EQ(TEMPSTR(counted)->val.str, counted);  // nothing copied
}

TEST_F(TempRecords, WideTextLiesBehindItsRecord) {
  XLOPER12* empty = TEMPSTR12(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Pool().OFFSET, 34u);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(empty->val.str),
            reinterpret_cast<unsigned char*>(empty) + 32);
  EXPECT_EQ(empty->val.str[0], 0);

  XLOPER12* text = TEMPSTR12(u"abc");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(Aligned(text));  // the next record starts on the next boundary
  EXPECT_EQ(std::u16string(text->val.str + 1, text->val.str[0]), u"abc");
  XLOPER12* after = TEMPINT12(1);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(after),
            reinterpret_cast<unsigned char*>(text) + 40);  // 32 + 2 + 6, rounded to 8
}

TEST_F(TempRecords, WideTextFillsThePoolExactly) {
  const std::u16string fits(5103, u'x');  // 32 + 2 + 10206 = 10240
  ASSERT_NE(TEMPSTR12(fits.c_str()), nullptr);
  EXPECT_EQ(Pool().OFFSET, 10240u);
  EXPECT_EQ(TEMPINT12(1), nullptr);
  FREEALLTEMPMEMORY();
  const std::u16string too_long(5104, u'x');
  EXPECT_EQ(TEMPSTR12(too_long.c_str()), nullptr);
}

TEST_F(TempRecords, PlainTextCopiesAllButCountsEightBits) {
  const std::string text(300, 'z');
  XLOPER* record = TEMPSTRCONST(text.c_str());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(static_cast<unsigned char>(record->val.str[0]), 44);
  EXPECT_EQ(std::memcmp(record->val.str + 1, text.data(), 300), 0);
  EXPECT_EQ(Pool().OFFSET, 24u + 1 + 300);
}

TEST_F(TempRecords, ActiveReferencesAskTheHostForTheSheet) {
  XLOPER12* row = TEMPACTIVEROW12(4);
  XLOPER* column = TEMPACTIVECOLUMN(2);
  ASSERT_TRUE(row && column);
  EXPECT_EQ(row->xltype, xltypeRef);
  EXPECT_EQ(row->val.mref.idSheet, recorder::kActiveSheet);
  ASSERT_EQ(row->val.mref.lpmref->count, 1);
  const XLREF12& r = row->val.mref.lpmref->reftbl[0];
  EXPECT_EQ((std::array{r.rwFirst, r.rwLast, r.colFirst, r.colLast}), (std::array{4, 4, 0, 16383}));
  const XLREF& c = column->val.mref.lpmref->reftbl[0];
  EXPECT_EQ(c.rwFirst, 0);
  EXPECT_EQ(c.rwLast, 65535);
  EXPECT_EQ(c.colFirst, 2);
  EXPECT_EQ(c.colLast, 2);

  const auto& calls = recorder::Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].wide);
  EXPECT_FALSE(calls[1].wide);
  for (const auto& call : calls) {
    EXPECT_EQ(call.xlfn, 0x4004);
    EXPECT_EQ(call.count, 0);
    EXPECT_TRUE(call.has_result);
  }
}

TEST_F(TempRecords, ActiveReferenceIsNullWhenTheHostGivesNoSheet) {
  recorder::SetAnswer12([](int, int, XLOPER12**, XLOPER12*) { return xlretFailed; });
  EXPECT_EQ(TEMPACTIVECELL12(1, 1), nullptr);
  EXPECT_EQ(recorder::Calls().size(), 1u);  // a failed call hands out nothing: no xlFree
  // Success with a value of another type is no sheet either; the value goes
  // back with xlFree, numbered as every other xlFree (0x6000, with xlIntl).
  auto wrong_type = [](auto* result) {
    result->xltype = xltypeErr;
    result->val.err = xlerrValue;
    return xlretSuccess;
  };
  recorder::SetAnswer12([&](int xlfn, int count, XLOPER12** opers, XLOPER12* result) {
    if (xlfn != xlSheetId) return recorder::DefaultAnswer12(xlfn, count, opers, result);
    return wrong_type(result);
  });
  recorder::SetAnswer4([&](int xlfn, int count, XLOPER** opers, XLOPER* result) {
    if (xlfn != xlSheetId) return recorder::DefaultAnswer4(xlfn, count, opers, result);
    return wrong_type(result);
  });
  EXPECT_EQ(TEMPACTIVECELL12(1, 1), nullptr);
  EXPECT_EQ(TEMPACTIVECELL(1, 1), nullptr);
  const auto& calls = recorder::Calls();
  ASSERT_EQ(calls.size(), 5u);
  for (size_t i : {2u, 4u}) {
    EXPECT_EQ(calls[i].xlfn, 0x6000) << i;
    EXPECT_EQ(calls[i].wide, i == 2) << i;  // on the road the value came by
    EXPECT_EQ(calls[i].count, 1) << i;
    EXPECT_EQ(calls[i].args[0].type, xltypeErr) << i;
  }
}

TEST_F(TempRecords, EveryMemberIsNullWhenScratchMemoryIsUsedUp) {
  ASSERT_NE(GETTEMPMEMORY(10240), nullptr);
  const int32_t one = 1;
  EXPECT_EQ(TEMPNUM(1), nullptr);
  EXPECT_EQ(TEMPNUM12(1), nullptr);
  EXPECT_EQ(TEMPSTRCONST("a"), nullptr);
  EXPECT_EQ(TEMPSTR12(u"a"), nullptr);
  EXPECT_EQ(TEMPBOOL(one), nullptr);
  EXPECT_EQ(TEMPINT12(1), nullptr);
  EXPECT_EQ(TEMPERR12(1), nullptr);
  EXPECT_EQ(TEMPMISSING(), nullptr);
  EXPECT_EQ(TEMPACTIVEREF12(0, 0, 0, 0), nullptr);
  EXPECT_EQ(TEMPACTIVEREF(0, 0, 0, 0), nullptr);
  EXPECT_TRUE(recorder::Calls().empty());  // no room: the host is not asked
}

}  // namespace
