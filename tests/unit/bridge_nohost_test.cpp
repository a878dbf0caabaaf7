// The bridge in a program that exports no "MdCallBack12": every call answers
// xlretFailed until a host hands its callback over; the first one handed in stays.
#include <gtest/gtest.h>

#include "xlcall32.h"

namespace {

int calls_first = 0;
int calls_second = 0;
int First(int, int, XLOPER12**, XLOPER12*) { return ++calls_first, 11; }
int Second(int, int, XLOPER12**, XLOPER12*) { return ++calls_second, 22; }

// One test: the bridge's callback, once stored, stays for the process's life.
TEST(BridgeWithoutHost, FailsUntilHandedACallbackThenKeepsTheFirst) {
  XLOPER12 x{};
  XLOPER12* opers[] = {&x};
  EXPECT_EQ(Excel12(1, nullptr, 0), xlretFailed);
  EXPECT_EQ(Excel12(1, nullptr, 300), xlretFailed);  // no host comes before the count
  EXPECT_EQ(Excel12v(1, nullptr, 1, opers), xlretFailed);

  SetExcel12EntryPt(&First);
  SetExcel12EntryPt(&Second);
  EXPECT_EQ(Excel12(1, nullptr, 1, &x), 11);
  EXPECT_EQ(Excel12v(1, nullptr, 1, opers), 11);
  EXPECT_EQ(Excel12(1, nullptr, 256), xlretInvCount);
  EXPECT_EQ(calls_first, 2);
  EXPECT_EQ(calls_second, 0);
}

}  // namespace
