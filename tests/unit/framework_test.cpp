// Freeing the add-in's own heap payloads, and rectangles between the widths.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "XL_Pascalstr.h"
#include "heap_watch.h"
#include "memorymanager.h"
#include "new_framewrkc.h"
#include "platform.h"

namespace {

XLOPER12 HeapText12(const XCHAR* text) {
  XLOPER12 x{};
  x.xltype = xltypeStr;
  x.val.str = WRITEPASCALSTRW(text);
  return x;
}

// Every block built for the record goes back exactly once, the first element's
// payload among them: the heap watch sees it, or, in sanitizer builds, the
// sanitizer.
class FreeXloperTest : public ::testing::Test {
 protected:
  void SetUp() override { heap_watch::Arm(); }
  void TearDown() override {
    EXPECT_EQ(heap_watch::Live(), 0) << "blocks never released";
    EXPECT_EQ(heap_watch::DoubleFrees(), 0);
    heap_watch::Disarm();
  }
};

TEST_F(FreeXloperTest, ReleasesArraysInDepth) {
  auto* inner = static_cast<XLOPER12*>(std::calloc(2, sizeof(XLOPER12)));
  inner[0] = HeapText12(u"deep");
  inner[1].xltype = xltypeNum;
  auto* outer = static_cast<XLOPER12*>(std::calloc(6, sizeof(XLOPER12)));
  for (int i = 0; i < 5; ++i) outer[i] = HeapText12(u"cell");
  outer[5].xltype = xltypeMulti;
  outer[5].val.array = {inner, 1, 2};
  XLOPER12 record{};
  record.xltype = xltypeMulti;
  record.val.array = {outer, 2, 3};
  FREEXLOPER12T(&record);
  EXPECT_EQ(record.xltype, xltypeMulti);  // fields are left as they were
  EXPECT_EQ(record.val.array.lparray, outer);
}

TEST_F(FreeXloperTest, PlainRecordsAndReferences) {
  auto* cells = static_cast<XLOPER*>(std::calloc(2, sizeof(XLOPER)));
  cells[0].xltype = xltypeStr;
  cells[0].val.str = WRITEPASCALSTR("x");
  auto* table = static_cast<XLMREF*>(std::malloc(sizeof(XLMREF)));
  cells[1].xltype = xltypeRef;
  cells[1].val.mref.lpmref = table;
  XLOPER record{};
  record.xltype = xltypeMulti;
  record.val.array = {cells, 1, 2};
  FREEXLOPERT(&record);

  XLOPER empty{};  // an array of no elements releases only its element block
  empty.xltype = xltypeMulti;
  empty.val.array = {static_cast<XLOPER*>(std::malloc(1)), 0, 0};
  FREEXLOPERT(&empty);

  // Each payload kind as the first (and only) element, in both widths.
  auto* text = static_cast<XLOPER*>(std::calloc(1, sizeof(XLOPER)));
  text[0].xltype = xltypeStr;
  text[0].val.str = WRITEPASCALSTR("first");
  auto* reference = static_cast<XLOPER12*>(std::calloc(1, sizeof(XLOPER12)));
  reference[0].xltype = xltypeRef;
  reference[0].val.mref.lpmref = static_cast<XLMREF12*>(std::malloc(sizeof(XLMREF12)));
  auto* big = static_cast<XLOPER12*>(std::calloc(1, sizeof(XLOPER12)));
  big[0].xltype = xltypeBigData;
  big[0].val.bigdata.h.lpbData = static_cast<unsigned char*>(std::malloc(16));
  XLOPER one{};
  one.xltype = xltypeMulti;
  one.val.array = {text, 1, 1};
  FREEXLOPERT(&one);
  for (XLOPER12* elements : {reference, big}) {
    XLOPER12 single{};
    single.xltype = xltypeMulti;
    single.val.array = {elements, 1, 1};
    FREEXLOPER12T(&single);
  }
}

TEST(FreeXloper, LeavesFlaggedAndValueRecordsAlone) {
  XCHAR not_heap[] = {1, u'a', 0};
  XLOPER12 flagged{};
  flagged.xltype = xltypeStr | xlbitDLLFree;  // 0x4002 matches no type
  flagged.val.str = not_heap;
  FREEXLOPER12T(&flagged);
  XLOPER12 number{};
  number.xltype = xltypeNum;
  number.val.num = 1;
  FREEXLOPER12T(&number);
  XLOPER12 null_text{};
  null_text.xltype = xltypeStr;
  FREEXLOPER12T(&null_text);
  EXPECT_EQ(number.val.num, 1);
}

TEST(Framework, StartAndStopResetTheThreadsScratchMemory) {
  ASSERT_NE(GETTEMPMEMORY(100), nullptr);
  INITFRAMEWORK();
  MEMORYPOOL* pool = MEMORYMANAGER::GETMANAGER()->GETMEMORYPOOL(GetCurrentThreadId());
  EXPECT_EQ(pool->OFFSET, 0u);
  ASSERT_NE(GETTEMPMEMORY(7), nullptr);
  QUITFRAMEWORK();
  EXPECT_EQ(pool->OFFSET, 0u);
}

using Rect = std::array<int32_t, 4>;  // rwFirst, rwLast, colFirst, colLast

TEST(ConvertRef, NarrowToWide) {
  struct Case {
    Rect in;
    bool ok;
  };
  for (const Case& c :
       {Case{{0, 65535, 0, 255}, true}, Case{{0, 0, 200, 210}, true}, Case{{7, 7, 3, 3}, true},
        Case{{5, 4, 0, 0}, false}, Case{{0, 0, 9, 8}, false}}) {
    const XLREF in{static_cast<uint16_t>(c.in[0]), static_cast<uint16_t>(c.in[1]),
                   static_cast<uint8_t>(c.in[2]), static_cast<uint8_t>(c.in[3])};
    XLREF12 out{-9, -9, -9, -9};
    EXPECT_EQ(CONVERTXLREFTOXLREF12(&in, &out), c.ok ? -1 : 0);
    const Rect got{out.rwFirst, out.rwLast, out.colFirst, out.colLast};
    EXPECT_EQ(got, (c.ok ? c.in : Rect{-9, -9, -9, -9}));
  }
}

TEST(ConvertRef, WideToNarrow) {
  struct Case {
    Rect in;
    bool ok;
  };
  for (const Case& c :
       {Case{{0, 65535, 0, 255}, true}, Case{{7, 7, 3, 3}, true}, Case{{0, 65536, 0, 0}, false},
        Case{{0, 0, 0, 256}, false}, Case{{-1, 0, 0, 0}, false}, Case{{5, 4, 0, 0}, false},
        Case{{0, 0, -1, 0}, false}, Case{{0, 0, 3, 2}, false}}) {
    const XLREF12 in{c.in[0], c.in[1], c.in[2], c.in[3]};
    XLREF out{1, 2, 3, 4};
    EXPECT_EQ(CONVERTXLREF12TOXLREF(&in, &out), c.ok ? -1 : 0);
    const Rect got{out.rwFirst, out.rwLast, out.colFirst, out.colLast};
    EXPECT_EQ(got, (c.ok ? c.in : Rect{1, 2, 3, 4}));
  }
}

}  // namespace
