// The bridge, in a program that exports "MdCallBack12": found by name, every
// argument forwarded, counts outside 0..255 refused before the host is called.
#include <gtest/gtest.h>

#include <vector>

#include "recorder.h"
#include "xlcall32.h"

namespace {

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { recorder::Reset(); }
};

std::vector<XLOPER12*> seen;

TEST_F(BridgeTest, CountZeroPassesTheEmptyArray) {
  recorder::SetAnswer12([](int, int count, XLOPER12** opers, XLOPER12*) {
    seen.assign(opers, opers + 256);
    return count == 0 ? xlretSuccess : xlretFailed;
  });
  XLOPER12 result{};
  EXPECT_EQ(Excel12(0x1234, &result, 0), xlretSuccess);
  for (XLOPER12* p : seen) EXPECT_EQ(p, nullptr);
  ASSERT_EQ(recorder::Calls().size(), 1u);
  EXPECT_EQ(recorder::Calls()[0].xlfn, 0x1234);
  EXPECT_TRUE(recorder::Calls()[0].has_result);
}

TEST_F(BridgeTest, TwoHundredFiftyFiveArgumentsArriveInOrder) {
  std::vector<XLOPER12> records(255);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].xltype = xltypeNum;
    records[i].val.num = static_cast<double>(i);
  }
  recorder::SetAnswer12([](int, int, XLOPER12**, XLOPER12*) { return 7; });
  // The arguments go through the variable list; 255 of them spelled out would
  // be unreadable, so the list is built by a small recursion over indexes.
  auto call = [&]<size_t... I>(std::index_sequence<I...>) {
    return Excel12(1, nullptr, 255, &records[I]...);
  };
  EXPECT_EQ(call(std::make_index_sequence<255>{}), 7);  // the host's code, unchanged
  ASSERT_EQ(recorder::Calls().size(), 1u);
  const auto& args = recorder::Calls()[0].args;
  ASSERT_EQ(args.size(), 255u);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(args[i].wide.val.num, i);
}

TEST_F(BridgeTest, CountsOutsideTheLimitNeverReachTheHost) {
  XLOPER12 x{};
  EXPECT_EQ(Excel12(1, nullptr, 256, &x), xlretInvCount);
  EXPECT_EQ(Excel12(1, nullptr, -1), xlretInvCount);
  EXPECT_TRUE(recorder::Calls().empty());
}

TEST_F(BridgeTest, ArrayFormPassesTheCountUnchecked) {
  XLOPER12 a{}, b{};
  XLOPER12* opers[] = {&a, &b};
  EXPECT_EQ(Excel12v(9, nullptr, 2, opers), xlretInvXlfn);  // the default host knows no 9
  ASSERT_EQ(recorder::Calls().size(), 1u);
  EXPECT_EQ(recorder::Calls()[0].count, 2);
}

int HandedOver(int, int, XLOPER12**, XLOPER12*) { return 99; }

TEST_F(BridgeTest, ACallbackFoundByNameWinsOverOneHandedIn) {
  SetExcel12EntryPt(&HandedOver);
  XLOPER12 sheet{};
  EXPECT_EQ(Excel12(0x4004, &sheet, 0), xlretSuccess);  // still the recorder
  EXPECT_EQ(recorder::Calls().size(), 1u);
}

}  // namespace
