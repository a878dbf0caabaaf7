// COUNTIF, SUMIF and their kin answered from the workbook's index of a range must give
// what a scan of the same cells gives: every criterion form, before and after the cells
// change, in either date system, and from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "criteria_cache.h"
#include "function_env.h"

namespace xllhost::fn::testing {
namespace {

// The workbook's cells without its indexes: what the functions then read is scanned.
class ScanOnly : public CellSource {
 public:
  explicit ScanOnly(const Workbook& wb) : wb_(wb) {}
  IDSHEET activeSheet() const override { return wb_.activeSheet(); }
  bool hasSheet(IDSHEET sheet) const override { return wb_.hasSheet(sheet); }
  Value cell(IDSHEET sheet, int32_t row, int32_t column) const override {
    return wb_.cell(sheet, row, column);
  }
  const Value& cellView(IDSHEET sheet, int32_t row, int32_t column, Value& spare) const override {
    return wb_.cellView(sheet, row, column, spare);
  }
  void walkLine(IDSHEET sheet, const Area& line, LineVisitor visit) const override {
    wb_.walkLine(sheet, line, visit);
  }
  void forEachCell(IDSHEET sheet, const Area& area, const CellVisitor& visit) const override {
    wb_.forEachCell(sheet, area, visit);
  }

 private:
  const Workbook& wb_;
};

// Calls over another environment's workbook: through its indexes, or scanning.
class ViewEnv : public TestEnv {
 public:
  ViewEnv(const Workbook& other, bool scan) : other_(other), scan_(other) {
    source_ = scan ? static_cast<const CellSource*>(&scan_) : &other_;
  }
  const CellSource& cells() const override { return *source_; }

 private:
  const Workbook& other_;
  ScanOnly scan_;
  const CellSource* source_;
};

// Column A (rows 1 to 48, some blank) mixes every kind a criterion tells apart; column
// B holds numbers whose sum depends on the order they are added in.
class CriteriaIndexTest : public ::testing::Test {
 protected:
  CriteriaIndexTest() : scan_(env_.wb, true) {
    // clang-format off
    const Value column[] = {
        N(1), N(2), T(u"1"), N(2), N(-0.0), N(0),
        T(u"apple"), T(u"APPLE"), T(u"Apple pie"), Nil{}, T(u"b"), T(u"B"),
        T(u"banana"), T(u"a*b"), T(u"a~b"), T(u"?"), T(u""), T(u"\u00e9"),
        T(u"\u00c9"), T(u"\u03c3"), T(u"\u03a3"), T(u"z"), T(u"zz"), Nil{},
        T(u"a text longer than seven units"), B(true), B(false), B(true),
        E(xlerrNA), E(xlerrDiv0), E(xlerrNA), T(u"TRUE"), T(u"#N/A"), T(u" 3 "),
        T(u"1e1"), T(u"$5"), T(u"2024-01-01"), N(45292), N(3.5), N(1e-300),
        N(-7), N(10), Nil{}, T(u"2"), T(u"="), T(u"<>"),
        T(u"A*B"), N(5)};
    // clang-format on
    for (int32_t r = 0; r < static_cast<int32_t>(std::size(column)); ++r) {
      if (!column[r].is<Nil>()) env_.wb.setValue(env_.s1, r, 0, column[r]);
      const double b = r % 3 == 0 ? 1e16 : (r % 3 == 1 ? 1.25 : -1e16);
      env_.wb.setValue(env_.s1, r, 1, Value(b + r));
    }
  }
  // Each function with each criterion, three times through the indexes (an area's first
  // request is scanned, its second builds its index) against the scan.
  void ExpectSameAsScan(const char* what) {
    const Value a = env_.ref("A1:A48"), b = env_.ref("B1:B48"), ab = env_.ref("A1:B48");
    struct Call {
      const char* name;
      std::vector<Value> args;  // the criterion goes where the Missing is
    };
    const Call calls[] = {
        {"COUNTIF", {a, Missing{}}},      {"COUNTIF", {ab, Missing{}}},
        {"SUMIF", {a, Missing{}, b}},     {"SUMIF", {ab, Missing{}}},
        {"AVERAGEIF", {a, Missing{}, b}}, {"COUNTIFS", {a, Missing{}, b, T(u">0")}},
        {"SUMIFS", {b, a, Missing{}}},    {"MAXIFS", {b, a, Missing{}}},
    };
    for (const Value& criterion : Criteria()) {
      for (const Call& call : calls) {
        std::vector<Value> args = call.args;
        for (Value& v : args) {
          if (v.is<Missing>()) v = criterion;
        }
        const Value scanned = scan_.call(call.name, args);
        for (int i = 0; i < 3; ++i) {
          const Value indexed = env_.call(call.name, args);
          EXPECT_EQ(indexed, scanned)
              << what << ": " << call.name << " of " << Show(criterion) << ", call " << i + 1
              << ": " << Show(indexed) << ", scanned " << Show(scanned);
        }
      }
    }
  }
  static std::vector<Value> Criteria() {
    // clang-format off
    return {
        N(1), N(2), N(0), N(-0.0), N(5), N(10), N(45292), N(3),
        T(u"1"), T(u"=1"), T(u">1"), T(u">=2"), T(u"<0"), T(u"<=0"), T(u"<>2"), T(u"<=1e1"),
        T(u"<>"), T(u""), T(u"="), T(u"=<>"), T(u">"), T(u"<"), T(u">="), T(u"<="), Nil{},
        T(u"apple"), T(u"APPLE"), T(u"<>apple"), T(u"a text longer than seven units"),
        T(u"a*"), T(u"*e*"), T(u"?"), T(u"~?"), T(u"a~*b"), T(u"a~~b"), T(u"??"), T(u"*"),
        T(u"<>a*"), T(u"<b"), T(u">=B"), T(u">z"), T(u"\u00e9"), T(u"\u03a3"),
        B(true), B(false), T(u"TRUE"), T(u"<TRUE"), T(u">=FALSE"), T(u"<>FALSE"),
        E(xlerrNA), T(u"#N/A"), T(u"<>#N/A"), T(u"#DIV/0!"), T(u">#N/A"),
        T(u"2024-01-01"), T(u">2023-12-31")};
    // clang-format on
  }
  TestEnv env_;
  ViewEnv scan_;
};

TEST_F(CriteriaIndexTest, EveryCriterionFormAnswersAsTheScan) {
  ExpectSameAsScan("as loaded");
  EXPECT_EQ(env_.wb.criteriaCache()->indexes(), 2u);  // A1:A48 and A1:B48, criteria ranges
  // Some answers, so that an index and a scan both wrong would not pass.
  const Value a = env_.ref("A1:A48"), b = env_.ref("B1:B48");
  EXPECT_EQ(env_.call("COUNTIF", {a, N(1)}), N(2));    // 1 and "1"
  EXPECT_EQ(env_.call("COUNTIF", {a, N(0)}), N(2));    // -0 and 0
  EXPECT_EQ(env_.call("COUNTIF", {a, T(u"")}), N(4));  // three blanks and ""
  EXPECT_EQ(env_.call("COUNTIF", {a, T(u"<>")}), N(44));
  EXPECT_EQ(env_.call("COUNTIF", {a, T(u"a*")}), N(7));
  EXPECT_EQ(env_.call("COUNTIF", {a, T(u"~?")}), N(1));
  EXPECT_EQ(env_.call("COUNTIF", {a, T(u">=b")}), N(10));  // from b to zz, and "TRUE"
  EXPECT_EQ(env_.call("COUNTIF", {a, T(u"#n/a")}), N(2));  // the errors, not the text
  EXPECT_EQ(env_.call("SUMIF", {a, T(u"b"), b}), Value((1.25 + 10) + (-1e16 + 11)));  // in order
}

TEST_F(CriteriaIndexTest, ChangedCellsAreSeen) {
  struct Change {
    const char* what;
    int32_t row, column;
    Value value;
  };
  const Change changes[] = {
      {"a text replaced by a number", 6, 0, N(2)},
      {"a number replaced by a text", 0, 0, T(u"apple")},
      {"a blank filled", 9, 0, B(false)},
      {"a cell emptied", 10, 0, Nil{}},
      {"a cell below the range added", 80, 0, N(1)},
      {"the last cell replaced", 47, 0, T(u"zzz")},
      {"a value of the sum range", 5, 1, N(1e20)},
  };
  for (const Change& c : changes) {
    ExpectSameAsScan("before");
    env_.wb.setValue(env_.s1, c.row, c.column, c.value);
    ExpectSameAsScan(c.what);
  }
  // A formula's result in the range is a change, and so is a new calculation.
  env_.wb.setFormula(env_.s1, 3, 0, u"=X()");
  ExpectSameAsScan("a formula not computed yet");
  env_.wb.setResult(*env_.wb.formulaIdAt(env_.s1, 3, 0), T(u"B"));
  ExpectSameAsScan("its result");
  EXPECT_EQ(env_.call("COUNTIF", {env_.ref("A1:A48"), T(u"b")}), N(2));  // B and the result
  env_.wb.clearResults();
  ExpectSameAsScan("the results cleared");
}

TEST_F(CriteriaIndexTest, TextsReadAsDatesInTheWorkbooksDateSystem) {
  const Value a = env_.ref("A1:A48");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(env_.call("COUNTIF", {a, N(45292)}), N(2));
  env_.use1904 = scan_.use1904 = true;  // "2024-01-01" is another serial now
  ExpectSameAsScan("1904");
  EXPECT_EQ(env_.call("COUNTIF", {a, N(45292)}), N(1));
}

TEST(CriteriaIndex, ThreadsAskWhileResultsBesideTheTableAreSet) {
  TestEnv owner;
  Workbook& wb = owner.wb;
  for (int32_t r = 0; r < 100; ++r) {
    const Text key = Text(u"k") + static_cast<char16_t>(u'0' + r % 10);
    wb.setValue(owner.s1, r, 0, r % 2 == 0 ? Value(key) : Value(1.0 * r));
    wb.setValue(owner.s1, r, 1, Value(1.0 * r));
  }
  // Formula cells in the table's own column, below it: their results are set meanwhile.
  for (int32_t r = 200; r < 300; ++r) wb.setFormula(owner.s1, r, 0, u"=X()");
  const Value a = owner.ref("A1:A100"), b = owner.ref("B1:B100");
  ViewEnv scan(wb, true);
  const Value criteria[] = {T(u"k3"), T(u">50"), T(u"K*"), N(7), T(u"<>k1")};
  std::vector<Value> counts, sums;
  for (const Value& c : criteria) {
    counts.push_back(scan.call("COUNTIF", {a, c}));
    sums.push_back(scan.call("SUMIF", {a, c, b}));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      ViewEnv env(wb, false);
      for (int i = 0; i < 300; ++i) {
        const std::size_t k = static_cast<std::size_t>(i) % std::size(criteria);
        if (env.call("COUNTIF", {a, criteria[k]}) != counts[k]) ++wrong;
        if (env.call("SUMIF", {a, criteria[k], b}) != sums[k]) ++wrong;
      }
    });
  }
  threads.emplace_back([&] {
    for (int32_t r = 200; r < 300; ++r)
      wb.setResult(*wb.formulaIdAt(owner.s1, r, 0), Value(1.0 * r));
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(wb.criteriaCache()->builds(), 1u);
}

}  // namespace
}  // namespace xllhost::fn::testing
