// Unit tests of the array and reference helpers (Operarr), against the
// recording stand-in for the spreadsheet.
#include "Operarr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "memorymanager.h"
#include "new_framewrkc.h"
#include "recorder.h"
#include "xlcall32.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// These codes are compared with the xlfn of a recorded host call, so the tests can tell a coercion
// from a release in the recorder's log.
constexpr int kCoerce = 0x6002;
constexpr int kFree = 0x6000;

// ---- records for the tests -----------------------------------------------------

XLOPER Num(double x) {
  XLOPER r{};
  r.xltype = xltypeNum;
  r.val.num = x;
  return r;
}

XLOPER Nil() {
  XLOPER r{};
  r.xltype = xltypeNil;
  return r;
}

XLOPER Text() {  // a text element; the readers never look at its characters
  // The buffer is static because the record only keeps a pointer to it, which must stay valid
  // after the return. The hex escape ends before the x, as x is no hex digit, so the bytes are the
  // count 1, the letter and a NUL.
  static char counted[] = "\x01x";
  XLOPER r{};
  r.xltype = xltypeStr;
  r.val.str = counted;
  return r;
}

// An xltypeMulti record over elements the test owns.
struct Array {
  // The record points into this vector, so the elements may be changed in place but the vector
  // must not grow or shrink after construction.
  std::vector<XLOPER> cells;
  XLOPER record{};

  // Without elements the array is filled with 1, 2, 3 and so on, row by row: a 2 x 3 array holds
  // 1, 2, 3 and then 4, 5, 6. Elements that are passed must number rows * columns, since the
  // dimensions are stored without comparing them with the vector's size.
  Array(int rows, int columns, std::vector<XLOPER> elements = {}) : cells(std::move(elements)) {
    if (cells.empty()) {
      for (int i = 0; i < rows * columns; ++i) cells.push_back(Num(i + 1));
    }
    record.xltype = xltypeMulti;
    record.val.array.lparray = cells.data();
    // The record's dimensions are unsigned 16-bit counts, so 40000 rows can be stored here
    // although that number does not fit the int16_t arguments of the readers and builders.
    record.val.array.rows = static_cast<uint16_t>(rows);
    record.val.array.columns = static_cast<uint16_t>(columns);
  }
  // A copy's record would still point at the cells of the array it was copied from. Deleting the
  // copy constructor also keeps the compiler from supplying a move.
  Array(const Array&) = delete;
};

struct Message {
  char bytes[64];
  // The buffer starts without any NUL, so a test can see whether a message was written at all:
  // bytes[0] is still '#' when nothing touched it.
  Message() { std::memset(bytes, '#', sizeof bytes); }
  // Valid only after a message has been written, because the conversion reads up to a NUL that the
  // fresh buffer does not have. That is why the success cases look at bytes[0] instead.
  std::string Text() const { return std::string(bytes); }
  // Nothing is written past the message's NUL, nor past the 37-byte contract.
  bool TailUntouched() const {
    // The end counts the NUL too. "Array has more than 32767 items" has 31 characters, so end is
    // 32 and bytes 32 to 63 must still be '#'. The longest expected text, the one about differing
    // columns, has 36 characters and fills the 37 bytes exactly.
    const size_t end = std::strlen(bytes) + 1;
    for (size_t i = end; i < sizeof bytes; ++i) {
      if (bytes[i] != '#') return false;
    }
    return end <= kOperarrMessageSize;
  }
};

// Fixture for the tests that reach the host through the recorder. The log, the recorder's counts
// and the thread's scratch pool outlive a single test, so they are reset on both sides of it.
class OperarrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder::Reset();
    FREEALLTEMPMEMORY();
  }
  void TearDown() override {
    // The two counts are read before the Reset below, which starts the recorder afresh. A block
    // that a test leaves with the host's mark on it therefore fails that very test and not a later
    // one.
    EXPECT_EQ(recorder::OutstandingBlocks(), 0) << "host blocks never handed back";
    EXPECT_EQ(recorder::FreeFaults(), 0) << "xlFree of records the host never filled";
    recorder::Reset();
    FREEALLTEMPMEMORY();
  }
};

// ---- NUMARRAY --------------------------------------------------------------------

TEST(NumArray, SizingZeroFillsAndLaysOutRowMajor) {
  NUMARRAY a;
  EXPECT_EQ(a.Dimensions(), 0);
  // Bounds come in pairs of lower and upper, both inclusive: rows 1..2 and columns -1..1 make 2 *
  // 3 = 6 slots.
  ASSERT_TRUE(a.Resize(1, 2, -1, 1));
  EXPECT_EQ(a.Dimensions(), 2);
  EXPECT_EQ(a.Lower(0), 1);
  EXPECT_EQ(a.Upper(0), 2);
  EXPECT_EQ(a.Lower(1), -1);
  EXPECT_EQ(a.Upper(1), 1);
  ASSERT_EQ(a.Size(), 6u);
  for (size_t k = 0; k < a.Size(); ++k) EXPECT_EQ(a.Data()[k], 0.0);
  // With three columns starting at -1, the slot of (i, j) is (i - 1) * 3 + (j + 1). So (1, 1) is
  // slot 2, (2, -1) is slot 3 and (2, 1) is slot 5, which the checks on Data() below confirm.
  a(1, -1) = 1;
  a(1, 1) = 3;
  a(2, -1) = 4;
  a(2, 1) = 6;
  EXPECT_EQ(a.Data()[0], 1);  // the second index varies fastest
  EXPECT_EQ(a.Data()[2], 3);
  EXPECT_EQ(a.Data()[3], 4);
  EXPECT_EQ(a.Data()[5], 6);
  EXPECT_TRUE(a.Contains(2, 1));
  EXPECT_FALSE(a.Contains(3, 1));
  EXPECT_FALSE(a.Contains(1, -2));
  EXPECT_FALSE(a.Contains(1));  // not one-dimensional

  // Sizing again discards the contents.
  ASSERT_TRUE(a.Resize(0, 3, -1, 1));
  for (size_t k = 0; k < a.Size(); ++k) EXPECT_EQ(a.Data()[k], 0.0);
  // Going from two dimensions to one must replace the number of dimensions as well as the bounds.
  // The range 5..7 has three slots, and index 7 is the last of them.
  ASSERT_TRUE(a.Resize(5, 7));
  EXPECT_EQ(a.Dimensions(), 1);
  EXPECT_EQ(a.Size(), 3u);
  EXPECT_EQ(a(7), 0.0);
  EXPECT_TRUE(a.Contains(5));
  EXPECT_FALSE(a.Contains(8));

  // An empty dimension is allowed and holds no slot.
  ASSERT_TRUE(a.Resize(0, -1));
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_EQ(a.Data(), nullptr);
}

TEST(NumArray, RefusedSizingKeepsBoundsAndContents) {
  // The extreme bounds are there to catch a length worked out in signed 64-bit arithmetic: kMin..0
  // holds 2^63 + 1 values, which int64_t cannot express.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The call is wrapped in a function so that one table can hold both the one- and the
  // two-dimensional form of Resize. For 0..kMax/4 there are 2^61 slots; at eight bytes a value
  // that is 2^64 bytes, which wraps to 0 in 64 bits, so an unchecked product would look tiny
  // instead of huge.
  struct Case {
    const char* what;
    std::function<bool(NUMARRAY&)> resize;
  } cases[] = {
      {"inverted by more than one", [](NUMARRAY& a) { return a.Resize(5, 3); }},
      {"span of 2^63", [](NUMARRAY& a) { return a.Resize(kMin, 0); }},
      {"upper bound far below", [](NUMARRAY& a) { return a.Resize(0, kMin); }},
      {"whole 64-bit range", [](NUMARRAY& a) { return a.Resize(kMin, kMax); }},
      {"more bytes than memory has", [](NUMARRAY& a) { return a.Resize(0, kMax / 4); }},
      {"product beyond memory", [](NUMARRAY& a) { return a.Resize(0, 1LL << 31, 0, 1LL << 31); }},
      {"second dimension inverted", [](NUMARRAY& a) { return a.Resize(0, 1, 4, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh 2 x 2 array for each case, with a marker in its last slot. A refused Resize must
    // work out the whole request before it gives up the old block, or the 9 and the old bounds
    // would be gone.
    NUMARRAY a;
    ASSERT_TRUE(a.Resize(0, 1, 0, 1));
    a(1, 1) = 9;
    EXPECT_FALSE(c.resize(a));
    EXPECT_EQ(a.Dimensions(), 2);
    EXPECT_EQ(a.Upper(1), 1);
    EXPECT_EQ(a(1, 1), 9);
  }
}

TEST(NumArray, MovesItsBlock) {
  NUMARRAY a;
  ASSERT_TRUE(a.Resize(1, 3));
  a(2) = 5;
  // The cast does what std::move does. The source must end with no dimensions and a null block,
  // otherwise both arrays would own the same memory when they are destroyed.
  NUMARRAY b(static_cast<NUMARRAY&&>(a));
  EXPECT_EQ(a.Dimensions(), 0);
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_EQ(b(2), 5);
  NUMARRAY c;
  // The target already owns a block of its own, so this covers assignment over existing contents
  // and not just into an empty array. The bounds travel with the block: the lower bound becomes 1,
  // not the 0 set here.
  ASSERT_TRUE(c.Resize(0, 0));
  c = static_cast<NUMARRAY&&>(b);
  EXPECT_EQ(c(2), 5);
  EXPECT_EQ(c.Lower(0), 1);
}

// ---- numeric array readers ---------------------------------------------------------

// A values array the readers must leave alone when they refuse before sizing.
void Prime(NUMARRAY& values) {
  // One slot, 0..0, holding 7 is a shape and a value that a successful reader in these tests would
  // replace. The ASSERT only leaves this helper, not the test that called it.
  ASSERT_TRUE(values.Resize(0, 0));
  values(0) = 7;
}

bool StillPrimed(const NUMARRAY& values) {
  // The shape is checked before the value, because indexing with one subscript is meaningful only
  // for a one-dimensional array that has slot 0.
  return values.Dimensions() == 1 && values.Size() == 1 && values(0) == 7;
}

TEST(ReadTwo, ColumnsWithBaseZeroAndRowsWithBaseOne) {
  {
    // The first array takes the default fill 1 to 5, and the second is ten times that, so a swap
    // of the two columns or a shift by a row would show.
    Array a(5, 1), b(5, 1, {Num(10), Num(20), Num(30), Num(40), Num(50)});
    NUMARRAY values;
    Message message;
    // The flag starts at -1, which is neither success (1) nor refusal (0), so a reader that forgot
    // to set it would be noticed.
    int16_t ok = -1;
    const int16_t base = 0;
    // Element i goes to row i + base, with the first array in column 1 and the second in column 2.
    // The rows always run from 0 to the element count, here 0..5, whatever the base.
    READ_TWO_OPERARRAY(&a.record, &b.record, values, base, message.bytes, ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(message.bytes[0], '#');  // untouched on success
    ASSERT_EQ(values.Dimensions(), 2);
    EXPECT_EQ(values.Upper(0), 5);
    EXPECT_EQ(values.Upper(1), 2);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(values(i, 0), 0.0);
      EXPECT_EQ(values(i, 1), i + 1);
      EXPECT_EQ(values(i, 2), 10 * (i + 1));
    }
    // With base 0 the five elements fill rows 0..4, so row 5 is the one left at zero. With base 1,
    // in the next block, it is row 0.
    for (int j = 0; j <= 2; ++j) EXPECT_EQ(values(5, j), 0.0);
  }
  {
    // Negative numbers in the second row vector again tell the two columns apart, and the 1 x 5
    // shape must give the same layout as 5 x 1.
    Array a(1, 5), b(1, 5, {Num(-1), Num(-2), Num(-3), Num(-4), Num(-5)});
    NUMARRAY values;
    Message message;
    int16_t ok = -1;
    const int16_t base = 1;
    READ_TWO_OPERARRAY(&a.record, &b.record, values, base, message.bytes, ok);
    EXPECT_EQ(ok, 1);
    for (int j = 0; j <= 2; ++j) EXPECT_EQ(values(0, j), 0.0);
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(values(i, 0), 0.0);
      EXPECT_EQ(values(i, 1), i);
      EXPECT_EQ(values(i, 2), -i);
    }
  }
}

TEST(ReadTwo, RefusalsGiveTheirMessage) {
  XLOPER number = Num(3);
  XLOPER sref{};
  sref.xltype = xltypeSRef;
  Array col5(5, 1), col4(4, 1), row5(1, 5), row4(1, 4), square(2, 2);
  Array flagged(5, 1);
  // The readers take the type word only when it equals xltypeMulti exactly. With a memory flag bit
  // added, the array is treated as if there were none.
  flagged.record.xltype = xltypeMulti | xlbitXLFree;
  // 40000 rows fit the record's unsigned count but exceed the 32767 the readers accept. The pair
  // below it is the largest size accepted, so the two together fix the limit on both sides.
  Array tall_a(40000, 1), tall_b(40000, 1);
  Array longest_a(32767, 1), longest_b(32767, 1);
  // The dimensions say five rows, but there is nothing to read them from; the reader has to test
  // the pointer before it touches an element.
  Array headless(5, 1);
  headless.record.val.array.lparray = nullptr;
  struct Case {
    const char* what;
    const XLOPER* first;
    const XLOPER* second;
    int16_t base;
    const char* message;  // null: accepted
  } cases[] = {
      {"column with row", &col5.record, &row5.record, 1, "Arrays must be 1 x n or n x 1"},
      {"two squares", &square.record, &square.record, 1, "Arrays must be 1 x n or n x 1"},
      {"rows differ", &col4.record, &col5.record, 1, "Rows 1 array <>  Rows 2 array "},
      {"columns differ", &row4.record, &row5.record, 0, "Columns 1 array <>  Columns 2 array "},
      {"number first", &number, &col5.record, 1, "Missing array"},
      {"reference second", &col5.record, &sref, 1, "Missing array"},
      {"null second", &col5.record, nullptr, 1, "Missing array"},
      {"flagged type word", &flagged.record, &col5.record, 1, "Missing array"},
      {"no element block", &headless.record, &col5.record, 1, "Missing array"},
      {"base 2", &col5.record, &col5.record, 2, "Index base must be 0 or 1"},
      {"base -1", &col5.record, &col5.record, -1, "Index base must be 0 or 1"},
      {"40000 rows", &tall_a.record, &tall_b.record, 1, "Array has more than 32767 items"},
      {"32767 rows", &longest_a.record, &longest_b.record, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NUMARRAY values;
    Prime(values);
    Message message;
    int16_t ok = -1;
    READ_TWO_OPERARRAY(c.first, c.second, values, c.base, message.bytes, ok);
    if (c.message == nullptr) {
      EXPECT_EQ(ok, 1);
      // At base 1 the last of the 32767 elements lands in row 32767, the highest index an int16_t
      // can hold, and the default fill makes its value equal to its row.
      EXPECT_EQ(values(32767, 1), 32767);
      continue;
    }
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(message.Text(), c.message);
    EXPECT_TRUE(message.TailUntouched());
    // The old one-slot array must survive, so the reader has to finish these checks before it
    // resizes the values array.
    EXPECT_TRUE(StillPrimed(values)) << "refused before sizing";
  }
}

TEST(ReadTwo, EmptyCellOrTextFailsAfterSizing) {
  // An empty cell is refused here exactly as text is. The one-vector readers differ on this point:
  // they take an empty cell as zero.
  for (XLOPER odd : {Nil(), Text()}) {
    // The odd element sits in third place, so two good pairs come before it and one good element
    // after it.
    Array a(1, 4, {Num(1), Num(2), odd, Num(4)}), b(1, 4);
    NUMARRAY values;
    Message message;
    int16_t ok = -1;
    const int16_t base = 1;
    READ_TWO_OPERARRAY(&a.record, &b.record, values, base, message.bytes, ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(message.Text(), "Arrays contain non-numeric items");
    ASSERT_EQ(values.Upper(0), 4);  // sized; filled up to the failing element
    EXPECT_EQ(values(1, 1), 1);
    // Row 2 of the second array is already stored although the first array fails at row 3, so the
    // two arrays are read in step, pair by pair, and not one after the other.
    EXPECT_EQ(values(2, 2), 2);
    EXPECT_EQ(values(3, 1), 0.0);
    EXPECT_EQ(values(4, 1), 0.0);
  }
}

// The two one-vector readers share their checks; each case runs on both.
struct OneReader {
  const char* name;
  // The type matches both readers exactly, noexcept included, so a single table can hold pointers
  // to either.
  void (*read)(const XLOPER*, NUMARRAY&, const int16_t&, char*, int16_t&) noexcept;
  // Tells where the reader puts its numbers: true for a values array with one index, false for one
  // with two, where the numbers are in column 1.
  bool one_dimensional;
};
const OneReader kOneReaders[] = {{"READ_ONE_OPERARRAY", READ_ONE_OPERARRAY, true},
                                 {"READ_ONE_COL_OPERARRAY", READ_ONE_COL_OPERARRAY, false}};

double Slot(const NUMARRAY& values, const OneReader& reader, int64_t i) {
  // Lets one check serve both layouts. The number of subscripts must match the array's number of
  // dimensions, so the reader's flag makes the choice.
  return reader.one_dimensional ? values(i) : values(i, 1);
}

TEST(ReadOne, VectorsOfEitherShapeWithEmptyCellsAsZero) {
  for (const auto& reader : kOneReaders) {
    SCOPED_TRACE(reader.name);
    Array row(1, 4, {Num(1), Nil(), Num(3), Num(4)});
    Array column(4, 1, {Num(1), Nil(), Num(3), Num(4)});
    for (const Array* input : {&row, &column}) {
      // The bases are spelled as int16_t so that the loop variable has the exact type of the
      // readers' reference parameter and no temporary is needed.
      for (int16_t base : {int16_t{0}, int16_t{1}}) {
        NUMARRAY values;
        Message message;
        int16_t ok = -1;
        reader.read(&input->record, values, base, message.bytes, ok);
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(message.bytes[0], '#');
        ASSERT_EQ(values.Dimensions(), reader.one_dimensional ? 1 : 2);
        EXPECT_EQ(values.Upper(0), 4);
        if (!reader.one_dimensional) {
          EXPECT_EQ(values.Upper(1), 1);
        }
        const double expected[] = {1, 0, 3, 4};
        // Element i is found at i + base: with base 1 the four numbers are in slots 1..4, with
        // base 0 in slots 0..3. The empty cell in second place reads as 0 and does not stop the
        // fill.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(Slot(values, reader, i + base), expected[i]);
        EXPECT_EQ(Slot(values, reader, base == 1 ? 0 : 4), 0.0);  // the slot the base leaves
      }
    }
  }
}

TEST(ReadOne, RefusalsGiveTheirMessage) {
  XLOPER number = Num(1);
  // A single element counts as neither a row nor a column for these readers, so 1 x 1 is refused
  // along with 2 x 3. The longest accepted vector is tried as a row here, while the two-array test
  // tries it as a column.
  Array single(1, 1), square(2, 3), column(5, 1), tall(40000, 1), longest(1, 32767);
  Array flagged(5, 1);
  // A different flag bit from the one in the two-array test; either of them makes the type word
  // differ from plain xltypeMulti.
  flagged.record.xltype = xltypeMulti | xlbitDLLFree;
  struct Case {
    const char* what;
    const XLOPER* array;
    int16_t base;
    const char* message;
  } cases[] = {
      {"one element", &single.record, 1, "Array must be n x 1 or 1 x n "},
      {"two by three", &square.record, 1, "Array must be n x 1 or 1 x n "},
      {"a number", &number, 1, "Missing array"},
      {"null", nullptr, 1, "Missing array"},
      {"flagged type word", &flagged.record, 1, "Missing array"},
      {"base 2", &column.record, 2, "Index base must be 0 or 1"},
      {"40000 rows", &tall.record, 0, "Array has more than 32767 items"},
      {"32767 columns", &longest.record, 1, nullptr},
  };
  for (const auto& reader : kOneReaders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + ": " + c.what);
      NUMARRAY values;
      Prime(values);
      Message message;
      int16_t ok = -1;
      reader.read(c.array, values, c.base, message.bytes, ok);
      if (c.message == nullptr) {
        EXPECT_EQ(ok, 1);
        // A one-row array of 32767 columns with base 1 puts its last number, 32767, into the last
        // slot.
        EXPECT_EQ(Slot(values, reader, 32767), 32767);
        continue;
      }
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(message.Text(), c.message);
      EXPECT_TRUE(message.TailUntouched());
      EXPECT_TRUE(StillPrimed(values));
    }
  }
}

TEST(ReadOne, TextStopsTheFillWithTheValuesSoFar) {
  for (const auto& reader : kOneReaders) {
    SCOPED_TRACE(reader.name);
    // Good numbers follow the text on purpose. They must not be stored: the fill ends at the first
    // element it cannot read and does not skip it.
    Array input(5, 1, {Num(1), Num(2), Text(), Num(4), Num(5)});
    NUMARRAY values;
    Message message;
    int16_t ok = -1;
    const int16_t base = 1;
    reader.read(&input.record, values, base, message.bytes, ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(message.Text(), "Array contains non-numeric items");
    ASSERT_EQ(values.Upper(0), 5);
    // The list is indexed by slot and not by element. Slot 0 is unused with base 1, slots 1 and 2
    // hold what was read, and slots 3 to 5 keep the zeros from sizing.
    const double expected[] = {0, 1, 2, 0, 0, 0};
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(Slot(values, reader, i), expected[i]);
  }
}

TEST(ReadMulti, FillsTheCallersArrayAtBasePlusPosition) {
  Array input(2, 3, {Num(1), Num(2), Num(3), Num(4), Nil(), Num(6)});
  NUMARRAY values;
  // This reader never sizes the values array, the caller does. With base 1 a 2 x 3 input needs
  // rows up to 2 and columns up to 3, so these bounds are the smallest that fit.
  ASSERT_TRUE(values.Resize(0, 2, 0, 3));
  Message message;
  int16_t ok = -1;
  const int16_t base = 1;
  READ_MULTIOPERARRAY(&input.record, values, base, message.bytes, ok);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(message.bytes[0], '#');
  // Row 0 and column 0 stay zero because base 1 shifts both indices. The zero at (2, 2) is
  // different: it is the empty cell, read as 0.
  const double expected[3][4] = {{0, 0, 0, 0}, {0, 1, 2, 3}, {0, 4, 0, 6}};
  for (int i = 0; i <= 2; ++i) {
    for (int j = 0; j <= 3; ++j) EXPECT_EQ(values(i, j), expected[i][j]) << i << "," << j;
  }
}

TEST(ReadMulti, RefusalsLeaveTheValuesAlone) {
  XLOPER number = Num(1);
  // Neither dimension of the 200 x 200 array is large; it is the product, 40000, that exceeds the
  // limit of 32767 elements.
  Array input(2, 3), huge(200, 200);
  Array flagged(2, 3);
  flagged.record.xltype = xltypeMulti | xlbitXLFree;
  // The values array has to reach base + rows - 1 and base + columns - 1. Two rows at base 1 need
  // row 2, so bounds 0..1 are a row short, while at base 0 they fit exactly. The base 3 case gets
  // roomy 0..5 bounds, so that only the base can be the reason for its refusal.
  struct Case {
    const char* what;
    const XLOPER* array;
    int16_t base;
    int dims;  // of the values array: rows 0..r, columns 0..c
    int64_t r, c;
    const char* message;
  } cases[] = {
      {"a number", &number, 1, 2, 2, 3, "Missing array"},
      {"null", nullptr, 1, 2, 2, 3, "Missing array"},
      {"flagged type word", &flagged.record, 1, 2, 2, 3, "Missing array"},
      {"base 3", &input.record, 3, 2, 5, 5, "Index base must be 0 or 1"},
      {"40000 elements", &huge.record, 0, 2, 199, 199, "Array has more than 32767 items"},
      {"a row short", &input.record, 1, 2, 1, 3, "Values array too small for input"},
      {"a column short", &input.record, 1, 2, 2, 2, "Values array too small for input"},
      {"one-dimensional values", &input.record, 0, 1, 5, 0, "Values array too small for input"},
      {"exact fit at base 0", &input.record, 0, 2, 1, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NUMARRAY values;
    // The column bound c is ignored when dims is 1.
    ASSERT_TRUE(c.dims == 2 ? values.Resize(0, c.r, 0, c.c) : values.Resize(0, c.r));
    Message message;
    int16_t ok = -1;
    READ_MULTIOPERARRAY(c.array, values, c.base, message.bytes, ok);
    if (c.message == nullptr) {
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(values(1, 2), 6);
      continue;
    }
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(message.Text(), c.message);
    EXPECT_TRUE(message.TailUntouched());
    // Resize has just zeroed the array, so zeros throughout prove that a refused call stored
    // nothing, not even a first element.
    for (size_t k = 0; k < values.Size(); ++k) EXPECT_EQ(values.Data()[k], 0.0);
  }
}

TEST(ReadMulti, TextFailsWithThePluralMessage) {
  // In row order the text comes third, at (1, 0). The 2 before it is stored at (0, 1), and the 4
  // after it never reaches (1, 1).
  Array input(2, 2, {Num(1), Num(2), Text(), Num(4)});
  NUMARRAY values;
  ASSERT_TRUE(values.Resize(0, 1, 0, 1));
  Message message;
  int16_t ok = -1;
  const int16_t base = 0;
  READ_MULTIOPERARRAY(&input.record, values, base, message.bytes, ok);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(message.Text(), "Arrays contain non-numeric items");
  EXPECT_EQ(values(0, 1), 2);  // the values stored so far stay
  EXPECT_EQ(values(1, 1), 0);
}

// ---- MEMALLOC --------------------------------------------------------------------

TEST(MemAlloc, OneBlockForEveryThreadEvenWhenTheyRaceForTheFirstCall) {
  // This must be the process's first MEMALLOC: it runs first in this program,
  // and CTest starts each test on its own.
  constexpr int kThreads = 16;
  // The counter and the flag form a starting gate: a thread reports in and then spins until the
  // flag goes up. Without it the first thread could finish its call before the last one had
  // started, and there would be no race to test.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // A thread writes only its own slot, and the slots are read after the joins, so the array needs
  // no lock.
  void* seen[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run;
    // the rest is captured by reference and outlives them, as they are joined in this scope.
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      // The sizes asked for run from 0 to 15000, yet the same pointer is expected for them all:
      // the argument has no influence on which block is returned.
      seen[t] = MEMALLOC(t * 1000);
    });
  }
  // The flag may go up only once all 16 threads are known to be spinning at the gate.
  while (ready.load() != kThreads) {
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  for (void* block : seen) EXPECT_EQ(block, seen[0]);
  EXPECT_EQ(MEMALLOC(5), seen[0]);
  EXPECT_EQ(MEMALLOC(-1), seen[0]);
  std::memset(seen[0], 0xAB, 0xF000);  // the whole block is there to write
}

// ---- result array builders ---------------------------------------------------------

// values(i, j) = 10 * i + j over rows 0..4 and columns 0..4.
NUMARRAY Grid() {
  NUMARRAY values;
  // EXPECT is used here and not ASSERT, since a failing ASSERT returns without a value and so
  // compiles only in a function returning void.
  EXPECT_TRUE(values.Resize(0, 4, 0, 4));
  for (int i = 0; i <= 4; ++i) {
    for (int j = 0; j <= 4; ++j) values(i, j) = 10 * i + j;
  }
  return values;
}

NUMARRAY Line() {  // values(k) = 100 + k over 0..5
  NUMARRAY values;
  EXPECT_TRUE(values.Resize(0, 5));
  // The offset of 100 keeps these values apart from those of Grid(), which end at 44, so a builder
  // reading the wrong source would show.
  for (int k = 0; k <= 5; ++k) values(k) = 100 + k;
  return values;
}

// Returns the numbers of a built array in storage order, from element `from` on; a caller with a
// header row passes its column count to skip the titles. An element that is not a number is
// reported but still copied, so the list keeps its length.
std::vector<double> Numbers(const XLOPER& result, size_t from = 0) {
  std::vector<double> out;
  // The first factor is widened before the multiplication. Two 16-bit counts would otherwise be
  // multiplied as int, where 65535 * 65535 overflows.
  const size_t n = size_t{result.val.array.rows} * result.val.array.columns;
  for (size_t k = from; k < n; ++k) {
    EXPECT_EQ(result.val.array.lparray[k].xltype, xltypeNum) << k;
    out.push_back(result.val.array.lparray[k].val.num);
  }
  return out;
}

TEST(MakeArray, TwoDimensionalBlockRowByRow) {
  const NUMARRAY values = Grid();
  XLOPER result{};
  XLOPER* address = nullptr;
  int16_t rows = 2;
  const int16_t columns = 3;
  const int16_t base = 1;
  // The block is read starting at values(base, base): with base 1, two rows and three columns it
  // is rows 1..2 and columns 1..3 of the grid, giving 11, 12, 13 and 21, 22, 23. The last argument
  // receives the address of the result record itself.
  MAKE_TWO_OPERARRAY(result, values, rows, columns, base, address);
  EXPECT_EQ(address, &result);
  EXPECT_EQ(result.xltype, 64u);  // exactly xltypeMulti, no flag bit
  EXPECT_EQ(result.val.array.rows, 2);
  EXPECT_EQ(result.val.array.columns, 3);
  EXPECT_THAT(Numbers(result), ElementsAre(11, 12, 13, 21, 22, 23));
  // This builder leaves the rows argument as it was, unlike the vector builders, which write the
  // element count into it.
  EXPECT_EQ(rows, 2);
  // The builder allocates the element block and the caller must release it. The record itself is a
  // local and is not freed.
  FREEXLOPERT(&result);
}

TEST(MakeArray, HeaderRowOfCountedTitles) {
  const NUMARRAY values = Grid();
  // Longer than a title may be, so that the cut at 254 characters can be seen. The string must
  // stay alive until the builder has copied from titles.
  const std::string long_title(300, 'T');
  const char* titles[] = {"Name", "", long_title.c_str()};
  XLOPER result{};
  XLOPER* address = nullptr;
  int16_t rows = 2;
  const int16_t columns = 3;
  const int16_t base = 0;
  MAKE_TWO_HEADER_OPERARRAY(result, values, titles, rows, columns, base, address);
  EXPECT_EQ(address, &result);
  ASSERT_EQ(result.xltype, xltypeMulti);
  EXPECT_EQ(result.val.array.rows, 3);
  EXPECT_EQ(result.val.array.columns, 3);
  const XLOPER* cells = result.val.array.lparray;
  for (int j = 0; j < 3; ++j) ASSERT_EQ(cells[j].xltype, xltypeStr);
  // The comparison is by bytes because the text starts with a count: 4, then the four letters,
  // then a NUL, six bytes in all.
  EXPECT_EQ(std::memcmp(cells[0].val.str, "\x04Name\0", 6), 0);  // count, text, NUL
  EXPECT_EQ(cells[1].val.str[0], 0);                             // empty: count 0
  EXPECT_EQ(cells[1].val.str[1], 0);
  // The count byte is a char, which may be signed; 254 would then read as -2, hence the cast.
  EXPECT_EQ(static_cast<unsigned char>(cells[2].val.str[0]), 254);
  EXPECT_EQ(std::string(cells[2].val.str + 1), std::string(254, 'T'));
  // The first three elements are the titles. After them come rows 0 and 1 of the grid, which are
  // the two rows asked for; the header makes the result three rows high.
  EXPECT_THAT(Numbers(result, 3), ElementsAre(0, 1, 2, 10, 11, 12));
  FREEXLOPERT(&result);  // every title, then the block: the sanitizer build sees no leak
}

TEST(MakeArray, HeaderAloneForZeroRows) {
  const NUMARRAY values;  // nothing is read
  const char* titles[] = {"a", "b"};
  XLOPER result{};
  XLOPER* address = nullptr;
  // Zero rows is a valid request when there are titles, while the builder without a header answers
  // the same request with an error value. The values array has no dimensions here, so its bounds
  // must not be checked in this case.
  int16_t rows = 0;
  const int16_t columns = 2;
  const int16_t base = 0;
  MAKE_TWO_HEADER_OPERARRAY(result, values, titles, rows, columns, base, address);
  ASSERT_EQ(result.xltype, xltypeMulti);
  EXPECT_EQ(result.val.array.rows, 1);
  EXPECT_EQ(recorder::Text4(result.val.array.lparray[1].val.str), "b");
  FREEXLOPERT(&result);
}

TEST(MakeArray, VectorsAndTheRowsArgument) {
  const NUMARRAY line = Line();
  const NUMARRAY grid = Grid();
  // The rows argument is both input and output for these builders: it comes back as the number of
  // elements, so a 1 x 4 request turns 1 into 4. The vector builder keeps the shape asked for,
  // while the column builder gives n x 1 for either shape.
  struct Case {
    const char* what;
    bool column_builder;
    int16_t rows, columns, base;
    uint16_t out_rows, out_columns;
    int16_t rows_after;
    std::vector<double> numbers;
  } cases[] = {
      {"one, 1 x 4", false, 1, 4, 1, 1, 4, 4, {101, 102, 103, 104}},
      {"one, 4 x 1", false, 4, 1, 0, 4, 1, 4, {100, 101, 102, 103}},
      {"column, 1 x 4", true, 1, 4, 1, 4, 1, 4, {11, 21, 31, 41}},
      {"column, 4 x 1", true, 4, 1, 0, 4, 1, 4, {1, 11, 21, 31}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XLOPER result{};
    XLOPER* address = nullptr;
    int16_t rows = c.rows;
    // The column builder reads column 1 of a two-dimensional array, starting at row base: base 1
    // gives 11, 21, 31, 41 and base 0 gives 1, 11, 21, 31. The other builder needs one-dimensional
    // values and starts at slot base.
    if (c.column_builder) {
      MAKE_ONE_COL_OPERARRAY(result, grid, rows, c.columns, c.base, address);
    } else {
      MAKE_ONE_OPERARRAY(result, line, rows, c.columns, c.base, address);
    }
    EXPECT_EQ(address, &result);
    ASSERT_EQ(result.xltype, xltypeMulti);
    EXPECT_EQ(result.val.array.rows, c.out_rows);
    EXPECT_EQ(result.val.array.columns, c.out_columns);
    EXPECT_EQ(rows, c.rows_after);
    EXPECT_THAT(Numbers(result), ElementsAreArray(c.numbers));
    FREEXLOPERT(&result);
  }
}

TEST(MakeArray, RefusedShapesGiveValueErrorAndAllocateNothing) {
  const NUMARRAY line = Line();
  const NUMARRAY grid = Grid();
  // No dimensions at all, so even a 1 x 1 request lies outside it.
  const NUMARRAY none;
  const char* titles[] = {"a", "b", "c"};
  enum Builder { kTwo, kHeader, kOne, kColumn };
  // The requests beyond the values miss by a single index: five rows from base 1 need row 5 where
  // the grid ends at 4, and six slots from base 1 need slot 6 where the line ends at 5. The wrong
  // kind of values array is tried for both sorts of builder.
  struct Case {
    const char* what;
    Builder builder;
    const NUMARRAY* values;
    int16_t rows, columns, base;
    const char* const* titles;
  } cases[] = {
      {"two: zero rows", kTwo, &grid, 0, 3, 0, nullptr},
      {"two: zero columns", kTwo, &grid, 2, 0, 0, nullptr},
      {"two: negative rows", kTwo, &grid, -2, 3, 0, nullptr},
      {"two: rows beyond the values", kTwo, &grid, 5, 3, 1, nullptr},
      {"two: base below the values", kTwo, &grid, 2, 2, -1, nullptr},
      {"two: one-dimensional values", kTwo, &line, 2, 2, 0, nullptr},
      {"two: empty values", kTwo, &none, 1, 1, 0, nullptr},
      {"header: no titles", kHeader, &grid, 2, 3, 0, nullptr},
      {"header: zero columns", kHeader, &grid, 2, 0, 0, titles},
      {"header: negative rows", kHeader, &grid, -1, 3, 0, titles},
      {"header: rows beyond the values", kHeader, &grid, 6, 3, 0, titles},
      {"one: two by two", kOne, &line, 2, 2, 0, nullptr},
      {"one: zero columns", kOne, &line, 1, 0, 0, nullptr},
      {"one: beyond the values", kOne, &line, 1, 6, 1, nullptr},
      {"one: two-dimensional values", kOne, &grid, 1, 3, 0, nullptr},
      {"column: zero rows", kColumn, &grid, 0, 1, 0, nullptr},
      {"column: beyond the values", kColumn, &grid, 1, 5, 1, nullptr},
      {"column: one-dimensional values", kColumn, &line, 3, 1, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XLOPER result{};
    XLOPER* address = nullptr;
    int16_t rows = c.rows;
    switch (c.builder) {
      case kTwo:
        MAKE_TWO_OPERARRAY(result, *c.values, rows, c.columns, c.base, address);
        break;
      case kHeader:
        MAKE_TWO_HEADER_OPERARRAY(result, *c.values, c.titles, rows, c.columns, c.base, address);
        break;
      case kOne:
        MAKE_ONE_OPERARRAY(result, *c.values, rows, c.columns, c.base, address);
        break;
      case kColumn:
        MAKE_ONE_COL_OPERARRAY(result, *c.values, rows, c.columns, c.base, address);
        break;
    }
    // The address is set for a refusal too, so a caller can return it without looking at the
    // outcome. The result is then an error value that owns no block, which is why this loop has
    // nothing to release.
    EXPECT_EQ(address, &result);
    EXPECT_EQ(result.xltype, xltypeErr);
    EXPECT_EQ(result.val.err, xlerrValue);
    // The vector builders too must leave the rows argument alone when they refuse; they change it
    // only on success.
    EXPECT_EQ(rows, c.rows);
  }
}

// ---- element access ----------------------------------------------------------------

TEST(GetArrElement, InsideGivesTheElementOutsideTheSharedNotAvailable) {
  Array plain(3, 4);
  // The wide array gets its own 12 cells, since the Array helper holds only plain records. Both
  // are 3 x 4 and filled with 1 to 12.
  std::vector<XLOPER12> cells12(12);
  for (int k = 0; k < 12; ++k) {
    cells12[k].xltype = xltypeNum;
    cells12[k].val.num = k + 1;
  }
  XLOPER12 wide{};
  wide.xltype = xltypeMulti;
  wide.val.array.lparray = cells12.data();
  wide.val.array.rows = 3;
  wide.val.array.columns = 4;

  EXPECT_EQ(GET_ARRELEMENT(&plain.record, 0, 0), &plain.cells[0]);
  EXPECT_EQ(GET_ARRELEMENT(&plain.record, 2, 3), &plain.cells[11]);
  // Indices are zero-based and rows come first in storage: (1, 2) is 1 * 4 + 2 = 6, and (2, 3) is
  // 11. The pointers are compared, not the values, because the function returns the caller's own
  // element and no copy.
  EXPECT_EQ(GET_ARRELEMENT(&plain.record, 1, 2), &plain.cells[6]);
  EXPECT_EQ(GET_ARRELEMENT12(&wide, 2, 3), &cells12[11]);
  EXPECT_EQ(GET_ARRELEMENT12(&wide, 1, 0), &cells12[4]);

  XLOPER number = Num(1);
  Array flagged(3, 4);
  flagged.record.xltype = xltypeMulti | xlbitXLFree;
  // Row 3 is the first one past the end. The answer is never null, so a caller can read the type
  // without a test.
  const XLOPER* na = GET_ARRELEMENT(&plain.record, 3, 0);
  ASSERT_NE(na, nullptr);
  EXPECT_EQ(na->xltype, xltypeErr);
  EXPECT_EQ(na->val.err, xlerrNA);
  // Pairs of an array and a (row, column) position. The last three have no usable array, so they
  // must be turned down before the position is compared with any dimension.
  const std::pair<XLOPER*, std::pair<int16_t, int16_t>> outside[] = {
      {&plain.record, {0, 4}}, {&plain.record, {-1, 0}},  {&plain.record, {0, -1}},
      {&number, {0, 0}},       {&flagged.record, {0, 0}}, {nullptr, {0, 0}}};
  for (const auto& [array, at] : outside) {
    // Equal pointers show that a single #N/A record serves all these requests. A caller must
    // therefore neither change nor free what it gets.
    EXPECT_EQ(GET_ARRELEMENT(array, at.first, at.second), na);
  }
  EXPECT_EQ(na->xltype, xltypeErr);  // the same record, unchanged
  EXPECT_EQ(na->val.err, xlerrNA);

  XLOPER12 number12{};
  number12.xltype = xltypeNum;
  // The wide function has a #N/A record of its own, of the wide type, shared by its requests in
  // the same way.
  const XLOPER12* na12 = GET_ARRELEMENT12(&wide, 0, 4);
  EXPECT_EQ(na12->xltype, xltypeErr);
  EXPECT_EQ(na12->val.err, xlerrNA);
  EXPECT_EQ(GET_ARRELEMENT12(&number12, 0, 0), na12);
  EXPECT_EQ(GET_ARRELEMENT12(&wide, 3, 0), na12);
}

// ---- sheet-reference readers, both widths ------------------------------------------------

// What differs between the widths, for the typed tests below.
struct Plain {
  using Record = XLOPER;
  using MRef = XLMREF;
  static constexpr bool kWide = false;
  // The largest last row the plain readers report. The value below is a row the record can still
  // hold but that lies above this bound, so it shows the bound at work.
  static constexpr int32_t kLastRow = 65534;
  static constexpr int32_t kHighestRow = 65535;
  static void SetAnswer(std::function<int(int, int, Record**, Record*)> answer) {
    recorder::SetAnswer4(std::move(answer));
  }
  static int Default(int xlfn, int count, Record** opers, Record* result) {
    return recorder::DefaultAnswer4(xlfn, count, opers, result);
  }
  // The characters come from the recorder, which counts them as host memory until they are
  // released with xlFree. A reader that dropped such an answer would show in OutstandingBlocks().
  static Record HostText(const std::string& text) {
    Record r{};
    r.xltype = xltypeStr;
    r.val.str = recorder::NewText4(text);
    return r;
  }
  // One name for the functions of either width, so that the typed tests can be written once.
  static IDSHEET SheetId(const Record* x, int32_t& r, int32_t& c) { return GETSHEETID(x, r, c); }
  static IDSHEET SheetIdPlus(const Record* x, int32_t& r1, int32_t& r2, int32_t& c1, int32_t& c2) {
    return GETSHEETIDPLUSS(x, r1, r2, c1, c2);
  }
};

struct Wide {
  using Record = XLOPER12;
  using MRef = XLMREF12;
  static constexpr bool kWide = true;
  static constexpr int32_t kLastRow = 1048576;
  // Wide rows are 32-bit, so a value far beyond the bound can be stored without wrapping.
  static constexpr int32_t kHighestRow = 2000000;
  static void SetAnswer(std::function<int(int, int, Record**, Record*)> answer) {
    recorder::SetAnswer12(std::move(answer));
  }
  static int Default(int xlfn, int count, Record** opers, Record* result) {
    return recorder::DefaultAnswer12(xlfn, count, opers, result);
  }
  static Record HostText(const std::string& text) {
    Record r{};
    r.xltype = xltypeStr;
    // The characters are widened one by one, which is right for plain ASCII such as the "A1" used
    // here.
    r.val.str = recorder::NewText12(std::u16string(text.begin(), text.end()));
    return r;
  }
  static IDSHEET SheetId(const Record* x, int32_t& r, int32_t& c) { return GETSHEETID12(x, r, c); }
  static IDSHEET SheetIdPlus(const Record* x, int32_t& r1, int32_t& r2, int32_t& c1, int32_t& c2) {
    return GETSHEETIDPLUSS12(x, r1, r2, c1, c2);
  }
};

// A full reference to one area, over a table the test owns.
template <class W>
struct FullRef {
  // The table lives in this object and the record points at it, so the record is usable only as
  // long as the object is.
  typename W::MRef table{};
  typename W::Record record{};
  FullRef(IDSHEET sheet, int32_t r1, int32_t r2, int32_t c1, int32_t c2) {
    table.count = 1;
    using Row = decltype(table.reftbl[0].rwFirst);
    using Col = decltype(table.reftbl[0].colFirst);
    // The casts are needed because list initialization does not allow narrowing, and the plain
    // area has 16-bit rows and 8-bit columns. A value out of range is reduced silently, so the
    // tests must pass numbers the width can hold.
    table.reftbl[0] = {static_cast<Row>(r1), static_cast<Row>(r2), static_cast<Col>(c1),
                       static_cast<Col>(c2)};
    record.xltype = xltypeRef;
    record.val.mref.lpmref = &table;
    record.val.mref.idSheet = sheet;
  }
  // The copied record would point at the table of the other object.
  FullRef(const FullRef&) = delete;
};

// Builds a reference of the short kind, which carries its area inside the record and has no sheet
// identifier. To learn the sheet, the code under test has to ask the host to turn it into a full
// reference.
template <class W>
typename W::Record ActiveRef(int32_t r1, int32_t r2, int32_t c1, int32_t c2) {
  typename W::Record r{};
  r.xltype = xltypeSRef;
  r.val.sref.count = 1;
  using Row = decltype(r.val.sref.ref.rwFirst);
  using Col = decltype(r.val.sref.ref.colFirst);
  r.val.sref.ref = {static_cast<Row>(r1), static_cast<Row>(r2), static_cast<Col>(c1),
                    static_cast<Col>(c2)};
  return r;
}

// One coercion to a full reference (two arguments, the second the integer 8),
// then, when `freed`, one xlFree of what the host answered.
void ExpectCoercion(bool wide, bool freed) {
  const auto& calls = recorder::Calls();
  // The count is exact, so a test that uses this check more than once has to clear the log between
  // the calls.
  ASSERT_EQ(calls.size(), freed ? 2u : 1u);
  EXPECT_EQ(calls[0].wide, wide);
  EXPECT_EQ(calls[0].xlfn, kCoerce);
  EXPECT_EQ(calls[0].count, 2);
  EXPECT_TRUE(calls[0].has_result);
  ASSERT_EQ(calls[0].args.size(), 2u);
  EXPECT_EQ(calls[0].args[0].type, xltypeSRef);
  EXPECT_EQ(calls[0].args[1].type, xltypeInt);
  // The recorder keeps an argument in the record of the call's own width, so the integer has to be
  // read from the matching one.
  EXPECT_EQ(wide ? calls[0].args[1].wide.val.w : calls[0].args[1].plain.val.w, 8);
  if (freed) {
    EXPECT_EQ(calls[1].wide, wide);
    EXPECT_EQ(calls[1].xlfn, kFree);
    EXPECT_EQ(calls[1].count, 1);
    EXPECT_FALSE(calls[1].has_result);
  }
}

template <class W>
class SheetRefTest : public OperarrTest {};
using Widths = ::testing::Types<Plain, Wide>;
// Gives the two instances readable names in the test output, where the default would be the bare
// index of the type.
class WidthNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::kWide ? "Wide" : "Plain";
  }
};
TYPED_TEST_SUITE(SheetRefTest, Widths, WidthNames);

TYPED_TEST(SheetRefTest, FullReferenceIsReadWithoutACall) {
  using W = TypeParam;
  FullRef<W> ref(77, 4, 9, 200, 205);
  // The value -7 is no row or column used in these tests, so an output that was never written can
  // be recognised.
  int32_t r1 = -7, r2 = -7, c1 = -7, c2 = -7;
  EXPECT_EQ(W::SheetId(&ref.record, r1, c1), 77u);
  EXPECT_EQ(r1, 4);
  EXPECT_EQ(c1, 200);  // an 8-bit column of 200 stays 200
  r1 = c1 = -7;
  EXPECT_EQ(W::SheetIdPlus(&ref.record, r1, r2, c1, c2), 77u);
  EXPECT_EQ(r1, 4);
  EXPECT_EQ(r2, 9);
  EXPECT_EQ(c1, 200);
  EXPECT_EQ(c2, 205);
  EXPECT_TRUE(recorder::Calls().empty());
}

TYPED_TEST(SheetRefTest, LastRowIsBounded) {
  using W = TypeParam;
  // A last row of 65535, or 2000000 in the wide case, must come back as 65534 or 1048576. The
  // second reference ends one row below the bound and must come back unchanged, so the limit is a
  // cap and not a fixed offset.
  FullRef<W> whole(5, 0, W::kHighestRow, 1, 1);
  int32_t r1 = -7, r2 = -7, c1 = -7, c2 = -7;
  EXPECT_EQ(W::SheetIdPlus(&whole.record, r1, r2, c1, c2), 5u);
  EXPECT_EQ(r2, W::kLastRow);
  FullRef<W> inside(5, 0, W::kLastRow - 1, 1, 1);
  EXPECT_EQ(W::SheetIdPlus(&inside.record, r1, r2, c1, c2), 5u);
  EXPECT_EQ(r2, W::kLastRow - 1);
}

TYPED_TEST(SheetRefTest, ActiveSheetReferenceIsCoercedThenHandedBack) {
  using W = TypeParam;
  // The short reference names no sheet, so the sheet identifier expected below can only come from
  // the host's answer.
  const auto sref = ActiveRef<W>(2, 10, 1, 3);
  int32_t r1 = -7, r2 = -7, c1 = -7, c2 = -7;
  EXPECT_EQ(W::SheetIdPlus(&sref, r1, r2, c1, c2), recorder::kActiveSheet);
  EXPECT_EQ(r1, 2);
  EXPECT_EQ(r2, 10);
  EXPECT_EQ(c1, 1);
  EXPECT_EQ(c2, 3);
  ExpectCoercion(W::kWide, true);
  EXPECT_EQ(recorder::Calls()[1].args[0].type, xltypeRef);  // the host's own record

  // Cleared so that the second check again finds exactly one coercion and one release.
  recorder::Calls().clear();
  r1 = c1 = -7;
  EXPECT_EQ(W::SheetId(&sref, r1, c1), recorder::kActiveSheet);
  EXPECT_EQ(r1, 2);
  EXPECT_EQ(c1, 1);
  ExpectCoercion(W::kWide, true);
}

// Whatever the host answers to the coercion, only a full reference is read, and
// only what can hold the host's memory goes back.
TYPED_TEST(SheetRefTest, CoercionAnswersOtherThanAReference) {
  using W = TypeParam;
  using Record = typename W::Record;
  // The last field says whether a release must follow. It depends on both the return code and the
  // type: a failed call's record is never released, and after a successful one a text or a full
  // reference is, while an error value holds no memory.
  struct Case {
    const char* what;
    int code;
    std::function<Record()> answer;
    bool freed;
  };
  const Case cases[] = {
      {"failed call", xlretFailed, [] { return Record{}; }, false},
      {"failed call that wrote a text", xlretFailed,
       [] {
         Record r{};
         r.xltype = xltypeStr;  // a failed call's record means nothing; never freed
         return r;
       },
       false},
      {"success with an error value", xlretSuccess,
       [] {
         Record r{};
         r.xltype = xltypeErr;
         r.val.err = xlerrRef;
         return r;
       },
       false},
      {"success with a text", xlretSuccess, [] { return W::HostText("A1"); }, true},
      {"success with a reference but no area table", xlretSuccess,
       [] {
         // The table pointer stays null from the zero initialization. The reader must test it
         // before use, and must still hand the record back, because it is of a type that can hold
         // host memory.
         Record r{};
         r.xltype = xltypeRef;
         r.val.mref.idSheet = 9;
         return r;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder::Calls().clear();
    // The fixture clears the scratch pool only once per test, so it is emptied here for each case.
    FREEALLTEMPMEMORY();
    // Only the coercion is answered from the table. The release goes on to the default answer, so
    // the recorder can still keep count of the blocks handed back.
    W::SetAnswer([&](int xlfn, int count, Record** opers, Record* result) {
      if (xlfn == kCoerce) {
        *result = c.answer();
        return c.code;
      }
      return W::Default(xlfn, count, opers, result);
    });
    const auto sref = ActiveRef<W>(2, 10, 1, 3);
    int32_t r1 = -7, r2 = -7, c1 = -7, c2 = -7;
    EXPECT_EQ(W::SheetIdPlus(&sref, r1, r2, c1, c2), 0u);
    EXPECT_EQ(r1, -7);  // outputs unwritten
    EXPECT_EQ(r2, -7);
    EXPECT_EQ(c1, -7);
    EXPECT_EQ(c2, -7);
    // The check also proves that there is exactly one attempt: a bad answer is not followed by a
    // second coercion.
    ExpectCoercion(W::kWide, c.freed);
    EXPECT_EQ(recorder::OutstandingBlocks(), 0);
  }
}

TYPED_TEST(SheetRefTest, NotAReferenceGivesZeroWithoutACall) {
  using W = TypeParam;
  using Record = typename W::Record;
  Record number{};
  number.xltype = xltypeNum;
  Record missing{};
  missing.xltype = xltypeMissing;
  // Here the area is a good one and only the flag bit is wrong, so the refusal must come from
  // comparing the whole type word.
  FullRef<W> flagged(5, 1, 2, 1, 2);
  flagged.record.xltype = xltypeRef | xlbitXLFree;
  auto flagged_sref = ActiveRef<W>(1, 2, 1, 2);
  flagged_sref.xltype = xltypeSRef | xlbitDLLFree;
  FullRef<W> no_area(5, 1, 2, 1, 2);
  // The table is present but says it has no areas, so its first entry must not be read.
  no_area.table.count = 0;
  for (const Record* x : std::initializer_list<const Record*>{
           &number, &missing, &flagged.record, &flagged_sref, &no_area.record, nullptr}) {
    int32_t r1 = -7, r2 = -7, c1 = -7, c2 = -7;
    EXPECT_EQ(W::SheetIdPlus(x, r1, r2, c1, c2), 0u);
    EXPECT_EQ(W::SheetId(x, r1, c1), 0u);
    EXPECT_EQ(r1, -7);
    EXPECT_EQ(c2, -7);
  }
  EXPECT_TRUE(recorder::Calls().empty());
}

TYPED_TEST(SheetRefTest, NoScratchMemoryMeansNoCall) {
  using W = TypeParam;
  // With the pool used up, the reader cannot get memory for the arguments of its call. It must
  // then give 0 and leave the outputs alone, without going to the host with half-built arguments.
  // The fixture's TearDown frees the pool for the next test.
  ASSERT_NE(GETTEMPMEMORY(10240), nullptr);  // the thread's whole pool
  const auto sref = ActiveRef<W>(2, 10, 1, 3);
  int32_t r1 = -7, c1 = -7;
  EXPECT_EQ(W::SheetId(&sref, r1, c1), 0u);
  EXPECT_EQ(r1, -7);
  EXPECT_TRUE(recorder::Calls().empty());
}

// ---- one-area reference builders ------------------------------------------------------

TEST_F(OperarrTest, CellReferenceValidityPlain) {
  // A last row of 65534 and a last column of 254 are still valid, one more of either is not. The
  // answer is -1 for valid and 0 for not. Rows are cut to 16 bits first: 65539 becomes 3 and
  // passes, while -1 becomes 65535 and fails.
  struct Case {
    int32_t last_row;
    uint8_t last_column;
    int32_t valid;
    uint16_t stored_last_row;
  } cases[] = {
      {65535, 0, 0, 65535},  {0, 255, 0, 0}, {65534, 254, -1, 65534},
      {65536 + 3, 1, -1, 3},  // rows keep their low 16 bits; the test sees them as stored
      {-1, 1, 0, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_row);
    XLOPER record{};
    const IDSHEET sheet = 42;
    const int32_t first_row = 2;
    const uint8_t first_column = 1;
    // Neither -1 nor 0, so the check below shows that the function wrote its answer.
    int32_t valid = 5;
    CREATECELLREF(&record, sheet, first_row, c.last_row, first_column, c.last_column, valid);
    EXPECT_EQ(valid, c.valid);
    // An invalid area still gives a complete record with a block of its own, so the caller has to
    // release it whatever the validity flag says.
    ASSERT_EQ(record.xltype, xltypeRef);  // filled either way
    EXPECT_EQ(record.val.mref.idSheet, 42u);
    ASSERT_NE(record.val.mref.lpmref, nullptr);
    EXPECT_EQ(record.val.mref.lpmref->count, 1);
    const XLREF& area = record.val.mref.lpmref->reftbl[0];
    EXPECT_EQ(area.rwFirst, 2);
    EXPECT_EQ(area.rwLast, c.stored_last_row);
    EXPECT_EQ(area.colFirst, 1);
    EXPECT_EQ(area.colLast, c.last_column);
    FREEXLOPERT(&record);  // the caller's block
  }
  EXPECT_TRUE(recorder::Calls().empty());
}

TEST_F(OperarrTest, CellReferenceValidityWide) {
  // The limits are inclusive: row 1048576 and column 16384 are accepted and the next number of
  // each is not. Rows and columns are 32-bit here, so nothing is cut before the test and the area
  // holds the numbers as passed.
  struct Case {
    int32_t last_row, last_column, valid;
  } cases[] = {
      {1048576, 0, -1}, {1048577, 0, 0}, {0, 16384, -1}, {0, 16385, 0}, {1048575, 16383, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_row);
    XLOPER12 record{};
    const IDSHEET sheet = 42;
    const int32_t first = 0;
    int32_t valid = 5;
    CREATERANGEREF12(&record, sheet, first, c.last_row, first, c.last_column, valid);
    EXPECT_EQ(valid, c.valid);
    ASSERT_EQ(record.xltype, xltypeRef);
    const XLREF12& area = record.val.mref.lpmref->reftbl[0];
    EXPECT_EQ(area.rwLast, c.last_row);
    EXPECT_EQ(area.colLast, c.last_column);
    FREEXLOPER12T(&record);
  }
}

TEST_F(OperarrTest, CellReferenceStaysReadableWhileTheHostUsesIt) {
  // The host reads the caller's block during the call: the cell's value is
  // worked out from the area it finds there.
  recorder::SetAnswer12([](int xlfn, int count, XLOPER12** opers, XLOPER12* result) {
    // Only the one-argument coercion of a full reference is answered here. It builds a number from
    // the first row and column, so the value shows which area the host really found behind the
    // pointer.
    if (xlfn == kCoerce && count == 1 && opers[0]->xltype == xltypeRef) {
      const XLREF12& area = opers[0]->val.mref.lpmref->reftbl[0];
      result->xltype = xltypeNum;
      result->val.num = area.rwFirst * 100.0 + area.colFirst;
      return xlretSuccess;
    }
    return recorder::DefaultAnswer12(xlfn, count, opers, result);
  });
  XLOPER12 cell{};
  const IDSHEET sheet = 3;
  const int32_t row = 7;
  const int32_t column = 2;
  int32_t valid = 0;
  CREATECELLREF12(&cell, sheet, row, row, column, column, valid);
  XLOPER12 value{};
  EXPECT_EQ(Excel12(kCoerce, &value, 1, &cell), xlretSuccess);
  // Row 7 and column 2 give 7 * 100 + 2 = 702. A block released or overwritten before the call
  // would give something else.
  EXPECT_EQ(value.val.num, 702);
  ASSERT_EQ(recorder::Calls().size(), 1u);
  EXPECT_EQ(recorder::Calls()[0].args[0].sheet, 3u);
  // The block belongs to the caller, so it is freed only after the last call that reads it.
  FREEXLOPER12T(&cell);
}

// ---- reference dimensions ------------------------------------------------------------

TEST_F(OperarrTest, RefDimsOfFullAndActiveReferences) {
  FullRef<Plain> full(31, 2, 10, 1, 3);
  IDSHEET sheet = 0;
  // The flag starts at 5, since the function answers with -1 for found and 0 for not found.
  int32_t r1 = -7, r2 = -7, c1 = -7, c2 = -7, found = 5;
  GETXLOPERREFDIMS(&full.record, sheet, r1, r2, c1, c2, found);
  EXPECT_EQ(found, -1);
  EXPECT_EQ(sheet, 31u);
  EXPECT_EQ(r1, 2);
  EXPECT_EQ(r2, 10);
  EXPECT_EQ(c1, 1);
  EXPECT_EQ(c2, 3);
  EXPECT_TRUE(recorder::Calls().empty());

  // The last row 65535 passes through the host's coercion and is then bounded to 65534, so the cap
  // holds on this road as well as for full references.
  const XLOPER sref = ActiveRef<Plain>(0, 65535, 4, 4);
  GETXLOPERREFDIMS(&sref, sheet, r1, r2, c1, c2, found);
  EXPECT_EQ(found, -1);
  EXPECT_EQ(sheet, recorder::kActiveSheet);
  EXPECT_EQ(r2, 65534);
  EXPECT_EQ(c1, 4);
  ExpectCoercion(false, true);
}

TEST_F(OperarrTest, RefDimsRefusals) {
  XLOPER number = Num(1);
  const XLOPER sref = ActiveRef<Plain>(0, 1, 0, 1);
  // Makes the coercion fail, so the short reference is refused for want of an answer, while the
  // number and the null are refused without asking.
  recorder::SetAnswer4([](int xlfn, int count, XLOPER** opers, XLOPER* result) {
    if (xlfn == kCoerce) return xlretFailed;
    return recorder::DefaultAnswer4(xlfn, count, opers, result);
  });
  // The log is not cleared between the three inputs, so the check after the loop covers them
  // together: only one of them may have reached the host.
  for (const XLOPER* x : std::initializer_list<const XLOPER*>{&number, &sref, nullptr}) {
    IDSHEET sheet = 99;
    int32_t r1 = -7, r2 = -7, c1 = -7, c2 = -7, found = 5;
    GETXLOPERREFDIMS(x, sheet, r1, r2, c1, c2, found);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(sheet, 99u);
    EXPECT_EQ(r1, -7);
    EXPECT_EQ(c2, -7);
  }
  ExpectCoercion(false, false);  // the one failed coercion, never handed back
}

// ---- one-column sub-references ---------------------------------------------------------

template <class Record>
XLREF12 OnlyArea(const Record& target) {
  EXPECT_EQ(target.xltype, xltypeRef);
  EXPECT_NE(target.val.mref.lpmref, nullptr);
  // The EXPECT above reports a null pointer but goes on, so this return prevents reading through
  // it.
  if (target.val.mref.lpmref == nullptr) return {};
  EXPECT_EQ(target.val.mref.lpmref->count, 1);
  const auto& a = target.val.mref.lpmref->reftbl[0];
  // The area is widened to the 32-bit form, so that the tests of both widths can compare it with
  // plain integers.
  return XLREF12{a.rwFirst, a.rwLast, a.colFirst, a.colLast};
}

TEST_F(OperarrTest, SubArrayPicksOneColumnPlain) {
  // The column number counts from 1, so the result is first column + number - 1: 3 + 2 - 1 = 4. It
  // is not held to the area, as number 6 gives 8 in an area that ends at 6. The plain sum keeps 8
  // bits: 0 + 0 - 1 becomes 255, and 250 + 10 - 1 = 259 becomes 3.
  struct Case {
    const char* what;
    int32_t r1, r2, c1, c2;
    uint8_t column;
    int32_t expected_column, expected_last_row;
  } cases[] = {
      {"second column", 4, 20, 3, 6, 2, 4, 20},
      {"beyond the area", 4, 20, 3, 6, 6, 8, 20},
      {"first column", 4, 20, 3, 6, 1, 3, 20},
      {"column 0 from column 0 wraps", 0, 5, 0, 3, 0, 255, 5},
      {"past column 255 wraps", 0, 5, 250, 255, 10, 3, 5},
      {"whole column", 0, 65535, 2, 2, 1, 2, 65534},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FullRef<Plain> table(12, c.r1, c.r2, c.c1, c.c2);
    XLOPER target{};
    CREATESUBXLOPERARRAY(&table.record, &target, c.column);
    EXPECT_EQ(target.val.mref.idSheet, 12u);
    const XLREF12 area = OnlyArea(target);
    EXPECT_EQ(area.rwFirst, c.r1);
    EXPECT_EQ(area.rwLast, c.expected_last_row);
    EXPECT_EQ(area.colFirst, c.expected_column);
    EXPECT_EQ(area.colLast, c.expected_column);
    EXPECT_NE(target.val.mref.lpmref, table.record.val.mref.lpmref);  // a block of its own
    // A new block is made for each target, so it is released inside the loop; the source table
    // belongs to the FullRef.
    FREEXLOPERT(&target);
  }
  EXPECT_TRUE(recorder::Calls().empty());
}

TEST_F(OperarrTest, SubArrayPicksOneColumnWide) {
  // With 32-bit columns the small cases do not wrap: 3 + 0 - 1 is 2. Only the largest number does:
  // 5 + 2147483647 - 1 is 2^31 + 3, which comes back as the smallest 32-bit value plus 3.
  struct Case {
    const char* what;
    int32_t r1, r2, c1, c2, column, expected_column, expected_last_row;
  } cases[] = {
      {"second column", 4, 20, 3, 6, 2, 4, 20},
      {"column 0", 4, 20, 3, 6, 0, 2, 20},
      {"whole column", 0, 1048577, 5, 5, 1, 5, 1048576},
      // The 32-bit sum wraps instead of overflowing.
      {"largest column number", 0, 1, 5, 5, std::numeric_limits<int32_t>::max(),
       std::numeric_limits<int32_t>::min() + 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FullRef<Wide> table(12, c.r1, c.r2, c.c1, c.c2);
    XLOPER12 target{};
    CREATESUBXLOPERARRAY12(&table.record, &target, c.column);
    EXPECT_EQ(target.val.mref.idSheet, 12u);
    const XLREF12 area = OnlyArea(target);
    EXPECT_EQ(area.rwFirst, c.r1);
    EXPECT_EQ(area.rwLast, c.expected_last_row);
    EXPECT_EQ(area.colFirst, c.expected_column);
    EXPECT_EQ(area.colLast, c.expected_column);
    FREEXLOPER12T(&target);
  }
}

TEST_F(OperarrTest, SubArrayOfActiveSheetReference) {
  // The area starts at column 2, so the third column is 2 + 3 - 1 = 4, and the wide call further
  // down gets 2 + 1 - 1 = 2. The sheet comes from the coercion in both.
  const XLOPER sref = ActiveRef<Plain>(1, 3, 2, 4);
  XLOPER target{};
  const uint8_t column = 3;
  CREATESUBXLOPERARRAY(&sref, &target, column);
  EXPECT_EQ(target.val.mref.idSheet, recorder::kActiveSheet);
  const XLREF12 area = OnlyArea(target);
  EXPECT_EQ(area.rwFirst, 1);
  EXPECT_EQ(area.rwLast, 3);
  EXPECT_EQ(area.colFirst, 4);
  ExpectCoercion(false, true);
  FREEXLOPERT(&target);

  recorder::Calls().clear();
  const XLOPER12 sref12 = ActiveRef<Wide>(1, 3, 2, 4);
  XLOPER12 target12{};
  const int32_t column12 = 1;
  CREATESUBXLOPERARRAY12(&sref12, &target12, column12);
  EXPECT_EQ(target12.val.mref.idSheet, recorder::kActiveSheet);
  EXPECT_EQ(OnlyArea(target12).colFirst, 2);
  ExpectCoercion(true, true);
  FREEXLOPER12T(&target12);
}

TEST_F(OperarrTest, SubArrayWhenTheAreaCannotBeHadIsRefError) {
  recorder::SetAnswer4([](int xlfn, int count, XLOPER** opers, XLOPER* result) {
    if (xlfn == kCoerce) return xlretFailed;
    return recorder::DefaultAnswer4(xlfn, count, opers, result);
  });
  recorder::SetAnswer12([](int xlfn, int count, XLOPER12** opers, XLOPER12* result) {
    if (xlfn == kCoerce) return xlretFailed;
    return recorder::DefaultAnswer12(xlfn, count, opers, result);
  });
  const XLOPER sref = ActiveRef<Plain>(1, 3, 2, 4);
  // The target starts as a number, so the checks show that it is overwritten with the error and
  // not just left as it was.
  XLOPER target = Num(5);
  const uint8_t column = 1;
  CREATESUBXLOPERARRAY(&sref, &target, column);
  EXPECT_EQ(target.xltype, xltypeErr);
  EXPECT_EQ(target.val.err, xlerrRef);
  ExpectCoercion(false, false);

  recorder::Calls().clear();
  const XLOPER12 sref12 = ActiveRef<Wide>(1, 3, 2, 4);
  XLOPER12 target12{};
  const int32_t column12 = 1;
  CREATESUBXLOPERARRAY12(&sref12, &target12, column12);
  EXPECT_EQ(target12.xltype, xltypeErr);
  EXPECT_EQ(target12.val.err, xlerrRef);
  ExpectCoercion(true, false);

  // A full reference without an area ends in the same error as a failed coercion, but by another
  // road, since no host call is needed to see it.
  FullRef<Plain> no_area(4, 1, 2, 1, 2);
  no_area.table.count = 0;
  CREATESUBXLOPERARRAY(&no_area.record, &target, column);
  EXPECT_EQ(target.xltype, xltypeErr);
  FREEXLOPERT(&target);  // harmless: nothing to release
}

TEST_F(OperarrTest, SubArrayOfANonReferenceNamesColumnMinusOneOnSheetZero) {
  XLOPER number = Num(4);
  XLOPER target{};
  const uint8_t column = 3;
  // The source gives no area, so the column is worked out as if the first one were 0: 0 + 3 - 1 =
  // 2, on row 0 of sheet 0. The result is still a reference with a block to release, and not an
  // error value.
  CREATESUBXLOPERARRAY(&number, &target, column);
  EXPECT_EQ(target.val.mref.idSheet, 0u);
  const XLREF12 area = OnlyArea(target);
  EXPECT_EQ(area.rwFirst, 0);
  EXPECT_EQ(area.rwLast, 0);
  EXPECT_EQ(area.colFirst, 2);
  FREEXLOPERT(&target);
  EXPECT_TRUE(recorder::Calls().empty());
}

// ---- value collector -----------------------------------------------------------------

// A small sheet for the plain road: each cell's value as the host gives it.
class ValueCollectorTest : public OperarrTest {
 protected:
  enum class Kind { kNumber, kText, kEmpty, kBool, kError, kFails };
  // The number is used only by kNumber; the other kinds ignore it.
  struct Cell {
    Kind kind;
    double number;
  };
  std::map<std::pair<int, int>, Cell> sheet;  // (row, column)
  Cell fallback{Kind::kNumber, 1};            // cells not in the map
  // The cells in the order in which the host was asked for them, which the log alone would not
  // show as rows and columns.
  std::vector<std::pair<int, int>> visited;

  void SetUp() override {
    // The base comes first so that the answer below is installed on a recorder that has already
    // been reset.
    OperarrTest::SetUp();
    recorder::SetAnswer4([this](int xlfn, int count, XLOPER** opers, XLOPER* result) {
      // Only the one-argument form asks for a cell's value. The two-argument form, which turns a
      // short reference into a full one, and the releases keep the default answer.
      if (xlfn != kCoerce || count != 1)
        return recorder::DefaultAnswer4(xlfn, count, opers, result);
      // The collector asks for one cell at a time, so the first row and column identify it.
      const XLREF& at = opers[0]->val.mref.lpmref->reftbl[0];
      visited.emplace_back(at.rwFirst, at.colFirst);
      auto it = sheet.find({at.rwFirst, at.colFirst});
      const Cell cell = it == sheet.end() ? fallback : it->second;
      switch (cell.kind) {
        case Kind::kNumber:
          *result = Num(cell.number);
          break;
        case Kind::kText:
          result->xltype = xltypeStr;
          result->val.str = recorder::NewText4("t");
          break;
        case Kind::kEmpty:
          *result = Nil();
          break;
        case Kind::kBool:
          result->xltype = xltypeBool;
          result->val.xbool = 1;
          break;
        case Kind::kError:
          result->xltype = xltypeErr;
          result->val.err = xlerrDiv0;
          break;
        case Kind::kFails:
          // The cell counts as visited, but the result record is left as it was, and the collector
          // must neither use nor release it.
          return xlretFailed;
      }
      return xlretSuccess;
    });
  }

  size_t CountCalls(int xlfn) const {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& call : recorder::Calls()) n += call.xlfn == xlfn;
    return n;
  }
};

TEST_F(ValueCollectorTest, NumbersColumnByColumnIntoTheStore) {
  // Rows 5..7 of columns 2 and 3: 1, text, 3 in the first column; 4, empty, 6
  // in the second.
  sheet[{5, 2}] = {Kind::kNumber, 1};
  sheet[{6, 2}] = {Kind::kText, 0};
  sheet[{7, 2}] = {Kind::kNumber, 3};
  sheet[{5, 3}] = {Kind::kNumber, 4};
  sheet[{6, 3}] = {Kind::kEmpty, 0};
  sheet[{7, 3}] = {Kind::kNumber, 6};
  FullRef<Plain> area(8, 5, 7, 2, 3);
  XLOPERSTORE store;
  XLOPER result{};
  // The result's elements are not copied: they lie in the store from index 1 on, with slot 0
  // unused. The store must therefore outlive the result, and the result must not be released as a
  // builder's block would be.
  XLOPER_VAL_OPERARRAY(&area.record, &result, store);
  ASSERT_EQ(result.xltype, xltypeMulti);
  EXPECT_EQ(result.val.array.rows, 4);
  EXPECT_EQ(result.val.array.columns, 1);
  EXPECT_EQ(result.val.array.lparray, &store[1]);
  // The store's upper index equals the count of numbers kept. Text and the empty cell are passed
  // over without leaving a gap, so four of the six cells fill slots 1 to 4.
  EXPECT_EQ(store.Upper(), 4);
  EXPECT_THAT(Numbers(result), ElementsAre(1, 3, 4, 6));
  // The walk goes down a column before it moves to the next, which also fixes the order of the
  // numbers in the result.
  EXPECT_THAT(visited, ElementsAre(std::pair{5, 2}, std::pair{6, 2}, std::pair{7, 2},
                                   std::pair{5, 3}, std::pair{6, 3}, std::pair{7, 3}));
  for (const auto& call : recorder::Calls()) {
    EXPECT_FALSE(call.wide);
    if (call.xlfn == kCoerce) {
      EXPECT_EQ(call.count, 1);
      EXPECT_EQ(call.args[0].sheet, 8u);
    }
  }
  EXPECT_EQ(CountCalls(kCoerce), 6u);
  EXPECT_EQ(CountCalls(kFree), 6u);  // every value, once read
}

TEST_F(ValueCollectorTest, ActiveSheetAreaIsCoercedFirst) {
  // Two cells in one column. Neither is in the map, so both give the fallback number 1 and the
  // result has two rows.
  const XLOPER sref = ActiveRef<Plain>(0, 1, 0, 0);
  XLOPERSTORE store;
  XLOPER result{};
  XLOPER_VAL_OPERARRAY(&sref, &result, store);
  ASSERT_EQ(result.xltype, xltypeMulti);
  EXPECT_EQ(result.val.array.rows, 2);
  const auto& calls = recorder::Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].count, 2);  // the area's coercion, handed back at once
  EXPECT_EQ(calls[1].xlfn, kFree);
  EXPECT_EQ(calls[2].args[0].sheet, recorder::kActiveSheet);
}

TEST_F(ValueCollectorTest, FalseWhereThereIsNoArrayToGive) {
  XLOPER number = Num(3);
  // An area of a single row is turned down before any cell is read, however many columns it has;
  // the expected count of cell calls is 0.
  FullRef<Plain> one_row(8, 4, 4, 0, 9);
  FullRef<Plain> no_numbers(8, 0, 2, 0, 1);
  // Column 0 is text throughout, and column 1 gives a failed call, a boolean and an error value.
  // None of them counts as a number, not even the boolean.
  for (int r = 0; r <= 2; ++r) {
    sheet[{r, 0}] = {Kind::kText, 0};
    sheet[{r, 1}] = {r == 0 ? Kind::kFails : (r == 1 ? Kind::kBool : Kind::kError), 0};
  }
  struct Case {
    const char* what;
    const XLOPER* reference;
    size_t cell_calls;
  } cases[] = {
      {"a number", &number, 0},
      {"null", nullptr, 0},
      {"one row", &one_row.record, 0},
      {"no number in the area", &no_numbers.record, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder::Calls().clear();
    XLOPERSTORE store;
    // Starts as a number, so the FALSE found afterwards must have been written by the collector.
    XLOPER result = Num(9);
    XLOPER_VAL_OPERARRAY(c.reference, &result, store);
    EXPECT_EQ(result.xltype, xltypeBool);
    EXPECT_EQ(result.val.xbool, 0);
    EXPECT_EQ(CountCalls(kCoerce), c.cell_calls);
    // Six cells are asked for and one call fails, so five values go back. The boolean and the
    // error value are handed back as well, although they are not used.
    EXPECT_EQ(CountCalls(kFree), c.cell_calls == 0 ? 0 : 5);  // not the failed one
  }
}

TEST_F(ValueCollectorTest, WalkStopsAtColumn255) {
  // The area covers columns 254 and 255 of rows 0 and 1, four cells in all, but only the two in
  // column 254 are read. The answer is FALSE even though two numbers were gathered.
  FullRef<Plain> area(8, 0, 1, 254, 255);
  XLOPERSTORE store;
  XLOPER result{};
  XLOPER_VAL_OPERARRAY(&area.record, &result, store);
  EXPECT_EQ(result.xltype, xltypeBool);
  EXPECT_EQ(CountCalls(kCoerce), 2u);  // column 254 only
  EXPECT_EQ(store.Upper(), 2);         // what was gathered stays
}

TEST_F(ValueCollectorTest, AsManyNumbersAsRowsCanCountAndNoMore) {
  {
    // After bounding, rows 0..65534 give 65535 cells, each the fallback number. That is the
    // largest count the record's 16-bit row field can hold.
    FullRef<Plain> column(8, 0, 65535, 0, 0);  // rows bounded to 0..65534
    XLOPERSTORE store;
    XLOPER result{};
    XLOPER_VAL_OPERARRAY(&column.record, &result, store);
    ASSERT_EQ(result.xltype, xltypeMulti);
    EXPECT_EQ(result.val.array.rows, 65535);
    EXPECT_EQ(store.Upper(), 65535);
  }
  recorder::Calls().clear();
  {
    // The first column alone fills the count of 65535. The first cell of the second column is one
    // number too many, so the walk stops after 65536 calls, gives FALSE and leaves the store at
    // 65535.
    FullRef<Plain> two_columns(8, 0, 65535, 0, 1);
    XLOPERSTORE store;
    XLOPER result{};
    XLOPER_VAL_OPERARRAY(&two_columns.record, &result, store);
    EXPECT_EQ(result.xltype, xltypeBool);
    EXPECT_EQ(result.val.xbool, 0);
    EXPECT_EQ(CountCalls(kCoerce), 65536u);  // the walk ends at the number too many
    EXPECT_EQ(store.Upper(), 65535);
  }
}

TEST(XloperStore, GrowsKeepingItsRecordsAndZeroesNewOnes) {
  XLOPERSTORE store;
  // The argument of Resize is the highest index and not the count, so an empty store reports -1
  // and Resize(2) gives slots 0, 1 and 2.
  EXPECT_EQ(store.Upper(), -1);
  ASSERT_TRUE(store.Resize(2));
  store[2] = Num(5);
  ASSERT_TRUE(store.Resize(1000));
  EXPECT_EQ(store[2].val.num, 5);
  EXPECT_EQ(store[1000].xltype, 0u);
  // Shrinking to 0..1 drops slot 2 with its number. Growing again must not bring the old 5 back,
  // even if the memory behind it was kept.
  ASSERT_TRUE(store.Resize(1));
  ASSERT_TRUE(store.Resize(3));
  EXPECT_EQ(store[2].xltype, 0u);  // records that come back are new
  EXPECT_FALSE(store.Resize(-2));
  // The highest index int64_t can hold needs one slot more than that type can count. Like the -2
  // above, it is refused and the bounds stay at 0..3.
  EXPECT_FALSE(store.Resize(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(store.Upper(), 3);
}

}  // namespace
