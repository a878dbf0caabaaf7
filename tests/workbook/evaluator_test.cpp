#include "evaluator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "formula.h"
#include "output.h"
#include "utf.h"
#include "workbook_file.h"

namespace xllhost {
namespace {

// Worksheet functions for the tests, looked up by upper-case name.
class FakeFunctions : public FunctionCaller {
 public:
  using Fn =
      std::function<Value(const std::vector<Value>&, const CellSource&, IDSHEET, std::string*)>;

  FakeFunctions() {
    // SUM: numbers of numbers, arrays and referenced cells; the first error wins.
    add("SUM", [](const std::vector<Value>& args, const CellSource& cells, IDSHEET, std::string*) {
      double sum = 0;
      std::optional<Value> error;
      auto take = [&](const Value& v) {
        if (v.is<double>()) sum += v.as<double>();
        if (v.is<ErrorValue>() && !error) error = v;
      };
      for (const Value& a : args) {
        if (a.is<Reference>()) {
          for (const Area& area : a.as<Reference>().areas) {
            cells.forEachCell(a.as<Reference>().sheet, area,
                              [&](int32_t, int32_t, const Value& v) { take(v); });
          }
        } else if (a.is<Array>()) {
          for (const Value& v : a.as<Array>().cells) take(v);
        } else {
          take(a);
        }
      }
      return error ? *error : Value(sum);
    });
    add("ECHO", [](const std::vector<Value>& args, const CellSource&, IDSHEET, std::string*) {
      return args.empty() ? Value(Nil{}) : args[0];
    });
    // KINDS: the kinds of its arguments, as text, for checking what the evaluator passes.
    add("KINDS",
        [this](const std::vector<Value>& args, const CellSource&, IDSHEET sheet, std::string*) {
          std::string out = "on " + std::to_string(sheet - firstSheet) + ":";
          for (const Value& a : args) {
            out += std::string(" ") + typeName(a);
            if (a.is<Reference>()) {
              out += "@" + std::to_string(a.as<Reference>().sheet - firstSheet);
              for (const Area& area : a.as<Reference>().areas) out += "," + areaName(area);
            } else if (!a.is<Missing>() && !a.is<Nil>()) {
              out += "=" + formatValue(a);
            }
          }
          return Value(utf8ToUtf16(out));
        });
    add("NOTED", [](const std::vector<Value>&, const CellSource&, IDSHEET, std::string*) {
      return Value(Nil{});  // reached through callWithNotes only
    });
    add("FAIL", [](const std::vector<Value>&, const CellSource&, IDSHEET, std::string* m) {
      *m = "the add-in gave an invalid record";
      return Value(ErrorValue{xlerrValue});
    });
    add("THROW", [](const std::vector<Value>&, const CellSource&, IDSHEET, std::string*) -> Value {
      throw std::runtime_error("out of memory");
    });
    add("INF", [](const std::vector<Value>&, const CellSource&, IDSHEET, std::string*) {
      return Value(HUGE_VAL);
    });
    add("ARR", [](const std::vector<Value>&, const CellSource&, IDSHEET, std::string*) {
      return Value(Array{2, 1, {Value(7.0), Value(8.0)}});
    });
    // CELLAT(text): a reference to that cell of the calling sheet, given by no argument.
    add("CELLAT",
        [](const std::vector<Value>& args, const CellSource&, IDSHEET sheet, std::string*) {
          ParseResult r = parseFormula(args.at(0).as<Text>());
          return Value(Reference{sheet, std::get<RefExpr>(r.expr->node).areas});
        });
  }

  void add(const std::string& name, Fn fn) { fns_[name] = std::move(fn); }

  bool knows(const std::string& name) const override { return fns_.count(upper(name)) > 0; }
  bool threadSafe(const std::string& name) const override { return safe.count(upper(name)) > 0; }
  Value call(const std::string& name, const std::vector<Value>& args, const CellSource& cells,
             IDSHEET callingSheet, std::string* message) override {
    ++calls;
    return fns_.at(upper(name))(args, cells, callingSheet, message);
  }
  // NOTED() explains its value with a message of each kind but "error".
  Value callWithNotes(const std::string& name, const std::vector<Value>& args,
                      const CellSource& cells, IDSHEET callingSheet,
                      std::vector<Note>* notes) override {
    if (upper(name) != "NOTED")
      return FunctionCaller::callWithNotes(name, args, cells, callingSheet, notes);
    notes->push_back({MessageKind::Info, "explained"});
    notes->push_back({MessageKind::Warning, "perhaps stale"});
    return Value(1.0);
  }

  IDSHEET firstSheet = 0;
  std::atomic<int> calls{0};
  std::set<std::string> safe;  // the names threadSafe() admits

 private:
  static std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  std::map<std::string, Fn> fns_;
};

class Evaluation : public ::testing::Test {
 protected:
  Evaluation() {
    s1 = wb.addSheet("Sheet1");
    s2 = wb.addSheet("My sheet");
    fns.firstSheet = s1;
  }
  void set(IDSHEET sheet, const char* a1, const std::string& input) {
    Area a = std::get<RefExpr>(parseFormula(utf8ToUtf16(a1)).expr->node).areas[0];
    wb.setInput(sheet, a.rwFirst, a.colFirst, std::string_view(input));
  }
  Value at(IDSHEET sheet, const char* a1) {
    Area a = std::get<RefExpr>(parseFormula(utf8ToUtf16(a1)).expr->node).areas[0];
    return wb.cell(sheet, a.rwFirst, a.colFirst);
  }
  std::string shown(IDSHEET sheet, const char* a1) { return formatValue(at(sheet, a1)); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const CellMessage& m : wb.messages()) out.push_back(wb.describe(m.cell) + ": " + m.text);
    return out;
  }
  void evaluate() { Evaluator(wb, fns).evaluateAll(); }

  Workbook wb;
  FakeFunctions fns;
  IDSHEET s1 = 0, s2 = 0;
};

TEST_F(Evaluation, ComputesInDependencyOrderAcrossSheetsAndWholeColumns) {
  set(s1, "A1", "=SUM(A2,1)");  // refers to cells computed later in reading order
  set(s1, "A2", "=SUM(B:B)");
  set(s1, "B1", "=SUM('My sheet'!A1:A3,10)");
  set(s1, "B7", "5");
  set(s1, "B1048576", "=SUM(100)");
  set(s2, "A1", "1");
  set(s2, "A2", "=SUM(Sheet1!B7)");
  set(s2, "A3", "=SUM((Sheet1!B1048576,Sheet1!B7))");
  evaluate();
  EXPECT_EQ(shown(s2, "A3"), "105");
  EXPECT_EQ(shown(s1, "B1"), "121");  // 1 + 5 + 105 + 10
  EXPECT_EQ(shown(s1, "A2"), "226");  // 121 + 5 + 100
  EXPECT_EQ(shown(s1, "A1"), "227");
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(fns.calls, 6);  // each formula once
}

// Formulas read from a file carry the values the spreadsheet saved: what the host
// cannot compute keeps that value (and says so), what depends on a computed cell is
// possibly stale, and everything else is computed over the saved value.
TEST_F(Evaluation, FileFormulasTheHostCannotComputeKeepTheirSavedValues) {
  auto saved = [&](const char* a1, const std::string& formula, Value v) {
    set(s1, a1, formula);
    Area a = std::get<RefExpr>(parseFormula(utf8ToUtf16(a1)).expr->node).areas[0];
    wb.setSavedValue(*wb.formulaIdAt(s1, a.rwFirst, a.colFirst), std::move(v));
  };
  set(s1, "A1", "2");
  saved("B1", "=SUM(A1,1)", 99.0);                // computed: the saved 99 is not used
  saved("C1", "=B1*2", 5.0);                      // an operator: computed
  saved("D1", "=NOSUCH(C1,1)", 6.0);              // no one's function: kept, over a computed cell
  saved("E1", "=OTHER(D1)+1", 7.0);               // kept, over a kept stale cell
  saved("F1", "=SUM(E1)", ErrorValue{xlerrNA});   // computed from a kept cell
  saved("G1", "=Rate", Text(u"x"));               // a defined name
  saved("H1", "=IF(1,2,3,4)", true);              // too many arguments for the host's IF
  saved("I1", "=NOSUCH(A1)", true);               // kept, over a constant only
  evaluate();
  EXPECT_EQ(shown(s1, "B1"), "3");
  EXPECT_EQ(shown(s1, "C1"), "6");
  EXPECT_EQ(shown(s1, "D1"), "6");
  EXPECT_EQ(shown(s1, "E1"), "7");
  EXPECT_EQ(shown(s1, "F1"), "7");
  EXPECT_EQ(shown(s1, "G1"), "x");
  EXPECT_EQ(shown(s1, "H1"), "TRUE");
  EXPECT_EQ(shown(s1, "I1"), "TRUE");
  const std::vector<std::string> expected = {
      "Sheet1!D1: kept the value saved in the file: the host does not compute the function "
      "NOSUCH at column 2 (neither the add-in's nor the host's)",
      "Sheet1!D1: possibly stale: it depends on Sheet1!C1, which the host computed",
      "Sheet1!E1: kept the value saved in the file: the host does not compute the function "
      "OTHER at column 2 (neither the add-in's nor the host's)",
      "Sheet1!E1: possibly stale: it depends on Sheet1!D1, which is possibly stale",
      "Sheet1!G1: kept the value saved in the file: the host does not compute the name 'Rate' "
      "at column 2 (the workbook does not define it)",
      "Sheet1!H1: kept the value saved in the file: the host does not compute the call of IF "
      "at column 2 with 4 arguments (IF takes 1 to 3 arguments)",
      "Sheet1!I1: kept the value saved in the file: the host does not compute the function "
      "NOSUCH at column 2 (neither the add-in's nor the host's)",
  };
  EXPECT_EQ(messages(), expected);
  Evaluator e(wb, fns);
  e.evaluateAll();
  auto origin = [&](int32_t column) { return e.origin(*wb.formulaIdAt(s1, 0, column)); };
  EXPECT_EQ(origin(1), Evaluator::Origin::Computed);
  EXPECT_EQ(origin(2), Evaluator::Origin::Computed);
  EXPECT_EQ(origin(3), Evaluator::Origin::Stale);
  EXPECT_EQ(origin(8), Evaluator::Origin::Kept);
  EXPECT_EQ(wb.messages()[1].kind, MessageKind::Warning);
  EXPECT_EQ(wb.messages()[0].kind, MessageKind::Info);
}

// Without a saved value (a CSV workbook, --eval) an unknown name shows #NAME?; operators
// compute.
TEST_F(Evaluation, NamesWithoutASavedValueShowNameErrors) {
  set(s1, "A1", "=1+2");
  set(s1, "A2", "=foo");
  set(s1, "A3", "=SUM(-A1,1)");
  evaluate();
  EXPECT_EQ(shown(s1, "A1"), "3");
  EXPECT_EQ(shown(s1, "A2"), "#NAME?");
  EXPECT_EQ(shown(s1, "A3"), "-2");
  const std::vector<std::string> expected = {
      "Sheet1!A2: unknown name 'foo' at column 2",
  };
  EXPECT_EQ(messages(), expected);
}

// Operators by Excel's rules: precedence, coercions, the order of kinds in comparisons,
// errors passed on from the left first, lifting over arrays and ranges; the host's own
// functions (IF, ABS, NOT) where no add-in registered the name.
TEST_F(Evaluation, OperatorsAndTheHostsFunctionsFollowExcel) {
  set(s1, "A1", "1");
  set(s1, "A2", "2");
  set(s1, "A3", "3");
  set(s1, "B1", "'7");
  const std::pair<const char*, const char*> cases[] = {
      {"=1+2*3", "7"},
      {"=2^3^2", "64"},  // left to right, as Excel
      {"=-2^2", "4"},    // the sign binds tighter than ^
      {"=10%", "0.1"},
      {"=\"3\"+1", "4"},
      {"=B1*2", "14"},   // a numeric text in a cell
      {"=\"a\"+1", "#VALUE!"},
      {"=TRUE+TRUE", "2"},
      {"=A9+1", "1"},    // an empty cell: 0
      {"=A9&\"x\"", "x"},
      {"=A9=0", "TRUE"},
      {"=A9=\"\"", "TRUE"},
      {"=1/0", "#DIV/0!"},
      {"=#N/A+1/0", "#N/A"},
      {"=\"a\"+#N/A", "#VALUE!"},  // the left operand's fault first
      {"=1&2", "12"},
      {"=1/3&\"\"", "0.333333333333333"},
      {"=\"a\"=\"A\"", "TRUE"},
      {"=1<\"a\"", "TRUE"},  // numbers < texts < booleans
      {"=\"z\"<FALSE", "TRUE"},
      {"=\"1\"=1", "FALSE"},
      {"=0^0", "#NUM!"},
      {"=0^-1", "#DIV/0!"},
      {"=(-8)^(1/3)", "-2"},
      {"=(-4)^0.5", "#NUM!"},
      {"=1=1=TRUE", "TRUE"},
      {"=+\"x\"", "x"},
      {"=--TRUE", "1"},  // two signs in turn: a number, as -(-TRUE)
      {"=+-+-TRUE", "1"},
      {"=---TRUE", "-1"},
      {"=--\"3\"", "3"},
      {"=--\"x\"", "#VALUE!"},
      {"=SUM(--(A1:A3>1))", "2"},
      // A range that ends within the sheet is read whole, its blanks and its size
      // with it: only ranges to the sheet's last row or column stop at the used range.
      {"=SUMPRODUCT(--(A1:A10=0))", "7"},
      {"=ROWS(A1:A100*1)", "100"},
      {"=INDEX(A1:A100*1,50)", "0"},
      {"=SUMPRODUCT((A1:A10>1)*1,A1:A10)", "5"},
      {"=SUM(A:A*2)", "12"},
      {"=SUM({1,2}*{3;4})", "21"},  // 2 x 2: 3 6 / 4 8
      {"=SUM(A1:A3*2)", "12"},
      {"=SUM({1,2,3}+{10,20})", "#N/A"},  // beyond the shorter array
      {"=SUM(A1:A3>1)", "0"},  // booleans: the fake SUM adds numbers only
      {"=IF(A1>0,\"pos\",\"neg\")", "pos"},
      {"=IF(A1<0,1/0,A2)", "2"},  // the branch not taken is not computed
      {"=ABS(-A2)", "2"},
      {"=NOT(\"x\")", "#VALUE!"},
      {"=IF(1,2,3,4)", "#VALUE!"},
      {"=PI()*2", "6.28318530717959"},
  };
  Evaluator ev(wb, fns);
  for (const auto& [formula, expected] : cases) {
    EXPECT_EQ(formatValue(ev.evaluateFormula(std::string_view(formula)).value), expected) << formula;
  }
  EXPECT_EQ(ev.evaluateFormula(std::string_view("=IF(1,2,3,4)")).messages,
            std::vector<std::string>{"IF at column 2: 4 arguments, but IF takes 1 to 3 arguments"});
}

// Volatile functions are reproducible (the clock and the seed from the options, the
// same numbers on any number of threads) and their cells, and the cells under them,
// are told apart from the computed ones: no saved value can be compared with them.
TEST_F(Evaluation, VolatileFunctionsAreReproducibleAndMarked) {
  set(s1, "A1", "=RAND()");
  set(s1, "A2", "=ECHO(A1)*1");  // under a volatile cell
  set(s1, "A3", "=NOW()");
  set(s1, "A4", "=ECHO(2)");
  std::vector<std::string> first;
  for (unsigned threads : {1u, 4u}) {
    fns.safe = {"ECHO"};
    EvaluatorOptions options{threads};
    options.now = 45292.5;
    options.seed = 7;
    options.seeded = true;
    Evaluator ev(wb, fns, options);
    ev.evaluateAll();
    std::vector<std::string> shownNow = {shown(s1, "A1"), shown(s1, "A2"), shown(s1, "A3")};
    if (first.empty()) first = shownNow;
    EXPECT_EQ(shownNow, first) << threads;
    EXPECT_EQ(shown(s1, "A3"), "45292.5");
    EXPECT_EQ(at(s1, "A1"), at(s1, "A2"));
    for (const char* a1 : {"A1", "A2", "A3"}) {
      EXPECT_EQ(ev.origin(*wb.formulaIdAt(s1, std::stoi(a1 + 1) - 1, 0)), Evaluator::Origin::Volatile)
          << a1;
    }
    EXPECT_EQ(ev.origin(*wb.formulaIdAt(s1, 3, 0)), Evaluator::Origin::Computed);
  }
}

TEST_F(Evaluation, ALongChainNeedsNoDeepRecursion) {
  const int n = 100000;
  for (int r = 1; r < n; ++r)
    wb.setFormula(s1, r - 1, 0, u"=SUM(A" + utf8ToUtf16(std::to_string(r + 1)) + u",1)");
  wb.setFormula(s1, n - 1, 0, u"=SUM(1)");
  evaluate();
  EXPECT_EQ(wb.cell(s1, 0, 0), Value(double(n)));
}

// Copies of one formula share a tree; each must read the cells of its own row, its
// `$` bounds fixed, on one thread and on several.
TEST_F(Evaluation, CopiedFormulasReadTheirOwnCells) {
  for (int r = 1; r <= 6; ++r) {
    const std::string row = std::to_string(r);
    set(s1, ("A" + row).c_str(), row);
    set(s1, ("B" + row).c_str(), "=SUM($A$1:A" + row + ")");
    set(s1, ("C" + row).c_str(), "=SUM($A$4:A" + row + ")");  // A1:A4 .. A4:A6
    set(s1, ("D" + row).c_str(), "=B" + row + "*2+C$1-'My sheet'!$A$1");
    set(s1, ("E" + row).c_str(), r < 6 ? "=SUM(E" + std::to_string(r + 1) + ",1)" : "=SUM(1)");
    set(s1, ("F" + row).c_str(), "=Left");  // the same text in each row, a name's cell moving
  }
  wb.defineName({u"Left", 0, u"=Sheet1!XFD1", false});  // seen from A1: the cell to the left
  set(s2, "A1", "100");
  fns.safe = {"SUM"};
  for (unsigned threads : {1u, 4u}) {
    Evaluator(wb, fns, EvaluatorOptions{threads}).evaluateAll();
    std::string got;
    for (const char* column : {"B", "C", "D", "E", "F"}) {
      for (int r = 1; r <= 6; ++r) got += shown(s1, (column + std::to_string(r)).c_str()) + " ";
      got += "| ";
    }
    EXPECT_EQ(got, "1 3 6 10 15 21 | 10 9 7 4 9 15 | -88 -84 -78 -70 -60 -48 | 6 5 4 3 2 1 | "
              "6 5 4 3 2 1 | ")
        << threads << " threads";
    EXPECT_TRUE(messages().empty());
  }
}

TEST_F(Evaluation, ArgumentsArriveAsTheHostPassesThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"=KINDS(1,\"t\",TRUE,#N/A)", "on 0: number=1 text=t boolean=TRUE error=#N/A"},
      {"=KINDS(,)", "on 0: missing missing"},
      {"=KINDS()", "on 0:"},
      {"=KINDS(A1,$B$2:C3,D:D,2:2)",
       "on 0: reference@0,A1 reference@0,B2:C3 reference@0,D:D reference@0,2:2"},
      {"=KINDS('My sheet'!A1,(A1,C3))", "on 0: reference@1,A1 reference@0,A1,C3"},
      {"=KINDS({1,\"a\";TRUE,#N/A})", "on 0: array={1,\"a\";TRUE,#N/A}"},
      {"=KINDS(ECHO(A1:B2),ECHO(5),ECHO())", "on 0: reference@0,A1:B2 number=5 blank"},
      {"=KINDS(nosuch(1),2)", "on 0: error=#NAME? number=2"},
      {"=KINDS(Nowhere!A1)", "on 0: error=#REF!"},
  };
  int row = 10;
  for (const auto& [formula, expected] : cases) {
    wb.setInput(s1, row++, 0, std::string_view(formula));
  }
  wb.setInput(s2, 4, 1, std::string_view("=KINDS(A1)"));
  evaluate();
  row = 10;
  for (const auto& [formula, expected] : cases) {
    EXPECT_EQ(formatValue(wb.cell(s1, row++, 0)), expected) << formula;
  }
  EXPECT_EQ(shown(s2, "B5"), "on 1: reference@1,A1");  // the calling sheet is the formula's
}

TEST_F(Evaluation, WhatACellShowsOfAResult) {
  set(s1, "A1", "4");
  set(s1, "B1", "x");
  const std::pair<const char*, const char*> cases[] = {
      {"=ECHO(A1)", "4"},             // one-cell reference: the cell's value
      {"=ECHO((B1,A1))", "#VALUE!"},  // several areas: no cell shows them
      {"=ECHO(Z99)", "0"},            // an empty cell shows 0
      {"=A1", "4"},                   // a lone reference is a result too
      {"=ECHO()", "0"},               // empty result
      {"=ECHO(,)", "0"},              // missing result
      {"=INF()", "#NUM!"},
      {"=\"text\"", "text"},
      {"=#DIV/0!", "#DIV/0!"},
      {"=CELLAT(\"A1\")", "4"},
      {"={9}", "9"},  // an array of one element is that element
  };
  int row = 10;
  for (const auto& [formula, expected] : cases)
    wb.setInput(s1, row++, 0, std::string_view(formula));
  evaluate();
  row = 10;
  for (const auto& [formula, expected] : cases) {
    EXPECT_EQ(formatValue(wb.cell(s1, row++, 0)), expected) << formula;
  }
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Sheet1!A12: the result is a reference of 2 areas, which no cell can show",
                        }));
  for (const CellMessage& m : wb.messages()) EXPECT_EQ(m.kind, MessageKind::Info);
}

// An array result (a block of cells, an array constant, an add-in's array, an operator
// over them) spills right and down; A1# is the spill; a cell in the way, or an earlier
// formula's spill, makes it #SPILL! with the cell named; cells that read spilled values
// see them on every number of threads.
TEST_F(Evaluation, ArraysSpillIntoTheCellsBeside) {
  set(s1, "A1", "4");
  set(s1, "B1", "x");
  set(s1, "D1", "=ECHO(A1:B2)");  // D1:E2
  set(s1, "D5", "={5,6;7,8}");    // D5:E6
  set(s1, "G1", "=ECHO(ARR())");  // G1:G2, the add-in's array
  set(s1, "G4", "=SUM(D5#)");
  set(s1, "G5", "=D5#*2");  // G5:H6
  set(s1, "G8", "=E6+1");   // a spilled cell, read after the formula that spills there
  set(s1, "I1", "={1,2}");
  set(s1, "J1", "y");
  set(s1, "L1", "={1;2;3}");  // L1:L3 first
  set(s1, "K2", "={1,2}");    // K2:L2 would overlap it
  for (unsigned threads : {1u, 4u}) {
    fns.safe = {"ECHO", "ARR", "SUM"};
    Evaluator(wb, fns, EvaluatorOptions{threads}).evaluateAll();
    const std::pair<const char*, const char*> shownAt[] = {
        {"D1", "4"}, {"E1", "x"}, {"D2", "0"}, {"E2", "0"},  // empty cells spill as 0
        {"D5", "5"}, {"E6", "8"}, {"G1", "7"}, {"G2", "8"}, {"G4", "26"}, {"G5", "10"},
        {"H6", "16"}, {"G8", "9"}, {"I1", "#SPILL!"}, {"L2", "2"}, {"K2", "#SPILL!"},
    };
    for (const auto& [cell, expected] : shownAt) EXPECT_EQ(shown(s1, cell), expected) << cell << " on " << threads;
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  "Sheet1!I1: the array of 1 row and 2 columns would spill into Sheet1!I1:J1, but "
                  "Sheet1!J1 is not empty",
                  "Sheet1!K2: the array of 1 row and 2 columns would spill into Sheet1!K2:L2, but "
                  "Sheet1!L1 spills there first",
              }));
  }
  // A constant typed into a spilled cell takes it: the formula's next result is #SPILL!.
  set(s1, "E5", "1");
  evaluate();
  EXPECT_EQ(shown(s1, "D5"), "#SPILL!");
  EXPECT_EQ(shown(s1, "E5"), "1");
  EXPECT_EQ(shown(s1, "G4"), "#REF!");  // D5# of a formula that spills nothing: D5 alone
}

// Spills sized by other spills: a chain longer than any fixed number of rounds, through
// A1# and through plain ranges over spilled cells, and a spill blocked by another one
// until that one shrinks, settle to the values of their last layout, the same on one
// thread and four. Spills that move one another without end show #SPILL! with an error
// rather than a value of some round.
TEST_F(Evaluation, SpillsSizedBySpillsSettle) {
  set(s1, "A1", "2");
  const std::string columns = "BCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (std::size_t k = 0; k < 24; k += 2) {  // B1 = SEQUENCE(A1), C1 = ROWS(B1#)+1, ... Y1
    const std::string before(1, k == 0 ? 'A' : columns[k - 1]);
    set(s1, (std::string(1, columns[k]) + "1").c_str(), "=SEQUENCE(" + before + "1)");
    set(s1, (std::string(1, columns[k + 1]) + "1").c_str(), "=ROWS(" + std::string(1, columns[k]) + "1#)+1");
  }
  // Through plain ranges, written before the spills they read.
  set(s2, "A1", "=SEQUENCE(SUM(B1:B20))");
  set(s2, "B1", "=SEQUENCE(C1)");
  set(s2, "C1", "=ROWS(D1:D20)-COUNTBLANK(D1:D20)");
  set(s2, "D1", "=SEQUENCE(4)");
  // E2 would spill into F2, which F1's spill (an earlier formula's) takes while H1 is a
  // number; then H1 changes, F1 shrinks to one cell and E2 spills.
  set(s2, "F1", "=SEQUENCE(IF(ISNUMBER(H1),3,1))");
  set(s2, "H1", "=1");
  set(s2, "E2", "={1,2}");
  // Moving one another: A's spill fills what C counts, C's what A counts.
  const IDSHEET s3 = wb.addSheet("Third");
  set(s3, "A1", "=SEQUENCE(1+COUNT(C2:C3))");
  set(s3, "C1", "=SEQUENCE(3-COUNT(A2:A3))");
  set(s3, "E1", "=ROWS(A1#)");     // computed again once they are #SPILL!: no value of a round
  std::vector<std::string> third;  // its messages, the same on every number of threads
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    Evaluator(wb, fns, EvaluatorOptions{threads}).evaluateAll();
    EXPECT_EQ(shown(s1, "Y1"), "14");  // 2, 3, ... one more per link
    EXPECT_EQ(shown(s1, "X13"), "13");
    EXPECT_EQ(shown(s2, "C1"), "4");
    EXPECT_EQ(shown(s2, "B4"), "4");
    EXPECT_EQ(shown(s2, "A10"), "10");  // SUM(1..4) rows
    EXPECT_EQ(shown(s2, "A11"), "");
    EXPECT_EQ(shown(s2, "F3"), "3");
    EXPECT_EQ(shown(s2, "E2"), "#SPILL!");
    std::vector<std::string> errors, unsettled;
    for (const CellMessage& m : wb.messages()) {
      if (m.kind != MessageKind::Error) continue;
      if (m.cell.sheet != s3) errors.push_back(wb.describe(m.cell) + ": " + m.text);
      if (m.text.starts_with("its spill did not settle after")) unsettled.push_back(wb.describe(m.cell));
    }
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_EQ(unsettled, (std::vector<std::string>{"Third!A1", "Third!C1"}));
    EXPECT_EQ(shown(s3, "A1"), "#SPILL!");
    EXPECT_EQ(shown(s3, "C1"), "#SPILL!");
    EXPECT_EQ(shown(s3, "E1"), "#REF!");
    std::vector<std::string> here;
    for (const CellMessage& m : wb.messages())
      if (m.cell.sheet == s3) here.push_back(wb.describe(m.cell) + ": " + m.text);
    if (threads == 1) third = here;
    EXPECT_EQ(here, third);
  }
  // Unblocked: with F1 one cell, E2 spills E2:F2.
  set(s2, "H1", "x");
  evaluate();
  EXPECT_EQ(shown(s2, "F1"), "1");
  EXPECT_EQ(shown(s2, "F2"), "2");
}

// A spill's shape is its ranges' whole size, never the part of the sheet in use (when it
// was, a spill that widened the used range widened itself round after round, never
// settled, and on two threads a round later than on one it covered the columns it read:
// a cycle of one thread's layout but not the other's). A range past the sheet's edge is
// #SPILL! at once, saying so; a range over another formula's spill reads it after it,
// with no cycle; the values and messages are the same on any number of threads.
TEST_F(Evaluation, ASpillHasItsRangesWholeShape) {
  // The book the evaluation fuzzer found: B5 spills A1:PE1 (421 columns, over E:SU),
  // B8 reads E:SU, 1,048,576 rows from row 8.
  set(s1, "A1", "x");
  for (const char* cell : {"B1", "B2", "B3", "B4"}) set(s1, cell, "=1");
  set(s1, "B5", "=OFFSET(A1,0,0,1,421)");
  set(s1, "B8", "=SU:E");
  set(s2, "A1", "1");
  set(s2, "A2", "2");
  set(s2, "A3", "3");
  set(s2, "B1", "=E1:E10*2");       // 10 rows, though the sheet uses 3
  set(s2, "A20", "=30:30");         // the whole row fits from column A
  set(s2, "B21", "=30:30+1");       // from column B it does not
  set(s2, "C1", "=COLUMNS(A20#)");  // readers of spills
  set(s2, "D1", "=SUM(B1:B10,20:20)");
  set(s2, "H1", "=SEQUENCE(3)+H3");  // spills over a cell it reads: a cycle at once
  set(s2, "J1", "=1&K5:J9");         // so does a range the sheet does not use yet
  const struct {
    IDSHEET sheet;
    const char* cell;
    const char* shows;
  } cells[] = {
      {s1, "B5", "x"}, {s1, "C5", "1"},       {s1, "D5", "0"},        {s1, "PF5", "0"},
      {s1, "PG5", ""}, {s1, "B8", "#SPILL!"}, {s1, "B9", ""},         {s2, "B10", "0"},
      {s2, "B11", ""}, {s2, "XFD20", "0"},    {s2, "B21", "#SPILL!"}, {s2, "C1", "16384"},
      {s2, "D1", "0"}, {s2, "H1", "#REF!"},   {s2, "H2", ""},         {s2, "J1", "#REF!"},
  };
  const std::vector<std::string> notes = {
      "Sheet1!B8: the array of 1048576 rows and 511 columns does not fit in the sheet from "
      "Sheet1!B8: its spill range would extend beyond the edge of the worksheet",
      "'My sheet'!H1: circular reference: its spill 'My sheet'!H1:H3 would cover H3, which it "
      "reads",
      "'My sheet'!J1: circular reference: its spill 'My sheet'!J1:K5 would cover J5:K5, which it "
      "reads",
      "'My sheet'!B21: the array of 1 row and 16384 columns does not fit in the sheet from "
      "'My sheet'!B21: its spill range would extend beyond the edge of the worksheet",
  };
  fns.safe = {"SUM"};
  for (unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    Evaluator(wb, fns, EvaluatorOptions{threads}).evaluateAll();
    for (const auto& c : cells) EXPECT_EQ(shown(c.sheet, c.cell), c.shows) << c.cell;
    EXPECT_EQ(messages(), notes);
  }
}

// A calculation may cap its spills (EvaluatorOptions::maxSpillCells): a larger one is
// #SPILL!, saying so, whether an array, a range or an array shaped by a range read only
// as far as the sheet is used; one of the cap's size spills. A range cut to the used
// range says so on one thread as on several (one thread once said nothing).
TEST_F(Evaluation, ASpillOverTheCalculationsCapSaysSo) {
  set(s1, "A1", "1");
  set(s1, "B1", "=SEQUENCE(3,3)");
  set(s1, "B5", "=SEQUENCE(2,4)");
  set(s1, "B8", "=Z1:Z9");
  set(s1, "B20", "=Z1:Z100*2");   // a range within the sheet: read whole
  set(s1, "D20", "=SUM(Z:Z*2)");  // a range cut to the used range, as one value
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    EvaluatorOptions options{threads};
    options.maxSpillCells = 8;
    Evaluator(wb, fns, options).evaluateAll();
    EXPECT_EQ(shown(s1, "B1"), "#SPILL!");
    EXPECT_EQ(shown(s1, "E6"), "8");
    EXPECT_EQ(shown(s1, "B8"), "#SPILL!");
    EXPECT_EQ(shown(s1, "B20"), "#SPILL!");
    EXPECT_EQ(shown(s1, "D20"), "0");
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  "Sheet1!B1: the array of 3 rows and 3 columns is larger than this calculation "
                  "spills (at most 8 cells)",
                  "Sheet1!B8: the array of 9 rows and 1 column is larger than this calculation "
                  "spills (at most 8 cells)",
                  "Sheet1!B20: the array of 100 rows and 1 column is larger than this calculation "
                  "spills (at most 8 cells)",
                  "Sheet1!D20: read Z:Z as Z1:Z20, as far as the sheet is used: a sum or a lookup "
                  "of it is the same, a count of its blank cells or of its size is not",
              }));
  }
}

TEST_F(Evaluation, ReferencesNoArgumentCoversAreComputedOnDemand) {
  set(s1, "A1", "=SUM(CELLAT(\"C5\"),1)");  // C5 is no dependency the parser could see
  set(s1, "B1", "=CELLAT(\"C6\")");
  set(s1, "C5", "=SUM(C6,1)");
  set(s1, "C6", "=SUM(40)");
  evaluate();
  EXPECT_EQ(shown(s1, "A1"), "42");
  EXPECT_EQ(shown(s1, "B1"), "40");
}

TEST_F(Evaluation, DemandsThroughResultsNestOnlySoDeep) {
  // A(k) reads A(k+1) through a reference only a result names: each is a nested demand.
  const int n = kMaxNestedDemands + 20;
  for (int k = 1; k < n; ++k) {
    wb.setInput(s1, k - 1, 0,
                std::string_view("=SUM(CELLAT(\"A" + std::to_string(k + 1) + "\"),1)"));
  }
  wb.setInput(s1, n - 1, 0, std::string_view("=SUM(1)"));
  evaluate();
  ASSERT_EQ(wb.messages().size(), 1u);
  EXPECT_EQ(wb.messages()[0].text, "references through function results nest more than 256 deep");
  const int stopped = wb.messages()[0].cell.row;  // the cell where the nesting gave up
  EXPECT_EQ(wb.cell(s1, 0, 0), Value(ErrorValue{kCycleError}));
  EXPECT_EQ(wb.cell(s1, stopped, 0), Value(ErrorValue{kCycleError}));
  EXPECT_EQ(wb.cell(s1, stopped + 1, 0), Value(double(n - stopped - 1)));  // below it all is well
}

TEST_F(Evaluation, CyclesGiveTheCycleErrorInEveryCellAndNameTheCells) {
  set(s1, "A1", "=SUM(B1)");
  set(s1, "B1", "=SUM(C1:C2)");
  set(s1, "C2", "=SUM(A1)");
  set(s1, "D1", "=SUM(A1,1)");       // depends on the cycle, is not part of it
  set(s1, "E1", "=SUM(E:E)");        // refers to itself
  set(s1, "F1", "=CELLAT(\"F1\")");  // refers to itself through a result
  set(s2, "A1", "=SUM(Sheet1!A1)");
  evaluate();
  for (const char* cell : {"A1", "B1", "C2", "E1", "F1"})
    EXPECT_EQ(at(s1, cell), Value(ErrorValue{kCycleError})) << cell;
  EXPECT_EQ(at(s1, "D1"), Value(ErrorValue{kCycleError}));  // SUM passes the error on
  EXPECT_EQ(at(s2, "A1"), Value(ErrorValue{kCycleError}));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "Sheet1!A1: circular reference: Sheet1!A1 -> Sheet1!B1 -> Sheet1!C2 -> Sheet1!A1",
                "Sheet1!B1: circular reference: Sheet1!B1 -> Sheet1!C2 -> Sheet1!A1 -> Sheet1!B1",
                "Sheet1!E1: circular reference: Sheet1!E1 -> Sheet1!E1",
                "Sheet1!F1: circular reference: Sheet1!F1 -> Sheet1!F1",
                "Sheet1!C2: circular reference: Sheet1!C2 -> Sheet1!A1 -> Sheet1!B1 -> Sheet1!C2",
            }));
}

TEST_F(Evaluation, ALongCycleIsShortenedInItsMessages) {
  for (int r = 0; r < 20; ++r) {
    wb.setInput(s1, r, 0, std::string_view("=SUM(A" + std::to_string((r + 1) % 20 + 1) + ")"));
  }
  evaluate();
  ASSERT_EQ(wb.messages().size(), 20u);
  EXPECT_EQ(wb.messages()[0].text,
            "circular reference: Sheet1!A1 -> Sheet1!A2 -> Sheet1!A3 -> Sheet1!A4 -> Sheet1!A5 -> "
            "Sheet1!A6 -> ... (13 more) -> Sheet1!A20 -> Sheet1!A1");
  for (int r = 0; r < 20; ++r) EXPECT_EQ(wb.cell(s1, r, 0), Value(ErrorValue{kCycleError}));
}

TEST_F(Evaluation, SyntaxErrorsUnknownNamesAndFaultsGiveMessages) {
  set(s1, "A1", "=SUM(1,");
  set(s1, "A2", "=SUM(1,nosuch(2))");
  set(s1, "A3", "=Nosuch()");
  set(s1, "A4", "=FAIL()");
  set(s1, "A5", "=SUM(Gone!A1)");
  set(s1, "A6", "=THROW()");
  set(s1, "A7", "=SUM(A1,1)");  // the error flows on; no message of its own
  evaluate();
  EXPECT_EQ(shown(s1, "A1"), "#NAME?");
  EXPECT_EQ(shown(s1, "A2"), "#NAME?");
  EXPECT_EQ(shown(s1, "A3"), "#NAME?");
  EXPECT_EQ(shown(s1, "A4"), "#VALUE!");
  EXPECT_EQ(shown(s1, "A5"), "#REF!");
  EXPECT_EQ(shown(s1, "A6"), "#VALUE!");
  EXPECT_EQ(shown(s1, "A7"), "#NAME?");
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Sheet1!A1: syntax error at column 8: expected an expression",
                            "Sheet1!A2: unknown function 'nosuch' at column 8",
                            "Sheet1!A3: unknown function 'Nosuch' at column 2",
                            "Sheet1!A4: FAIL at column 2: the add-in gave an invalid record",
                            "Sheet1!A5: unknown sheet 'Gone' at column 6",
                            "Sheet1!A6: THROW at column 2: the host failed: out of memory",
                        }));
  for (const CellMessage& m : wb.messages()) EXPECT_EQ(m.kind, MessageKind::Error) << m.text;
}

TEST_F(Evaluation, MessagesKeepTheKindTheFunctionsGiveThem) {
  set(s1, "A1", "=SUM(NOTED(),nosuch())");
  evaluate();
  ASSERT_EQ(wb.messages().size(), 3u);
  const std::vector<std::pair<MessageKind, std::string>> want = {
      {MessageKind::Info, "NOTED at column 6: explained"},
      {MessageKind::Warning, "NOTED at column 6: perhaps stale"},
      {MessageKind::Error, "unknown function 'nosuch' at column 14"}};
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(wb.messages()[k].kind, want[k].first);
    EXPECT_EQ(wb.messages()[k].text, want[k].second);
  }
  FormulaResult r = Evaluator(wb, fns).evaluateFormula(std::string_view("=NOTED()"));
  EXPECT_EQ(r.kinds, (std::vector<MessageKind>{MessageKind::Info, MessageKind::Warning}));
  EXPECT_EQ(r.messages, (std::vector<std::string>{"NOTED at column 2: explained",
                                                  "NOTED at column 2: perhaps stale"}));
}

TEST_F(Evaluation, FormulasGivenOnTheirOwnUseTheActiveSheet) {
  set(s1, "A1", "=SUM(2,3)");
  set(s2, "A1", "100");
  wb.setActiveSheet(s2);
  Evaluator ev(wb, fns);
  // Before evaluateAll the cells it needs are computed on demand.
  FormulaResult r = ev.evaluateFormula(std::string_view("SUM(A1, Sheet1!A1)"));
  EXPECT_EQ(r.value, Value(105.0));
  EXPECT_TRUE(r.messages.empty());
  ev.evaluateAll();
  EXPECT_EQ(ev.evaluateFormula(std::string_view("=KINDS(A1)")).value,
            Value(Text(u"on 1: reference@1,A1")));
  EXPECT_EQ(ev.evaluateFormula(std::string_view("=Sheet1!A1")).value, Value(5.0));
  FormulaResult bad = ev.evaluateFormula(std::string_view("=SUM(("));
  EXPECT_EQ(bad.value, Value(ErrorValue{xlerrName}));
  EXPECT_EQ(bad.messages,
            std::vector<std::string>{"syntax error at column 7: expected an expression"});
  EXPECT_EQ(bad.kinds, std::vector<MessageKind>{MessageKind::Error});
  FormulaResult unknown = ev.evaluateFormula(std::string_view("=huh(1)"));
  EXPECT_EQ(unknown.value, Value(ErrorValue{xlerrName}));
  EXPECT_EQ(unknown.messages, std::vector<std::string>{"unknown function 'huh' at column 2"});
}

TEST_F(Evaluation, ReevaluationStartsAfresh) {
  set(s1, "A1", "=SUM(B1)");
  set(s1, "B1", "1");
  Evaluator ev(wb, fns);
  ev.evaluateAll();
  EXPECT_EQ(shown(s1, "A1"), "1");
  set(s1, "B1", "=SUM(A1)");
  ev.evaluateAll();
  EXPECT_EQ(at(s1, "A1"), Value(ErrorValue{kCycleError}));
  EXPECT_EQ(wb.messages().size(), 2u);
  set(s1, "B1", "2");
  ev.evaluateAll();
  EXPECT_EQ(shown(s1, "A1"), "2");
  EXPECT_TRUE(wb.messages().empty());
}


// ---- several threads ----

// Every cell's value and every message, for comparing runs.
std::string Everything(const Workbook& wb) {
  std::string out;
  for (IDSHEET sheet : wb.sheets()) {
    wb.forEachCell(sheet, Area{0, kMaxRows - 1, 0, kMaxColumns - 1},
                   [&](int32_t r, int32_t c, const Value& v) {
                     out += wb.describe({sheet, r, c}) + "=" + formatValue(v) + "\n";
                   });
  }
  for (const CellMessage& m : wb.messages()) out += wb.describe(m.cell) + ": " + m.text + "\n";
  return out;
}

class Threads : public Evaluation {
 protected:
  Threads() {
    // PEEK(text): the cell named, which no argument covers, read as a callback would:
    // not computed yet, it notes that and gives #N/A (the formula is computed again).
    fns.add("PEEK", [](const std::vector<Value>& args, const CellSource& cells, IDSHEET sheet,
                       std::string*) {
      Area a = std::get<RefExpr>(parseFormula(args.at(0).as<Text>()).expr->node).areas[0];
      if (!cells.calculated(sheet, a)) {
        NoteUncalculated(Reference{sheet, {a}});
        return Value(ErrorValue{xlerrNA});
      }
      return cells.cell(sheet, a.rwFirst, a.colFirst);
    });
    // WHERE(x...): x's sum, noting the thread that computed it.
    auto where = [this](const std::vector<Value>& args, const CellSource& cells, IDSHEET sheet,
                        std::string* m) {
      std::unique_lock<std::mutex> guard(seenLock);
      seen.insert(std::this_thread::get_id());
      seenChanged.notify_all();
      if (meet && args.size() == 1 && args[0].is<double>()) {  // the first row meets a second thread
        seenChanged.wait_for(guard, std::chrono::seconds(5), [&] { return seen.size() > 1; });
      }
      guard.unlock();
      return fns_sum(args, cells, sheet, m);
    };
    fns.add("WHERE", where);
    fns.add("MAINWHERE", [this](const std::vector<Value>& args, const CellSource& cells,
                                IDSHEET sheet, std::string* m) {
      if (std::this_thread::get_id() != mainThread) offMain = true;
      return fns_sum(args, cells, sheet, m);
    });
    fns.safe = {"SUM", "PEEK", "WHERE", "CELLAT", "FAIL", "ECHO"};
  }
  Value fns_sum(const std::vector<Value>& args, const CellSource& cells, IDSHEET sheet,
                std::string* m) {
    return fns.call("SUM", args, cells, sheet, m);
  }
  std::string run(unsigned threads) {
    Evaluator(wb, fns, EvaluatorOptions{threads}).evaluateAll();
    return Everything(wb);
  }

  std::mutex seenLock;
  std::condition_variable seenChanged;
  std::set<std::thread::id> seen;
  bool meet = false;
  std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> offMain{false};
};

TEST_F(Threads, GiveTheResultsAndMessagesOfOneThread) {
  // Chains down columns A..H, each cell of row r summing the row above in its own
  // column and the next, so that columns wait for each other; a total over all.
  for (int r = 0; r < 300; ++r) {
    for (int c = 0; c < 8; ++c) {
      std::string f = r == 0 ? "=WHERE(" + std::to_string(c + 1) + ")"
                             : "=WHERE(" + cellName(r - 1, c) + ":" + cellName(r - 1, (c + 1) % 8) +
                                   ",1)";
      if (c == 3 && r % 50 == 7) f = "=MAINWHERE(" + cellName(r - 1, c) + ",2)";
      wb.setInput(s1, r, c, std::string_view(f));
    }
  }
  set(s1, "J1", "=SUM(A:H)");
  set(s1, "J2", "=PEEK(\"J3\")");  // a cell no reference covers, computed later
  set(s1, "J3", "=SUM(H300,1)");
  set(s1, "J4", "=SUM(CELLAT(\"J5\"),1)");  // a reference only a result names
  set(s1, "J5", "=ECHO(J3)");
  set(s1, "K1", "=SUM(K2)");  // a cycle, and cells that wait for it
  set(s1, "K2", "=SUM(K1,J1)");
  set(s1, "K3", "=SUM(K1)");
  set(s1, "K4", "=SUM(1,");
  set(s1, "K5", "=Nosuch(J1)");
  set(s1, "K6", "=FAIL()");
  set(s1, "K7", "=PEEK(\"K7\")");  // asks for itself
  set(s2, "A1", "=WHERE(Sheet1!A300:H300)");
  const std::string one = run(1);
  EXPECT_NE(one.find("Sheet1!J2=" + formatValue(at(s1, "J3"))), std::string::npos) << one;
  EXPECT_NE(one.find("Sheet1!K1: circular reference"), std::string::npos);
  EXPECT_NE(one.find("Sheet1!K7: circular reference"), std::string::npos);
  EXPECT_FALSE(offMain);
  meet = true;
  for (unsigned threads : {2u, 8u}) {
    seen.clear();
    EXPECT_EQ(run(threads), one) << threads << " threads";
    EXPECT_GT(seen.size(), 1u) << "the workers computed nothing";
    EXPECT_FALSE(offMain) << "a function that is not thread-safe ran on a worker";
  }
}

// ---- iterative calculation ----

// Cycles the workbook allows are computed round after round, in the workbook's order,
// each cell with the others' latest values; on one thread and on several alike.
TEST_F(Evaluation, CyclesIterateWhenTheWorkbookAllowsIt) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> cells;  // on Sheet1
    Workbook::Iteration iteration;
    std::vector<std::pair<const char*, const char*>> shown;
    const char* note;  // the first cycle cell's last message, from its start
  };
  const Case cases[] = {
      // Excel's own example: ten rounds from empty cells give 19 and 20, A1 first.
      {"two cells adding one",
       {{"A1", "=1+A2"}, {"A2", "=1+A1"}},
       {true, 10, 0.001},
       {{"A1", "19"}, {"A2", "20"}},
       "on a cycle, computed by iteration: still changing after 10 rounds, the most the "
       "workbook allows (by up to 2, more than 0.001)"},
      {"a fixed point reached to the maximum change",
       {{"A1", "=B1+1"}, {"B1", "=A1/2"}},
       {true, 100, 0.001},
       {{"A1", "1.9990234375"}, {"B1", "0.99951171875"}},
       "on a cycle, computed by iteration: no value changed by more than 0.001 in round 11"},
      {"interest on the average balance, and a cell after the cycle",
       {{"A5", "1000"}, {"B5", "0.05"}, {"C5", "=A5+D5"}, {"D5", "=B5*(A5+C5)/2"}, {"E5", "=C5*2"}},
       {true, 100, 0.001},
       {{"C5", "1051.28203125"}, {"D5", "51.28205078125"}, {"E5", "2102.5640625"}},
       "on a cycle, computed by iteration: no value changed by more than 0.001 in round 5"},
      {"a square root by Newton's steps on its own cell",
       {{"A3", "=IF(A3=0,1,A3-(A3*A3-2)/(2*A3))"}},
       {true, 100, 1e-12},
       {{"A3", "1.41421356237309"}},  // a step below the nearest double to the root
       "on a cycle, computed by iteration: no value changed by more than 1E-12 in round 7"},
      {"a counter counts the rounds", {{"A7", "=A7+1"}}, {true, 100, 0.001}, {{"A7", "100"}}, nullptr},
      {"one round", {{"A7", "=A7+1"}}, {true, 1, 0.001}, {{"A7", "1"}}, nullptr},
      {"off: the cycle error", {{"A7", "=A7+1"}}, {false, 100, 0.001}, {{"A7", "#REF!"}},
       "circular reference: Sheet1!A7 -> Sheet1!A7"},
  };
  for (const Case& c : cases) {
    std::string first;
    for (unsigned threads : {1u, 4u}) {
      wb = Workbook();
      s1 = wb.addSheet("Sheet1");
      fns.safe = {"SUM"};
      for (const auto& [cell, input] : c.cells) set(s1, cell, input);
      wb.setIteration(c.iteration);
      Evaluator ev(wb, fns, EvaluatorOptions{threads});
      ev.evaluateAll();
      for (const auto& [cell, value] : c.shown) EXPECT_EQ(shown(s1, cell), value) << c.what << ": " << cell;
      if (c.note != nullptr) {
        ASSERT_FALSE(wb.messages().empty()) << c.what;
        const CellMessage* last = nullptr;
        for (const CellMessage& m : wb.messages())
          if (m.cell == wb.messages().front().cell) last = &m;
        EXPECT_EQ(last->text, c.note) << c.what;
      }
      if (threads == 1) first = Everything(wb);
      else EXPECT_EQ(Everything(wb), first) << c.what << ": " << threads << " threads";
    }
  }
}

// An iteration starts from what the cells hold: a file's saved values (Excel's counter
// goes on counting from the value saved), and a converged cycle barely moves. Iterated
// cells and those computed from them cannot be compared with saved values.
TEST_F(Evaluation, AnIterationStartsFromTheSavedValues) {
  auto saved = [&](const char* a1, const std::string& formula, double v) {
    set(s1, a1, formula);
    Area a = std::get<RefExpr>(parseFormula(utf8ToUtf16(a1)).expr->node).areas[0];
    wb.setSavedValue(*wb.formulaIdAt(s1, a.rwFirst, a.colFirst), Value(v));
  };
  saved("A1", "=A1+1", 5);
  saved("B1", "=C1+1", 1.998046875);
  saved("C1", "=B1/2", 0.9990234375);
  saved("D1", "=B1*2", 4);  // after the cycle
  saved("E1", "=SUM(1)", 1);
  saved("F1", "=NOSUCH(G1)", 7);  // kept on its cycle: its saved value, not the cycle error
  saved("G1", "=F1+1", 0);
  wb.setIteration({true, 100, 0.001});
  Evaluator ev(wb, fns);
  ev.evaluateAll();
  EXPECT_EQ(shown(s1, "A1"), "105");
  EXPECT_EQ(shown(s1, "B1"), "1.9990234375");  // one round: the change is 0.0005
  EXPECT_EQ(shown(s1, "C1"), "0.99951171875");
  EXPECT_EQ(shown(s1, "D1"), "3.998046875");
  EXPECT_EQ(shown(s1, "F1"), "7");
  EXPECT_EQ(shown(s1, "G1"), "8");
  for (const CellMessage& m : wb.messages()) EXPECT_NE(m.kind, MessageKind::Error) << m.text;
  for (const char* a1 : {"A1", "B1", "C1", "D1"}) {
    Area a = std::get<RefExpr>(parseFormula(utf8ToUtf16(a1)).expr->node).areas[0];
    EXPECT_EQ(ev.origin(*wb.formulaIdAt(s1, a.rwFirst, a.colFirst)), Evaluator::Origin::Volatile) << a1;
  }
  EXPECT_EQ(ev.origin(*wb.formulaIdAt(s1, 0, 4)), Evaluator::Origin::Computed);
  // A formula given alone reads the iterated values; a cycle only a result closes
  // is still an error.
  EXPECT_EQ(formatValue(ev.evaluateFormula(std::string_view("=B1+C1")).value), "2.99853515625");
}

// ---- formulas of before dynamic arrays ----

// The same formulas as a file before dynamic arrays has them (marked) and as typed into
// Excel 365: where one value is wanted a range intersects with the formula's row or
// column, or spills.
TEST_F(Evaluation, FormulasOfBeforeDynamicArraysIntersectWhereDynamicOnesSpill) {
  struct Case {
    const char* cell;
    const char* formula;
    const char* legacy;   // what the cell shows as a formula of before dynamic arrays
    const char* dynamic;  // and as one typed into Excel 365 (its spill's first cell)
  };
  const Case cases[] = {
      {"B3", "=A1:A5*2", "6", "2"},
      {"B12", "=A1:A5*2", "#VALUE!", "2"},  // no cell of the range in row 12
      {"C2", "=-A1:A5", "-2", "-1"},
      {"D2", "=SIN(A1:A5)", "0.909297426825682", "0.841470984807897"},
      {"E4", "=A1:A5", "4", "1"},
      {"F2", "=SUM(A1:A5*2)", "4", "30"},  // SUM takes ranges, the product one value
      {"G1", "=SUMPRODUCT(A1:A5*2)", "30", "30"},  // SUMPRODUCT takes arrays
      {"H1", "=INDEX(A1:A5*10,4)", "40", "40"},
      {"I1", "=MATCH(4,INDEX(A1:A5*1,0),0)", "4", "4"},
      {"J1", "=ROW(A1:A5)", "1", "1"},  // an array result: its top-left element
      {"K1", "=SUM(A1:A5)", "15", "15"},
      {"F12", "=C10:G10+1", "41", "11"},  // a one-row range: the column's cell
      {"M1", "=@A1:A5", "1", "1"},
      {"N4", "=Amounts*2", "8", "2"},  // a name of a range, where one value is wanted
  };
  for (const bool legacy : {true, false}) {
    wb = Workbook();
    s1 = wb.addSheet("Sheet1");
    for (int r = 0; r < 5; ++r) wb.setValue(s1, r, 0, Value(double(r + 1)));
    for (int c = 2; c < 7; ++c) wb.setValue(s1, 9, c, Value(10.0 * (c - 1)));
    wb.defineName({u"Amounts", 0, u"=Sheet1!$A$1:$A$5"});
    for (const Case& c : cases) {
      set(s1, c.cell, c.formula);
      Area a = std::get<RefExpr>(parseFormula(utf8ToUtf16(c.cell)).expr->node).areas[0];
      if (legacy) wb.setLegacyFormula(*wb.formulaIdAt(s1, a.rwFirst, a.colFirst));
    }
    Evaluator(wb, fns, EvaluatorOptions{1}).evaluateAll();
    for (const Case& c : cases) {
      EXPECT_EQ(shown(s1, c.cell), legacy ? c.legacy : c.dynamic)
          << c.cell << " " << c.formula << (legacy ? " of before dynamic arrays" : " dynamic");
    }
    if (legacy) {  // they spill nothing, and each intersection is named
      EXPECT_EQ(shown(s1, "B4"), "");
      std::vector<std::string> notes;
      for (const CellMessage& m : wb.messages()) {
        if (m.cell == CellAddress{s1, 2, 1} || m.cell == CellAddress{s1, 11, 1} || m.cell == CellAddress{s1, 11, 5})
          notes.push_back(wb.describe(m.cell) + ": " + m.text);
      }
      EXPECT_EQ(notes, (std::vector<std::string>{
                           "Sheet1!B3: implicit intersection at column 2: A1:A5 gives A3, its cell in the "
                           "formula's row (a formula of before dynamic arrays; Excel 365 shows it with @)",
                           "Sheet1!B12: implicit intersection at column 2: A1:A5 has no cell in the "
                           "formula's row or column, so #VALUE! (a formula of before dynamic arrays; "
                           "Excel 365 shows it with @)",
                           "Sheet1!F12: implicit intersection at column 2: C10:G10 gives F10, its cell in "
                           "the formula's column (a formula of before dynamic arrays; Excel 365 shows it "
                           "with @)"}));
    }
  }
}

class NoAddin : public FunctionCaller {
 public:
  bool knows(const std::string&) const override { return false; }
  Value call(const std::string&, const std::vector<Value>&, const CellSource&, IDSHEET,
             std::string*) override {
    return ErrorValue{xlerrName};
  }
};

// The calculation fixtures openpyxl made (tests/files/make-calc-fixtures.py), computed
// as LibreOffice computed them (its CSV beside each), cell by cell; where the two differ
// on purpose, as Excel computes them.
TEST(CalculationFiles, ComputedAsLibreOfficeComputesThem) {
  const std::filesystem::path files = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests/files";
  struct File {
    const char* name;
    // cell -> the host's value where LibreOffice's differs (docs/host.md says why)
    std::map<std::string, std::string> differences;
  };
  const File cases[] = {
      // INDEX takes arrays: LibreOffice refuses the product there (Err:504).
      {"legacy.xlsx", {{"Legacy!D3", "40"}}},
      // Another order within a round; the counter whose rounds run out keeps its value.
      {"iteration/loops.xlsx",
       {{"Loops!B1", "0.99951171875"},
        {"Loops!C5", "1051.28203125"},
        {"Loops!D5", "51.28205078125"},
        {"Loops!A7", "100"},
        {"Loops!A8", "2102.5640625"}}},
  };
  for (const File& file : cases) {
    SCOPED_TRACE(file.name);
    Workbook wb = loadWorkbook({files / file.name});
    NoAddin none;
    Evaluator(wb, none, EvaluatorOptions{2}).evaluateAll();
    std::filesystem::path csv = files / file.name;
    csv.replace_extension(".libreoffice.csv");
    Workbook calc;
    addCsvFile(calc, csv);
    const IDSHEET s = wb.sheets().front(), theirs = calc.sheets().front();
    const Area all{0, kMaxRows - 1, 0, kMaxColumns - 1};
    std::size_t compared = 0;
    calc.forEachCell(theirs, all, [&](int32_t row, int32_t column, const Value& expected) {
      const CellAddress cell{s, row, column};
      const std::string where = wb.describe(cell);
      const Value got = wb.cell(s, row, column);
      ++compared;
      if (auto d = file.differences.find(where); d != file.differences.end()) {
        EXPECT_EQ(formatValue(got), d->second) << where << " (LibreOffice: " << formatValue(expected) << ")";
        return;
      }
      if (expected.is<double>() && got.is<double>()) {
        EXPECT_NEAR(got.as<double>(), expected.as<double>(), 1e-13 * std::fabs(expected.as<double>())) << where;
      } else {
        EXPECT_EQ(formatValue(got), formatValue(expected)) << where;
      }
    });
    EXPECT_GE(compared, 9u);
  }
}

// Enough formulas that the graph is read in parts by several threads and the cells
// go in batches: dependencies that cross the parts both ways, a chain through all of
// them, a whole column, a cycle between the first part and the last, and cells that
// are not thread-safe or not computable among them.
TEST_F(Threads, ManyFormulasGiveTheResultsAndMessagesOfOneThread) {
  constexpr int kRows = 1100;
  for (int r = 0; r < kRows; ++r) {
    const std::string row = std::to_string(r + 1);
    wb.setInput(s1, r, 0, std::string_view(r == 0 ? "=WHERE(1)" : "=SUM(A" + std::to_string(r) + ",1)"));
    wb.setInput(s1, r, 1, std::string_view("=WHERE(A" + std::to_string(kRows - r) + ",C" +
                                           std::to_string(kRows - r) + ")"));
    std::string c = "=SUM(A" + row + ",2)";
    if (r % 300 == 100) c = "=MAINWHERE(B" + row + ",A" + row + ")";
    if (r % 300 == 200) c = "=SUM(1,";
    if (r % 300 == 250) c = "=Nosuch(A" + row + ")";
    wb.setInput(s1, r, 2, std::string_view(c));
  }
  set(s1, "C10", "=SUM(C1090)");
  set(s1, "C1090", "=SUM(C10,1)");
  set(s1, "D1", "=SUM(A:A)");
  const std::string one = run(1);
  EXPECT_NE(one.find("Sheet1!D1=" + std::to_string(kRows * (kRows + 1) / 2) + "\n"), std::string::npos);
  EXPECT_NE(one.find("Sheet1!C1090: circular reference"), std::string::npos);
  for (unsigned threads : {3u, 8u}) {
    EXPECT_EQ(run(threads), one) << threads << " threads";
    EXPECT_FALSE(offMain) << "a function that is not thread-safe ran on a worker";
  }
}

TEST_F(Threads, AStopLeavesTheCellsNotStartedWithoutAValue) {
  for (int r = 0; r < 2000; ++r) {
    wb.setInput(s1, r, 0, std::string_view(r == 0 ? "=STALL()" : "=SUM(A" + std::to_string(r) + ",1)"));
    wb.setInput(s1, r, 1, std::string_view("=SUM(" + std::to_string(r) + ")"));
  }
  for (unsigned threads : {1u, 4u}) {
    Evaluator* running = nullptr;
    fns.add("STALL", [&](const std::vector<Value>&, const CellSource&, IDSHEET, std::string*) {
      running->stop("the time was up");  // while a call runs: it finishes, nothing else starts
      return Value(1.0);
    });
    fns.safe = {"SUM"};
    Evaluator ev(wb, fns, EvaluatorOptions{threads});
    running = &ev;
    ev.evaluateAll();
    EXPECT_EQ(shown(s1, "A1"), "1") << threads;
    EXPECT_EQ(at(s1, "A2"), Value(Nil{})) << threads;
    const EvaluationProgress p = ev.progress();
    EXPECT_EQ(p.total, 4000u);
    EXPECT_LT(p.done, 4000u);
    std::size_t notComputed = 0;
    for (const CellMessage& m : wb.messages()) {
      EXPECT_EQ(m.text, "not computed: the time was up") << wb.describe(m.cell);
      EXPECT_EQ(wb.cell(m.cell.sheet, m.cell.row, m.cell.column), Value(Nil{}));
      ++notComputed;
    }
    EXPECT_EQ(notComputed, p.total - p.done) << threads;
    EXPECT_EQ(ev.evaluateFormula(std::string_view("=SUM(1)")).messages,
              std::vector<std::string>{"not computed: the time was up"});
  }
}

}  // namespace
}  // namespace xllhost
