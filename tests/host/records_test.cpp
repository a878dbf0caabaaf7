// Value <-> XLOPER12 / XLOPER: what a built record holds, what the host reads
// back, and that hostile records read as #VALUE! instead of crashing the host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "host_test_util.h"
#include "records.h"

namespace hosttest {
namespace {

using xllhost::Build12;
using xllhost::Build4;
using xllhost::Read12;
using xllhost::Read4;

// Samples that both widths can hold without mending: the text is Latin-1 and short, and the areas
// stay within 65,536 rows and 256 columns. A sample beyond the plain limits would fail the Build4
// half of the round trip below.
const Value kValues[] = {
    N(1.5),
    N(-0.0),
    B(true),
    B(false),
    T(u""),
    T(u"héllo wörld"),
    E(xlerrNull),
    E(xlerrNA),
    Nil{},
    Missing{},
    Arr(2, 3, {N(1), T(u"two"), B(true), Nil{}, E(xlerrRef), T(u"")}),
    Ref(7, 0, 9, 1, 2),
    Reference{7, {Area{0, 0, 0, 0}, Area{3, 5, 200, 255}}},
};

TEST(Records, EveryValueSurvivesBothWidths) {
  for (const Value& v : kValues) {
    auto wide = Build12(v);
    ASSERT_TRUE(wide.has_value());
    // The second argument is the calling sheet. It is 1 here while the sample references name
    // sheet 7, so they compare equal only if the sheet comes from the record itself.
    const auto back12 = Read12(&wide->record, 1);
    EXPECT_TRUE(back12.ok()) << back12.fault;
    EXPECT_EQ(back12.value, v) << Show(v);

    auto plain = Build4(v);
    ASSERT_TRUE(plain.has_value());
    const auto back4 = Read4(&plain->record, 1);
    EXPECT_TRUE(back4.ok()) << back4.fault;
    EXPECT_EQ(back4.value, v) << Show(v);
  }
}

TEST(Records, TextsAreCountedAndZeroTerminatedInOneBlock) {
  auto wide = Build12(T(u"abc"));
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->record.xltype, xltypeStr);
  // The text pointer must be the start of the block, so one release of the block frees the whole
  // text. Element 0 holds the count, the characters follow at 1 to 3, and the closing zero sits at
  // 4.
  EXPECT_EQ(static_cast<const void*>(wide->record.val.str), wide->block.get());
  EXPECT_EQ(wide->record.val.str[0], 3);
  EXPECT_EQ(wide->record.val.str[4], 0);

  auto plain = Build4(T(u"abc"));
  EXPECT_EQ(plain->record.val.str[0], 3);
  EXPECT_STREQ(plain->record.val.str + 1, "abc");

  auto array = Build12(Arr(1, 2, {T(u"x"), T(u"yz")}));  // elements and their texts: one block
  const std::byte* begin = array->block.get();
  const std::byte* end = begin + array->bytes;
  for (int i = 0; i < 2; ++i) {
    const auto* text =
        reinterpret_cast<const std::byte*>(array->record.val.array.lparray[i].val.str);
    EXPECT_TRUE(text >= begin && text < end);
  }
}

TEST(Records, LimitsOfEachWidthMendTheValue) {
  // Longer than either width allows: the text is cut to the longest that fits and is not turned
  // into an error. That leaves 32,767 characters in the wide record and 255 in the plain one,
  // whose count is a single byte.
  const Text long_text(40000, u'a');
  auto wide = Build12(Value(long_text));
  EXPECT_EQ(Read12(&wide->record, 1).value, Value(Text(32767, u'a')));
  auto plain = Build4(Value(long_text));
  EXPECT_EQ(Read4(&plain->record, 1).value, Value(Text(255, u'a')));

  // 8-bit text: Latin-1 passes, anything above U+00FF becomes '?', a surrogate pair one '?'.
  auto latin = Build4(T(u"é€😀"));
  EXPECT_EQ(Read4(&latin->record, 1).value, T(u"é??"));

  // Plain references hold 65,536 rows x 256 columns.
  EXPECT_EQ(Read4(&Build4(Ref(1, 0, 65535, 0, 255))->record, 1).value, Ref(1, 0, 65535, 0, 255));
  // Indexes start at zero, so row 65536 is the first one past the plain limit. The whole reference
  // becomes #REF! and is not clipped to the part that fits.
  EXPECT_EQ(Read4(&Build4(Ref(1, 0, 65536, 0, 0))->record, 1).value, E(xlerrRef));
  EXPECT_EQ(Read4(&Build4(Ref(1, 0, 0, 0, 256))->record, 1).value, E(xlerrRef));
  EXPECT_EQ(Read12(&Build12(Ref(1, 0, 1048575, 0, 16383))->record, 1).value,
            Ref(1, 0, 1048575, 0, 16383));

  // Plain arrays: 16-bit sizes.
  Array tall;
  // One row more than an unsigned 16-bit size can express. Cut to 16 bits, 65536 would become 0
  // rows, so the plain build must give an error while the wide one keeps every row.
  tall.rows = 65536;
  tall.columns = 1;
  tall.cells.assign(65536, N(1));
  EXPECT_EQ(Read4(&Build4(Value(tall))->record, 1).value, E(xlerrValue));
  EXPECT_EQ(Read12(&Build12(Value(tall))->record, 1).value.as<Array>().rows, 65536);

  // An array element cannot be an array or a reference; numbers must be finite.
  const Value odd = Arr(1, 3, {Arr(1, 1, {N(1)}), Ref(1, 0, 0, 0, 0), N(std::nan(""))});
  // The array keeps its shape, and each element that cannot be stored becomes an error in its own
  // place: #VALUE! for the nested array and the reference, #NUM! for the NaN.
  EXPECT_EQ(Read12(&Build12(odd)->record, 1).value,
            Arr(1, 3, {E(xlerrValue), E(xlerrValue), E(xlerrNum)}));
}

TEST(Records, IntegersAndShortReferences) {
  auto i = Build12(N(-7.9), xltypeInt);
  EXPECT_EQ(i->record.xltype, xltypeInt);
  // The fraction is dropped toward zero: -7.9 gives -7, where rounding down would give -8.
  EXPECT_EQ(i->record.val.w, -7);
  // Keeping only the low 16 bits would turn 70000 into 4464, a plausible wrong number, so an error
  // record is expected instead.
  EXPECT_EQ(Build4(N(70000), xltypeInt)->record.xltype, xltypeErr);  // does not fit 16 bits

  auto s = Build12(Ref(1, 2, 3, 4, 5), xltypeSRef);
  EXPECT_EQ(s->record.xltype, xltypeSRef);
  EXPECT_EQ(s->block, nullptr);                                // nothing to free in it
  // The short form has no room for a sheet, so the 1 given to Build12 is lost and the 9 given to
  // Read12 takes its place.
  EXPECT_EQ(Read12(&s->record, 9).value, Ref(9, 2, 3, 4, 5));  // the calling sheet
  auto several = Build12(Reference{1, {Area{0, 0, 0, 0}, Area{1, 1, 1, 1}}}, xltypeSRef);
  EXPECT_EQ(several->record.xltype, xltypeRef);  // several areas need the long form
}

TEST(Records, NumbersReadAsTheSheetShowsThem) {
  XLOPER12 x{};
  x.xltype = xltypeNum;
  x.val.num = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Read12(&x, 1).value, E(xlerrNum));
  x.val.num = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(Read12(&x, 1).value, E(xlerrNum));
  x.val.num = std::nan("");
  EXPECT_EQ(Read12(&x, 1).value, E(xlerrNum));
  // The smallest positive denormal is expected to read as plain zero.
  x.val.num = std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(Read12(&x, 1).value, N(0));
  EXPECT_TRUE(Read12(&x, 1).ok());  // not a fault: Excel shows these too
}

// Hostile records: each reads as #VALUE! with a reason, none crashes the host.
TEST(Records, InvalidRecordsReadAsValueErrorWithAReason) {
  // The array holds two units but claims 40,000 characters, so the count has to be refused before
  // any text is copied. These objects are static because the records in the cases keep pointers to
  // them until the loop at the end, and the lambdas can name them without a capture.
  static XCHAR huge_count[] = {40000, u'a'};
  static XLOPER12 elements[1] = {};
  static XLMREF12 no_areas = {0, {}};
  static XLMREF12 swapped = {1, {{5, 2, 0, 0}}};
  // Rows run from 0 to 1048575, so this last row is exactly one too far.
  static XLMREF12 outside = {1, {{0, 1048576, 0, 0}}};
  struct Case {
    const char* name;
    XLOPER12 rec;
  };
  std::vector<Case> cases;
  // Each record starts zeroed and the lambda sets only what its case needs. The cases for null
  // text and for a reference without a table rely on this: their pointers are null because nothing
  // fills them.
  auto add = [&](const char* name, auto fill) {
    XLOPER12 r{};
    fill(r);
    cases.push_back({name, r});
  };
  add("no such type", [](XLOPER12& r) { r.xltype = 0x0200; });
  add("flow", [](XLOPER12& r) { r.xltype = xltypeFlow; });
  add("bigdata", [](XLOPER12& r) { r.xltype = xltypeBigData; });
  add("null text", [](XLOPER12& r) { r.xltype = xltypeStr; });
  add("text count above 32767", [](XLOPER12& r) {
    r.xltype = xltypeStr;
    r.val.str = huge_count;
  });
  add("error code Excel lacks", [](XLOPER12& r) {
    r.xltype = xltypeErr;
    r.val.err = 3;
  });
  add("array of no rows", [](XLOPER12& r) {
    r.xltype = xltypeMulti;
    r.val.array = {elements, 0, 1};
  });
  add("array of negative size", [](XLOPER12& r) {
    r.xltype = xltypeMulti;
    r.val.array = {elements, -1, -1};
  });
  // The sides are 1,048,576 and 16,384, a full sheet, but their product is 2^34 elements. That
  // overflows 32-bit arithmetic, and only one element really exists behind the pointer.
  add("array of absurd size", [](XLOPER12& r) {
    r.xltype = xltypeMulti;
    r.val.array = {elements, 1 << 20, 1 << 14};
  });
  add("array without elements", [](XLOPER12& r) {
    r.xltype = xltypeMulti;
    r.val.array = {nullptr, 1, 1};
  });
  add("reference without a table", [](XLOPER12& r) { r.xltype = xltypeRef; });
  add("reference table of no areas", [](XLOPER12& r) {
    r.xltype = xltypeRef;
    r.val.mref.lpmref = &no_areas;
  });
  add("area with corners swapped", [](XLOPER12& r) {
    r.xltype = xltypeRef;
    r.val.mref.lpmref = &swapped;
  });
  add("area below the last row", [](XLOPER12& r) {
    r.xltype = xltypeRef;
    r.val.mref.lpmref = &outside;
  });
  add("short reference outside", [](XLOPER12& r) {
    r.xltype = xltypeSRef;
    // Column 16384 is one past the last index, 16383.
    r.val.sref.ref = {0, 0, 0, 16384};
  });
  for (const Case& c : cases) {
    const auto got = Read12(&c.rec, 1);
    EXPECT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.value, E(xlerrValue)) << c.name;
  }
  // A missing record is kept out of the table because its answer differs: #NUM!, where the cases
  // above give #VALUE!.
  EXPECT_EQ(Read12(nullptr, 1).value, E(xlerrNum));
}

TEST(Records, AnInvalidElementSpoilsOnlyItself) {
  XLOPER12 elements[3] = {};
  elements[0].xltype = xltypeNum;
  elements[0].val.num = 1;
  elements[1].xltype = xltypeMulti;  // arrays do not nest
  elements[2].xltype = xltypeBool;
  elements[2].val.xbool = 1;
  XLOPER12 r{};
  r.xltype = xltypeMulti;
  r.val.array = {elements, 1, 3};
  const auto got = Read12(&r, 1);
  // One bad element marks the whole read as a fault, yet the value still carries the good
  // neighbours, so a caller that looks only at the value would miss the fault.
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(got.value, Arr(1, 3, {N(1), E(xlerrValue), B(true)}));
}

TEST(Records, PayloadIsWhatTheTypeSaysAndNothingElse) {
  XLOPER12 r{};
  r.xltype = xltypeNum;
  r.val.num = 12345;
  // The number shares its storage with the pointers of the other types. Its bytes are not zero, so
  // reading them as a pointer without checking the type would give a bogus address to free.
  EXPECT_EQ(xllhost::PayloadOf(r), nullptr);
  auto text = Build12(T(u"abc"));
  // The ownership bit is added to the type, so PayloadOf has to look past it to recognise a text.
  text->record.xltype |= xlbitXLFree;
  EXPECT_EQ(xllhost::PayloadOf(text->record), text->block.get());
  XLOPER sheet_id{};
  sheet_id.xltype = xltypeRef;  // xlSheetId's answer: no table to free
  EXPECT_EQ(xllhost::PayloadOf(sheet_id), nullptr);
}

}  // namespace
}  // namespace hosttest
