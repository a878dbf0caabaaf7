// MATCH and INDEX as the host answers xlfMatch and xlfIndex, as tables.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string_view>
#include <thread>

#include "host_test_util.h"
#include "lookup.h"
#include "workbook.h"

namespace hosttest {
namespace {

// Sheet 1, column A: 10, "apple", 30, "Banana", TRUE, (blank), 30.
// Row 10 (B11:E11): 1, 3, 5, 7.  A 3 x 3 block at C1:E3: 1..9.
class LookupTest : public ::testing::Test {
 protected:
  LookupTest() {
    cells_.put(0, 0,
               {{N(10)}, {T(u"apple")}, {N(30)}, {T(u"Banana")}, {B(true)}, {Nil{}}, {N(30)}});
    cells_.put(10, 1, {{N(1), N(3), N(5), N(7)}});
    cells_.put(0, 2, {{N(1), N(2), N(3)}, {N(4), N(5), N(6)}, {N(7), N(8), N(9)}});
  }
  Value Match(const Value& lookup, const Value& array, const Value& type) {
    return xllhost::Match(lookup, array, type, cells_);
  }
  Value Index(const Value& table, const Value& row, const Value& column,
              const Value& area = Missing{}) {
    return xllhost::Index(table, row, column, area, cells_);
  }
  TestCells cells_;
};

const Value kColumnA = Ref(1, 0, 6, 0, 0);
const Value kRow11 = Ref(1, 10, 10, 1, 4);
const Value kBlock = Ref(1, 0, 2, 2, 4);

TEST_F(LookupTest, MatchTypeZeroFindsTheFirstEqualValue) {
  struct Case {
    Value lookup;
    Value expected;
  };
  const Case cases[] = {
      {N(30), N(3)},        // first of two
      {T(u"APPLE"), N(2)},  // case-insensitive
      {T(u"banana"), N(4)},
      {B(true), N(5)},
      {T(u"10"), E(xlerrNA)},  // a text never equals a number
      {N(11), E(xlerrNA)},
      {T(u"b*"), N(4)},     // * any run
      {T(u"?pple"), N(2)},  // ? one character
      {T(u"a*e"), N(2)},
      {T(u"*an*"), N(4)},
      {T(u"??"), E(xlerrNA)},
      {Nil{}, E(xlerrNA)},           // an empty lookup value finds nothing
      {E(xlerrDiv0), E(xlerrDiv0)},  // an error lookup value is the answer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.lookup, kColumnA, N(0)), c.expected) << Show(c.lookup);
  }
}

TEST_F(LookupTest, WildcardsAndTheirEscape) {
  const Value words = Arr(1, 5, {T(u"a*c"), T(u"abc"), T(u"a?c"), T(u"a~c"), T(u"ab")});
  EXPECT_EQ(Match(T(u"a~*c"), words, N(0)), N(1));  // ~* is a plain star
  EXPECT_EQ(Match(T(u"a~?c"), words, N(0)), N(3));
  EXPECT_EQ(Match(T(u"a~~c"), words, N(0)), N(4));
  EXPECT_EQ(Match(T(u"a*"), words, N(0)), N(1));
  EXPECT_EQ(Match(T(u"*b"), words, N(0)), N(5));
  EXPECT_TRUE(xllhost::WildcardMatch(u"*a*b*c*", u"xxaxxbxxcxx"));
  EXPECT_FALSE(xllhost::WildcardMatch(u"*a*b*c*", u"xxaxxcxxbxx"));
  EXPECT_TRUE(xllhost::WildcardMatch(u"***", u""));
}

TEST_F(LookupTest, ApproximateMatchOnSortedData) {
  struct Case {
    Value lookup;
    Value type;
    Value expected;
  };
  const Value ascending = Arr(1, 6, {N(1), N(2), N(2), N(4), T(u"b"), B(false)});
  const Value descending = Arr(6, 1, {N(9), N(7), N(7), N(5), N(3), N(1)});
  const Case cases[] = {
      {N(3), N(1), N(3)},       // largest not above 3: the last 2
      {N(2), Missing{}, N(3)},  // type 1 is the default
      {N(100), N(1), N(4)},     // texts and booleans are of another kind
      {N(0), N(1), E(xlerrNA)}, {T(u"c"), N(1), N(5)},  {T(u"a"), N(1), E(xlerrNA)},
      {B(true), N(1), N(6)},    {N(2.5), N(0.5), N(3)},  // any positive type is 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.lookup, ascending, c.type), c.expected) << Show(c.lookup);
  }
  EXPECT_EQ(Match(N(6), descending, N(-1)), N(3));  // smallest not below 6: the last 7
  EXPECT_EQ(Match(N(9), descending, N(-1)), N(1));
  EXPECT_EQ(Match(N(10), descending, N(-1)), E(xlerrNA));
  EXPECT_EQ(Match(N(4), kRow11, N(1)), N(2));
}

TEST_F(LookupTest, MatchWantsOneRowOrColumn) {
  EXPECT_EQ(Match(N(5), kBlock, N(0)), E(xlerrNA));
  EXPECT_EQ(Match(N(5), Arr(2, 2, {N(5), N(6), N(7), N(8)}), N(0)), E(xlerrNA));
  EXPECT_EQ(Match(N(5), Reference{1, {Area{0, 0, 0, 0}, Area{1, 1, 0, 0}}}, N(0)), E(xlerrNA));
  EXPECT_EQ(Match(N(5), Ref(9, 0, 0, 0, 0), N(0)), E(xlerrRef));
  EXPECT_EQ(Match(N(7), kRow11, N(0)), N(4));
  EXPECT_EQ(Match(N(5), N(5), N(0)), N(1));  // a single value is a list of one
  EXPECT_EQ(Match(N(5), kRow11, T(u"x")), E(xlerrValue));
  EXPECT_EQ(Match(N(5), kRow11, E(xlerrNull)), E(xlerrNull));
  EXPECT_EQ(Match(Ref(1, 0, 0, 0, 0), kColumnA, N(0)), N(1));  // a one-cell lookup reads the cell
  EXPECT_EQ(Match(Ref(1, 0, 1, 0, 0), kColumnA, N(0)), E(xlerrValue));
}

TEST_F(LookupTest, IndexOfAReferenceIsAReference) {
  struct Case {
    Value row;
    Value column;
    Value expected;
  };
  const Case cases[] = {
      {N(2), N(3), Ref(1, 1, 1, 4, 4)},
      {N(1), N(1), Ref(1, 0, 0, 2, 2)},
      {N(2.9), N(1), Ref(1, 1, 1, 2, 2)},     // truncated
      {N(0), N(2), Ref(1, 0, 2, 3, 3)},       // row 0: the whole column
      {N(3), N(0), Ref(1, 2, 2, 2, 4)},       // column 0: the whole row
      {N(2), Missing{}, Ref(1, 1, 1, 2, 4)},  // no column on a block: the whole row
      {Missing{}, N(3), Ref(1, 0, 2, 4, 4)},
      {N(0), N(0), kBlock},
      {N(4), N(1), E(xlerrRef)},
      {N(1), N(4), E(xlerrRef)},
      {N(-1), N(1), E(xlerrValue)},
      {E(xlerrNA), N(1), E(xlerrNA)},  // an error position comes back
      {N(1), E(xlerrDiv0), E(xlerrDiv0)},
      {T(u"2"), N(2), Ref(1, 1, 1, 3, 3)},
      {T(u"x"), N(2), E(xlerrValue)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Index(kBlock, c.row, c.column), c.expected) << Show(c.row) << " / " << Show(c.column);
  }
  EXPECT_EQ(Index(kRow11, N(3), Missing{}),
            Ref(1, 10, 10, 3, 3));  // one row: the number picks the column
  EXPECT_EQ(Index(kColumnA, N(3), Missing{}), Ref(1, 2, 2, 0, 0));
}

TEST_F(LookupTest, IndexOfSeveralAreasPicksOneByItsNumber) {
  const Value two = Reference{1, {Area{0, 1, 0, 1}, Area{5, 6, 3, 4}}};
  EXPECT_EQ(Index(two, N(2), N(2), N(2)), Ref(1, 6, 6, 4, 4));
  EXPECT_EQ(Index(two, N(1), N(1)), Ref(1, 0, 0, 0, 0));
  EXPECT_EQ(Index(two, N(1), N(1), N(3)), E(xlerrRef));
  EXPECT_EQ(Index(Ref(9, 0, 1, 0, 1), N(1), N(1)), E(xlerrRef));  // no such sheet
}

TEST_F(LookupTest, IndexOfAnArrayIsAValue) {
  const Value a = Arr(2, 3, {N(1), N(2), N(3), T(u"x"), N(5), N(6)});
  EXPECT_EQ(Index(a, N(2), N(1)), T(u"x"));
  EXPECT_EQ(Index(a, N(1), N(0)), Arr(1, 3, {N(1), N(2), N(3)}));
  EXPECT_EQ(Index(a, N(0), N(3)), Arr(2, 1, {N(3), N(6)}));
  EXPECT_EQ(Index(a, N(3), N(1)), E(xlerrRef));
  EXPECT_EQ(Index(Arr(1, 3, {N(7), N(8), N(9)}), N(2), Missing{}), N(8));
  EXPECT_EQ(Index(N(42), N(1), N(1)), N(42));  // a single value is a 1 x 1 table
  EXPECT_EQ(Index(N(42), N(2), N(1)), E(xlerrRef));
  EXPECT_EQ(Index(E(xlerrNum), N(1), N(1)), E(xlerrNum));
}


// The workbook answers repeated exact MATCHes from an index of the line; the same
// cells in TestCells, which offers no index, are scanned. Both must agree on every
// lookup, before and after cells of the line change.
class MatchCacheTest : public ::testing::Test {
 protected:
  MatchCacheTest() : sheet_(book_.addSheet("Sheet1")), scanned_({sheet_}) {}
  void put(int32_t row, int32_t column, const Value& v) {
    book_.setValue(sheet_, row, column, v);
    scanned_.put(row, column, {{v}}, sheet_);
    if (v.is<Nil>()) scanned_ = Rebuilt();
  }
  TestCells Rebuilt() const {  // TestCells cannot empty a cell: copy the workbook's
    TestCells t({sheet_});
    book_.forEachCell(sheet_, Area{0, 99, 0, 9},
                      [&](int32_t r, int32_t c, const Value& v) { t.put(r, c, {{v}}, sheet_); });
    return t;
  }
  void ExpectSameAsScan(const Value& line, const std::vector<Value>& lookups) {
    for (const Value& l : lookups) {
      EXPECT_EQ(xllhost::Match(l, line, N(0), book_), xllhost::Match(l, line, N(0), scanned_))
          << Show(l) << " in " << Show(line);
    }
  }
  xllhost::Workbook book_;
  IDSHEET sheet_;
  TestCells scanned_;
};

TEST_F(MatchCacheTest, AnswersWhatAScanAnswersOnATrickyColumn) {
  const Value column[] = {
      T(u"apple"), T(u"APPLE"), N(1),      T(u"1"),      B(true),   Nil{},     E(xlerrNA),
      N(-0.0),     N(0),        T(u"\u00e9t\u00e9"), T(u"\u00c9T\u00c9"), T(u"\u03c3"), T(u"\u03a3"),
      T(u""),      T(u"apple "), N(1),     B(false),     T(u"TRUE"), N(1e-300), T(u"a*"),
  };
  for (size_t i = 0; i < std::size(column); ++i) put(static_cast<int32_t>(i), 0, column[i]);
  const Value line = Ref(sheet_, 0, 19, 0, 0);
  const std::vector<Value> lookups = {
      T(u"Apple"),  T(u"APPLE"), N(1),      T(u"1"),   B(true),     B(false),  N(0),
      N(-0.0),      T(u"\u00c9t\u00e9"), T(u"\u03a3"), T(u"apple "), T(u"true"), N(1e-300),
      N(2),         T(u"pear"),  T(u"a*"),  T(u"a~*"), T(u"?pple"), T(u"ap"),
  };
  ExpectSameAsScan(line, lookups);
  EXPECT_EQ(xllhost::Match(T(u"aPPle"), line, N(0), book_), N(1));  // first wins, any case
  EXPECT_EQ(xllhost::Match(N(1), line, N(0), book_), N(3));         // a number, not "1"
  EXPECT_EQ(xllhost::Match(N(0), line, N(0), book_), N(8));         // -0 is 0
  EXPECT_EQ(book_.matchCache()->builds(), 1u);                      // one index, built once

  // A row holds the same cells across; approximate matches still scan.
  for (size_t i = 0; i < std::size(column); ++i) put(30, static_cast<int32_t>(i % 10), column[i]);
  ExpectSameAsScan(Ref(sheet_, 30, 30, 0, 9), lookups);
  EXPECT_EQ(xllhost::Match(N(5), line, N(1), book_), xllhost::Match(N(5), line, N(1), scanned_));
}

TEST_F(MatchCacheTest, ACellChangedAfterTheIndexWasBuiltIsSeen) {
  for (int32_t r = 0; r < 8; ++r) put(r, 0, T(r % 2 == 0 ? u"even" : u"odd"));
  put(2, 0, N(7));
  const Value line = Ref(sheet_, 0, 7, 0, 0);
  const std::vector<Value> lookups = {T(u"even"), T(u"odd"), N(7), N(8), T(u"new"), T(u"ODD")};
  struct Change {
    const char* what;
    int32_t row, column;
    Value value;
  };
  const Change changes[] = {
      {"a text replaced in place", 0, 0, T(u"new")},
      {"a number replaced by a text", 2, 0, T(u"odd")},
      {"a cell emptied", 1, 0, Nil{}},
      {"a blank filled", 1, 0, N(8)},
      {"a cell below the line added (the column's storage moves)", 50, 0, T(u"x")},
      {"a cell above the line added", 0, 0, N(7)},
      {"another column: the index stays", 3, 1, T(u"even")},
      // The line's last cell: a bound taken one short keeps the index, and the index's
      // view of the replaced text then points at freed memory.
      {"the last cell replaced by a number", 7, 0, N(8)},
      {"the last cell replaced by a long text", 7, 0, T(u"a text too long to be kept inline")},
      {"the last cell's text replaced", 7, 0, T(u"odd")},
  };
  for (const Change& c : changes) {
    ExpectSameAsScan(line, lookups);  // builds the index if it is not there
    put(c.row, c.column, c.value);
    SCOPED_TRACE(c.what);
    ExpectSameAsScan(line, lookups);
  }
  // The same at the last cell of a row.
  for (int32_t c = 0; c < 6; ++c) put(20, c, T(u"a text too long to be kept inline"));
  const Value row = Ref(sheet_, 20, 20, 0, 5);
  const std::vector<Value> rowLookups = {N(8), T(u"odd"), T(u"a text too long to be kept inline")};
  ExpectSameAsScan(row, rowLookups);
  put(20, 5, N(8));
  ExpectSameAsScan(row, rowLookups);
  put(20, 5, T(u"odd"));
  ExpectSameAsScan(row, rowLookups);
  // A formula result in the line is a change too.
  book_.setFormula(sheet_, 3, 0, u"=X()");
  scanned_ = Rebuilt();
  ExpectSameAsScan(line, lookups);
  book_.setResult(*book_.formulaIdAt(sheet_, 3, 0), T(u"EVEN"));
  scanned_ = Rebuilt();
  ExpectSameAsScan(line, lookups);
  EXPECT_EQ(xllhost::Match(T(u"even"), line, N(0), book_), N(4));  // the result, row 4
  book_.clearResults();
  scanned_ = Rebuilt();
  ExpectSameAsScan(line, lookups);
}

// A thread keeps the indexes it found last: a workbook made where the last one was
// (the same address, the same sheet and line) must not be answered from the old one's.
TEST(MatchCacheReuse, AWorkbookInTheLastOnesPlaceHasItsOwnIndex) {
  std::optional<xllhost::Workbook> book;
  for (const char16_t* word : {u"first", u"second"}) {
    book.emplace();
    const IDSHEET sheet = book->addSheet("Sheet1");
    for (int32_t r = 0; r < 20; ++r) book->setValue(sheet, r, 0, r == 5 ? T(word) : N(r));
    const Value line = Ref(sheet, 0, 19, 0, 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(xllhost::Match(T(word), line, N(0), *book), N(6)) << Show(T(word));
      EXPECT_EQ(xllhost::Match(T(u"first"), line, N(0), *book),
                word == std::u16string_view(u"first") ? N(6) : E(xlerrNA));
    }
  }
}

// Calculation threads ask one index at once while another thread keeps dropping it
// (as a changed cell of the line would): every answer is the scan's, whichever
// thread built the index it came from (TSan watches the lock).
TEST_F(MatchCacheTest, ThreadsLookUpWhileTheIndexIsDroppedAndBuiltAgain) {
  for (int32_t r = 0; r < 60; ++r) put(r, 0, r % 3 == 0 ? N(r % 7) : T(r % 2 ? u"odd" : u"even"));
  const Value line = Ref(sheet_, 0, 59, 0, 0);
  const std::vector<Value> lookups = {N(0), N(3), N(6), N(9), T(u"ODD"), T(u"even"), T(u"none")};
  std::vector<Value> expected;
  for (const Value& l : lookups) expected.push_back(xllhost::Match(l, line, N(0), scanned_));
  std::atomic<bool> done{false};
  std::thread dropper([&] {
    while (!done.load()) book_.matchCache()->cellChanged(sheet_, 30, 0);
  });
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      // Until the index was built again a few times (or long enough on a busy machine).
      for (int round = 0; round < 100 || (book_.matchCache()->builds() < 4 && round < 200000);
           ++round) {
        for (std::size_t k = 0; k < lookups.size(); ++k) {
          if (!(xllhost::Match(lookups[k], line, N(0), book_) == expected[k])) ++wrong;
        }
      }
    });
  }
  for (std::thread& r : readers) r.join();
  done = true;
  dropper.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(book_.matchCache()->builds(), 1u);  // dropped and built again meanwhile
}

}  // namespace
}  // namespace hosttest
