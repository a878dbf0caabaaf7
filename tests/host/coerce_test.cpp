// xlCoerce's conversions and the number text they rest on, as tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "coerce.h"
#include "host_test_util.h"
#include "utf.h"

namespace hosttest {
namespace {

// Tables of inputs and expected results drive number formatting, number parsing, case-blind
// comparison and coercion in turn. The first three tests call their functions directly and loop
// over local rows, so a failing row prints its input and the rest still run. The coercion rows are
// parameters of a suite instead: each becomes a test of its own, with a fresh fixture whose cells
// CoerceValue reads when the source is a reference.
TEST(GeneralText, FifteenDigitsNoTrailingZerosExponentForLargeAndSmall) {
  struct Case {
    double x;
    const char* text;
  };
  // The rows sit on both sides of each switch. Fifteen significant digits turn 0.1 + 0.2, stored
  // as 0.30000000000000004, into 0.3. 1e14 is written out but 1e15 takes an exponent; 1e-9 is
  // written out but 1e-10 is not. Negative zero loses its sign, and infinity becomes an error
  // text.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {100, "100"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {12.566370614359172, "12.5663706143592"},
      {123456789012345, "123456789012345"},
      {99999999999999.99, "100000000000000"},  // rounding carries into a new digit
      {1e14, "100000000000000"},
      {1e15, "1E+15"},
      {1234567890123456, "1.23456789012346E+15"},
      {1e20, "1E+20"},
      {-2.5e300, "-2.5E+300"},
      {0.000123, "0.000123"},
      {1e-9, "0.000000001"},
      {1e-10, "1E-10"},
      {1.5e-12, "1.5E-12"},
      {5e-324, "4.94065645841247E-324"},
      {std::numeric_limits<double>::infinity(), "#NUM!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xllhost::utf16ToUtf8(xllhost::GeneralText(c.x)), c.text) << c.x;
  }
}

TEST(ParseNumberText, ReadsPlainNumbersOnly) {
  struct Case {
    const char16_t* text;
    // Empty means the text is refused, which differs from reading as 0: 1e-400 underflows to 0,
    // while 1e400 overflows and is refused.
    std::optional<double> value;
  };
  const Case cases[] = {
      {u"42", 42},  {u" 12 ", 12}, {u"-1.5e3", -1500}, {u"+3", 3},     {u".5", 0.5},
      {u"5.", 5},   {u"50%", 0.5}, {u"1e-400", 0},     {u"1e400", {}}, {u"", {}},
      {u".", {}},   {u"1e", {}},   {u"abc", {}},       {u"1,000", {}}, {u"0x10", {}},
      {u"inf", {}}, {u"nan", {}},  {u"--1", {}},       {u"1 2", {}},   {u"TRUE", {}},
  };
  for (const Case& c : cases) {
    // Whole optionals are compared, so a refused text cannot pass for one that reads as 0.
    EXPECT_EQ(xllhost::ParseNumberText(c.text), c.value) << xllhost::utf16ToUtf8(c.text);
  }
}

TEST(CaseFolding, LettersOfSeveralScriptsCompareWithoutCase) {
  EXPECT_TRUE(xllhost::EqualsIgnoreCase(u"àéîõü", u"ÀÉÎÕÜ"));
  EXPECT_TRUE(xllhost::EqualsIgnoreCase(u"łódź", u"ŁÓDŹ"));
  EXPECT_TRUE(xllhost::EqualsIgnoreCase(u"αβγ", u"ΑΒΓ"));
  EXPECT_TRUE(xllhost::EqualsIgnoreCase(u"привет", u"ПРИВЕТ"));
  // Only the sign of the result counts. By raw code units "apple" would sort after "BANANA", since
  // a is 0x61 and B is 0x42; folding the case reverses that.
  EXPECT_LT(xllhost::CompareIgnoreCase(u"apple", u"BANANA"), 0);
  // When one text is the folded start of the other, the longer one is greater.
  EXPECT_GT(xllhost::CompareIgnoreCase(u"ab", u"A"), 0);
}

// One row of the table. The source's type is given beside its value because the value alone does
// not settle it: the same Reference appears as xltypeSRef in some rows and as xltypeRef in others.
struct CoerceCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  Value source;
  uint32_t sourceType;
  // The accepted result types, ORed together. 0 asks for no type, and a reference then gives the
  // values of its cells.
  uint32_t mask;
  // True narrows the integer range: 40000 fails with it and converts without it, while 3e9 fails
  // even without it.
  bool plain;
  int rc;
  Value value;    // when rc is xlretSuccess
  // Needed beside the value because integers and numbers are both written N(...): 1.9 coerced to
  // xltypeInt gives N(1), and only this field tells it from a floating-point 1.
  uint32_t type;  // the record type the result is built as
};

// Sheet 1: A1 = 5, B1 = "x", A2 empty, B2 = TRUE; sheet 2: A1 = 7.
class Coerce : public ::testing::TestWithParam<CoerceCase> {
 protected:
  Coerce() {
    // put skips Nil, so A2 is never stored, and reading it gives Nil because the cell is absent.
    cells_.put(0, 0, {{N(5), T(u"x")}, {Nil{}, B(true)}});
    cells_.put(0, 0, {{N(7)}}, 2);
  }
  TestCells cells_;
};

TEST_P(Coerce, GivesTheTypeAskedOrFails) {
  const CoerceCase& c = GetParam();
  const auto got = xllhost::CoerceValue(c.source, c.sourceType, c.mask, cells_, 1, c.plain);
  // ASSERT ends the test here on a mismatch, so the value and type are compared only when the
  // return code is the expected one.
  ASSERT_EQ(got.rc, c.rc) << got.why;
  // Rows that expect a failure list an empty value and type 0, and neither is compared.
  if (c.rc != xlretSuccess) return;
  EXPECT_EQ(got.value, c.value) << Show(got.value);
  EXPECT_EQ(got.type, c.type);
}

// Ref takes the sheet, first row, last row, first column and last column, counted from 0 with both
// ends included. A2 is therefore row 1 to 1, column 0 to 0.
const Value kA1 = Ref(1, 0, 0, 0, 0);
const Value kA2 = Ref(1, 1, 1, 0, 0);
const Value kA1B2 = Ref(1, 0, 1, 0, 1);

// Rows with several types in the mask pin the order of choice. The source's own type wins, so "12"
// stays text under number or text; otherwise a number comes before text, so TRUE becomes 1; and a
// single cell gives a scalar before an array. A block or array asked for a scalar uses its top
// left cell, so A1:B2 as text is "5". An xltypeSRef carries no sheet, which is why a reference to
// sheet 2 cannot become one.
INSTANTIATE_TEST_SUITE_P(
    Table, Coerce,
    ::testing::Values(
        // single values to single types
        CoerceCase{"NumToIntTruncates", N(1.9), xltypeNum, xltypeInt, false, 0, N(1), xltypeInt},
        CoerceCase{"NegativeTruncatesTowardZero", N(-1.9), xltypeNum, xltypeInt, false, 0, N(-1),
                   xltypeInt},
        CoerceCase{
            "IntTooBigForPlainRoad", N(40000), xltypeNum, xltypeInt, true, xlretFailed, {}, 0},
        CoerceCase{"IntFitsWideRoad", N(40000), xltypeNum, xltypeInt, false, 0, N(40000),
                   xltypeInt},
        CoerceCase{"IntTooBigForWideRoad", N(3e9), xltypeNum, xltypeInt, false, xlretFailed, {}, 0},
        CoerceCase{"NumericTextToInt", T(u"7.9"), xltypeStr, xltypeInt, false, 0, N(7), xltypeInt},
        CoerceCase{"NumToGeneralText", N(12.5), xltypeNum, xltypeStr, false, 0, T(u"12.5"),
                   xltypeStr},
        CoerceCase{"BoolToText", B(true), xltypeBool, xltypeStr, false, 0, T(u"TRUE"), xltypeStr},
        CoerceCase{"BlankToEmptyText", Nil{}, xltypeNil, xltypeStr, false, 0, T(u""), xltypeStr},
        CoerceCase{"ErrorIsNoText", E(xlerrNA), xltypeErr, xltypeStr, false, xlretFailed, {}, 0},
        CoerceCase{"ErrorIsNoNumber", E(xlerrNA), xltypeErr, xltypeNum, false, xlretFailed, {}, 0},
        CoerceCase{"ErrorStaysError", E(xlerrNA), xltypeErr, xltypeErr, false, 0, E(xlerrNA),
                   xltypeErr},
        CoerceCase{"TextIsNoNumber", T(u"abc"), xltypeStr, xltypeNum, false, xlretFailed, {}, 0},
        CoerceCase{"NumericTextToNumber", T(u" 42 "), xltypeStr, xltypeNum, false, 0, N(42),
                   xltypeNum},
        CoerceCase{"TextToBool", T(u"true"), xltypeStr, xltypeBool, false, 0, B(true), xltypeBool},
        CoerceCase{"OtherTextIsNoBool", T(u"x"), xltypeStr, xltypeBool, false, xlretFailed, {}, 0},
        CoerceCase{"ZeroToFalse", N(0), xltypeNum, xltypeBool, false, 0, B(false), xltypeBool},
        CoerceCase{"OwnTypeInMaskStays", T(u"12"), xltypeStr, xltypeNum | xltypeStr, false, 0,
                   T(u"12"), xltypeStr},
        CoerceCase{"NumberTriedFirst", B(true), xltypeBool, xltypeNum | xltypeStr, false, 0, N(1),
                   xltypeNum},
        CoerceCase{"ScalarToOneByOne", N(3), xltypeNum, xltypeMulti, false, 0, Arr(1, 1, {N(3)}),
                   xltypeMulti},
        CoerceCase{"MaskOfNoKnownType", N(3), xltypeNum, 0x8000, false, xlretFailed, {}, 0},
        // references without a type: the cells' values
        CoerceCase{"OneCellGivesItsValue", kA1, xltypeSRef, 0, false, 0, N(5), xltypeNum},
        CoerceCase{"EmptyCellGivesNil", kA2, xltypeSRef, 0, false, 0, Nil{}, xltypeNil},
        CoerceCase{"BlockGivesMulti", kA1B2, xltypeRef, 0, false, 0,
                   Arr(2, 2, {N(5), T(u"x"), Nil{}, B(true)}), xltypeMulti},
        CoerceCase{"OtherSheet", Ref(2, 0, 0, 0, 0), xltypeRef, 0, false, 0, N(7), xltypeNum},
        CoerceCase{
            "UnknownSheetFails", Ref(9, 0, 0, 0, 0), xltypeRef, 0, false, xlretFailed, {}, 0},
        CoerceCase{"SeveralAreasFail",
                   Reference{1, {Area{0, 0, 0, 0}, Area{1, 1, 1, 1}}},
                   xltypeRef,
                   0,
                   false,
                   xlretFailed,
                   {},
                   0},
        // references with a type
        CoerceCase{"BlockToTextIsTopLeft", kA1B2, xltypeRef, xltypeStr, false, 0, T(u"5"),
                   xltypeStr},
        CoerceCase{"BlockToMulti", kA1B2, xltypeSRef, xltypeMulti, false, 0,
                   Arr(2, 2, {N(5), T(u"x"), Nil{}, B(true)}), xltypeMulti},
        CoerceCase{"OneCellToMultiIsOneByOne", kA1, xltypeSRef, xltypeMulti, false, 0,
                   Arr(1, 1, {N(5)}), xltypeMulti},
        CoerceCase{"OneCellPrefersScalarOverMulti", kA1, xltypeSRef, xltypeMulti | xltypeNum, false,
                   0, N(5), xltypeNum},
        CoerceCase{"SRefToRef", kA1B2, xltypeSRef, xltypeRef, false, 0, kA1B2, xltypeRef},
        CoerceCase{"RefOnThisSheetToSRef", kA1B2, xltypeRef, xltypeSRef, false, 0, kA1B2,
                   xltypeSRef},
        CoerceCase{"RefOnOtherSheetIsNoSRef",
                   Ref(2, 0, 0, 0, 0),
                   xltypeRef,
                   xltypeSRef,
                   false,
                   xlretFailed,
                   {},
                   0},
        CoerceCase{"EmptyCellToNumberIsZero", kA2, xltypeSRef, xltypeNum, false, 0, N(0),
                   xltypeNum},
        // arrays
        CoerceCase{"ArrayToNumberIsTopLeft", Arr(2, 2, {N(1), N(2), N(3), N(4)}), xltypeMulti,
                   xltypeNum, false, 0, N(1), xltypeNum},
        CoerceCase{"ArrayToMultiStays", Arr(1, 2, {N(1), T(u"a")}), xltypeMulti, xltypeMulti, false,
                   0, Arr(1, 2, {N(1), T(u"a")}), xltypeMulti},
        CoerceCase{"ErrorIntoMulti", E(xlerrDiv0), xltypeErr, xltypeMulti, false, 0,
                   Arr(1, 1, {E(xlerrDiv0)}), xltypeMulti}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace hosttest
