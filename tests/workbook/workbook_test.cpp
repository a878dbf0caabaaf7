#include "workbook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "formula.h"
#include "output.h"
#include "utf.h"

namespace xllhost {
namespace {

// eraseIf takes what it is asked for inside its area only, keeps each column's order
// and the grid's count, and forgets a column it empties.
TEST(SparseGridTest, EraseIfInsideAnAreaOnly) {
  SparseGrid<int> g;
  for (int32_t c = 0; c < 3; ++c) {
    for (int32_t r = 0; r < 10; ++r) g.insert(r, c, 100 * c + r);
  }
  // Rows 2-7 of columns 1-2: the odd values go, and all of column 1 below row 7 stays.
  g.eraseIf(Area{2, 7, 1, 2}, [](int32_t, int32_t, int v) { return v % 2 == 1; });
  EXPECT_EQ(g.size(), 30u - 6u);
  std::vector<int> column1;
  g.forEach(Area{0, 9, 1, 1}, [&](int32_t, int32_t, int v) { column1.push_back(v); });
  EXPECT_EQ(column1, (std::vector<int>{100, 101, 102, 104, 106, 108, 109}));
  EXPECT_EQ(g.find(3, 2), nullptr);
  ASSERT_NE(g.find(3, 0), nullptr);  // outside the area
  // A column emptied is gone from the grid's bounds.
  g.eraseIf(Area{0, 9, 2, 2}, [](int32_t, int32_t, int) { return true; });
  EXPECT_EQ(g.size(), 24u - 7u);
  ASSERT_TRUE(g.bounds().has_value());
  EXPECT_EQ(g.bounds()->colLast, 1);
}

// A reference's areas: one kept in place, more in a block of their own; copies, moves
// and growth keep every area, in order.
TEST(AreaList, KeepsItsAreasThroughCopiesMovesAndGrowth) {
  auto area = [](int32_t i) { return Area{i, i + 1, 2 * i, 2 * i + 1}; };
  for (std::size_t n : {0u, 1u, 2u, 4u, 5u, 9u}) {
    AreaList list;
    std::vector<Area> expected;
    for (std::size_t i = 0; i < n; ++i) {
      list.push_back(area(static_cast<int32_t>(i)));
      expected.push_back(area(static_cast<int32_t>(i)));
    }
    auto same = [&](const AreaList& l) {
      return std::vector<Area>(l.begin(), l.end()) == expected;
    };
    EXPECT_TRUE(same(list)) << n;
    AreaList copy = list;
    EXPECT_TRUE(same(copy) && copy == list) << n;
    AreaList moved = std::move(copy);
    EXPECT_TRUE(same(moved) && copy.empty()) << n;  // NOLINT(bugprone-use-after-move)
    copy = moved;  // assigned over an empty list, then over itself and over a longer one
    const AreaList& itself = copy;  // (clang warns of copy = copy written out)
    copy = itself;
    EXPECT_TRUE(same(copy)) << n;
    AreaList longer{area(7), area(8), area(9)};
    longer = std::move(moved);
    EXPECT_TRUE(same(longer)) << n;
    EXPECT_TRUE(same(AreaList(expected))) << n;
    longer.resize(n + 2);
    expected.resize(n + 2);
    EXPECT_TRUE(same(longer)) << n;
    longer.resize(1);
    expected.resize(1);
    EXPECT_TRUE(same(longer) && longer.front() == (n > 0 ? area(0) : Area{})) << n;
  }
  EXPECT_NE(AreaList({Area{0, 0, 0, 0}}), AreaList({Area{0, 0, 0, 1}}));
}

TEST(CellInputRule, ReadsEveryKindOfValue) {
  const struct {
    std::u16string input;
    Value value;
    bool formula;
  } cases[] = {
      {u"", Nil{}, false},
      {u"42", 42.0, false},
      {u"-2.5", -2.5, false},
      {u"+3", 3.0, false},
      {u".5", 0.5, false},
      {u"1.", 1.0, false},
      {u"1e3", 1000.0, false},
      {u"2.5E-3", 0.0025, false},
      {u"-0", 0.0, false},
      {u"1e-400", 0.0, false},            // too small: 0
      {u"1e400", Text(u"1e400"), false},  // too large: a text
      {u"1e", Text(u"1e"), false},
      {u" 12", Text(u" 12"), false},  // no trimming
      {u"1,000", Text(u"1,000"), false},
      {u"inf", Text(u"inf"), false},
      {u"nan", Text(u"nan"), false},
      {u"0x10", Text(u"0x10"), false},
      {u"TRUE", true, false},
      {u"false", false, false},
      {u"True ", Text(u"True "), false},
      {u"#N/A", ErrorValue{xlerrNA}, false},
      {u"#div/0!", ErrorValue{xlerrDiv0}, false},
      {u"#NULL!", ErrorValue{xlerrNull}, false},
      {u"#VALUE!", ErrorValue{xlerrValue}, false},
      {u"#REF!", ErrorValue{xlerrRef}, false},
      {u"#NAME?", ErrorValue{xlerrName}, false},
      {u"#NUM!", ErrorValue{xlerrNum}, false},
      {u"#N/A ", Text(u"#N/A "), false},
      {u"#HASH", Text(u"#HASH"), false},
      {u"'123", Text(u"123"), false},
      {u"'=x", Text(u"=x"), false},
      {u"'TRUE", Text(u"TRUE"), false},
      {u"'#N/A", Text(u"#N/A"), false},
      {u"''", Text(u"'"), false},
      {u"'", Text(u""), false},
      {u"it's", Text(u"it's"), false},
      {u"=F(1)", Nil{}, true},
      {u"=", Nil{}, true},
      {u"caf\u00E9", Text(u"caf\u00E9"), false},
  };
  for (const auto& c : cases) {
    CellInput in = readInput(c.input);
    std::string name = std::string(c.input.begin(), c.input.end());
    EXPECT_EQ(in.value, c.value) << name;
    EXPECT_EQ(in.formula.has_value(), c.formula) << name;
    if (c.formula) {
      EXPECT_EQ(*in.formula, c.input) << name;
    }
  }
}

TEST(CellInputRule, InputForReadsBackAsTheSameValue) {
  const Value values[] = {
      Nil{},          1.0,           -0.1,         12.566370614359172,  1e20,
      1e-300,         true,          false,        ErrorValue{xlerrNA}, ErrorValue{xlerrDiv0},
      Text(u"plain"), Text(u""),     Text(u"123"), Text(u"=x"),         Text(u"'quoted"),
      Text(u"TRUE"),  Text(u"#N/A"), Text(u"1e5"), Text(u" 1")};
  for (const Value& v : values) {
    Text input = inputFor(v);
    CellInput back = readInput(input);
    EXPECT_FALSE(back.formula.has_value()) << std::string(input.begin(), input.end());
    EXPECT_EQ(back.value, v) << std::string(input.begin(), input.end());
  }
  EXPECT_EQ(inputFor(Text(u"plain")), u"plain");  // no apostrophe where none is needed
  EXPECT_EQ(inputFor(Text(u"123")), u"'123");
}

TEST(WorkbookSheets, NamesIdsAndTheActiveSheet) {
  Workbook wb;
  IDSHEET a = wb.addSheet("Data");
  IDSHEET b = wb.addSheet("My sheet");
  IDSHEET c = wb.addSheet("\xC3\x89t\xC3\xA9");  // Été
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(wb.activeSheet(), a);
  EXPECT_EQ(wb.sheets(), (std::vector<IDSHEET>{a, b, c}));
  EXPECT_EQ(wb.sheetByName("data"), a);
  EXPECT_EQ(wb.sheetByName("MY SHEET"), b);
  EXPECT_EQ(wb.sheetByName("\xC3\xA9T\xC3\x89"), c);  // éTÉ: Latin-1 letters fold too
  EXPECT_EQ(wb.sheetByName("nope"), 0u);
  EXPECT_EQ(wb.sheetName(b), "My sheet");
  EXPECT_EQ(wb.sheetName(12345), "");
  EXPECT_TRUE(wb.hasSheet(c));
  EXPECT_FALSE(wb.hasSheet(0));
  EXPECT_FALSE(wb.hasSheet(c + 1));
  wb.setActiveSheet(b);
  EXPECT_EQ(wb.activeSheet(), b);
  EXPECT_THROW(wb.setActiveSheet(0), WorkbookError);
  EXPECT_EQ(wb.describe({b, 1, 2}), "'My sheet'!C2");
  EXPECT_EQ(wb.describe({a, 0, 0}), "Data!A1");
}

TEST(WorkbookSheets, RefusesNamesExcelRefuses) {
  Workbook wb;
  wb.addSheet("Taken");
  for (const char* bad : {"", "taken", "a:b", "a/b", "a\\b", "a?", "a*", "a[1]", "'quoted", "end'",
                          "1234567890123456789012345678901x", "bad\xFF"}) {
    EXPECT_THROW(wb.addSheet(bad), WorkbookError) << bad;
  }
  EXPECT_NO_THROW(wb.addSheet("123456789012345678901234567890x"));  // 31 characters
  EXPECT_NO_THROW(wb.addSheet("it's"));
}

TEST(WorkbookCells, SetReadOverwriteAndClear) {
  Workbook wb;
  IDSHEET s = wb.addSheet("S");
  wb.setValue(s, 0, 0, 1.0);
  wb.setInput(s, 1, 0, std::string_view("'=not a formula"));
  wb.setInput(s, 2, 0, std::string_view("=F(A1)"));
  EXPECT_EQ(wb.cell(s, 0, 0), Value(1.0));
  EXPECT_EQ(wb.cell(s, 1, 0), Value(Text(u"=not a formula")));
  EXPECT_EQ(wb.cell(s, 2, 0), Value(Nil{}));  // not computed yet
  ASSERT_NE(wb.formulaAt(s, 2, 0), nullptr);
  EXPECT_EQ(*wb.formulaAt(s, 2, 0), u"=F(A1)");
  EXPECT_EQ(wb.formulaAt(s, 0, 0), nullptr);
  EXPECT_EQ(wb.cell(s, 5, 5), Value(Nil{}));
  EXPECT_EQ(wb.cell(s + 99, 0, 0), Value(Nil{}));

  wb.setValue(s, 2, 0, true);  // a constant replaces the formula
  EXPECT_EQ(wb.formulaAt(s, 2, 0), nullptr);
  int formulas = 0;
  wb.forEachFormula(s, {0, kMaxRows - 1, 0, kMaxColumns - 1},
                    [&](Workbook::FormulaId) { ++formulas; });
  EXPECT_EQ(formulas, 0);
  wb.clear(s, 0, 0);
  EXPECT_EQ(wb.cell(s, 0, 0), Value(Nil{}));
  EXPECT_EQ(wb.usedRange(s), (Area{1, 2, 0, 0}));

  EXPECT_THROW(wb.setValue(s, kMaxRows, 0, 1.0), WorkbookError);
  EXPECT_THROW(wb.setValue(s, 0, kMaxColumns, 1.0), WorkbookError);
  EXPECT_THROW(wb.setValue(s, -1, 0, 1.0), WorkbookError);
  EXPECT_THROW(wb.setValue(s, 0, 0, Reference{s, {}}), WorkbookError);
  EXPECT_THROW(wb.setValue(s, 0, 0, Text(kMaxCellText + 1, u'x')), WorkbookError);
  EXPECT_NO_THROW(wb.setValue(s, 0, 0, Text(kMaxCellText, u'x')));
  EXPECT_THROW(wb.setFormula(s, 0, 0, u"no equals sign"), WorkbookError);
  EXPECT_THROW(wb.setValue(999, 0, 0, 1.0), WorkbookError);
}

// A formula record keeps its text in a block of its own and its rarer parts (saved
// value, array range, spill) apart: a copy of the workbook has its own, a formula
// written over another starts without the old one's, and the longest text comes back
// whole, NULs and all.
TEST(WorkbookCells, AFormulaRecordOwnsItsTextAndItsRarerParts) {
  Workbook wb;
  IDSHEET s = wb.addSheet("S");
  Text longest = u"=";
  longest += Text(kMaxCellText - 2, u'x');
  longest += u'\0';
  wb.setFormula(s, 0, 0, longest);
  wb.setFormula(s, 1, 0, u"=F()");
  wb.setSavedValue(*wb.formulaIdAt(s, 1, 0), Value(Text(u"saved")));
  wb.setArrayRange(*wb.formulaIdAt(s, 1, 0), Area{1, 2, 0, 1});
  wb.setSpillArea(*wb.formulaIdAt(s, 1, 0), Area{1, 2, 0, 1});

  Workbook copy = wb;
  wb.setFormula(s, 1, 0, u"=G()");  // the same cell: its saved value and array range go
  wb.setFormula(s, 0, 0, u"=H()");
  const Workbook::Formula* f = wb.formula(*wb.formulaIdAt(s, 1, 0));
  EXPECT_EQ(f->text.view(), u"=G()");
  EXPECT_EQ(f->saved(), std::nullopt);
  EXPECT_EQ(f->array(), std::nullopt);

  const Workbook::Formula* kept = copy.formula(*copy.formulaIdAt(s, 1, 0));
  EXPECT_EQ(kept->text.view(), u"=F()");
  EXPECT_EQ(kept->saved(), Value(Text(u"saved")));
  EXPECT_EQ(kept->array(), (Area{1, 2, 0, 1}));
  EXPECT_EQ(kept->spill(), (Area{1, 2, 0, 1}));
  EXPECT_EQ(copy.spilledFrom(s, 2, 1), copy.formulaIdAt(s, 1, 0));
  EXPECT_EQ(copy.formulaAt(s, 0, 0)->view(), longest);
  EXPECT_EQ(copy.formula(*copy.formulaIdAt(s, 0, 0))->saved(), std::nullopt);

  wb.setValue(s, 0, 0, 1.0);  // a constant takes the cell: the slot reads as none
  EXPECT_EQ(wb.formula(*copy.formulaIdAt(s, 0, 0)), nullptr);
}

// The workbook's own visit of non-empty cells must agree with probing every cell,
// which is what CellSource's default does.
class Probing : public CellSource {
 public:
  explicit Probing(const Workbook& wb) : wb_(wb) {}
  IDSHEET activeSheet() const override { return wb_.activeSheet(); }
  bool hasSheet(IDSHEET s) const override { return wb_.hasSheet(s); }
  Value cell(IDSHEET s, int32_t r, int32_t c) const override { return wb_.cell(s, r, c); }

 private:
  const Workbook& wb_;
};

TEST(WorkbookCells, ForEachCellVisitsExactlyTheNonEmptyCells) {
  Workbook wb;
  IDSHEET s = wb.addSheet("S");
  IDSHEET other = wb.addSheet("Other");
  const std::vector<std::pair<int32_t, int32_t>> filled = {{0, 0}, {3, 0}, {9, 0}, {2, 1},
                                                           {5, 3}, {9, 3}, {0, 7}};
  for (auto [r, c] : filled) wb.setValue(s, r, c, double(r * 10 + c));
  wb.setValue(other, 4, 1, 1.0);
  const Area areas[] = {{0, 9, 0, 7}, {1, 8, 0, 3}, {3, 3, 0, 0}, {0, 0, 1, 6}, {4, 9, 3, 3}};
  for (const Area& a : areas) {
    std::map<std::pair<int32_t, int32_t>, Value> fast, slow;
    wb.forEachCell(s, a, [&](int32_t r, int32_t c, const Value& v) { fast[{r, c}] = v; });
    Probing(wb).forEachCell(s, a, [&](int32_t r, int32_t c, const Value& v) { slow[{r, c}] = v; });
    EXPECT_EQ(fast, slow) << areaName(a);
  }
}

TEST(WorkbookCells, WholeColumnOfASparseSheetIsCheap) {
  Workbook wb;
  IDSHEET s = wb.addSheet("S");
  for (int32_t r = 0; r < kMaxRows; r += 1024) wb.setValue(s, r, 2, double(r));
  wb.setValue(s, kMaxRows - 1, 2, -1.0);
  wb.setFormula(s, 7, 2, u"=X()");
  wb.setFormula(s, 9, 5, u"=X()");
  int visited = 0;
  double last = 0;
  wb.forEachCell(s, {0, kMaxRows - 1, 2, 2}, [&](int32_t, int32_t, const Value& v) {
    ++visited;
    last = v.as<double>();
  });
  EXPECT_EQ(visited, kMaxRows / 1024 + 1);  // the formula cell has no value yet
  EXPECT_EQ(last, -1.0);
  std::vector<Workbook::FormulaId> inColumn;
  wb.forEachFormula(s, {0, kMaxRows - 1, 2, 2},
                    [&](Workbook::FormulaId id) { inColumn.push_back(id); });
  ASSERT_EQ(inColumn.size(), 1u);
  EXPECT_EQ(wb.formula(inColumn[0])->cell, (CellAddress{s, 7, 2}));
  EXPECT_EQ(wb.usedRange(s), (Area{0, kMaxRows - 1, 2, 5}));
}

// ---- CSV sheets ----

std::string loadError(std::string_view csv) {
  Workbook wb;
  try {
    addCsvSheet(wb, "S", csv, "in.csv");
  } catch (const WorkbookError& e) {
    return e.what();
  }
  return "no error";
}

TEST(CsvSheet, ReadsValuesFormulasAndTheApostropheRule) {
  Workbook wb;
  IDSHEET s = addCsvSheet(wb, "S",
                          "\xEF\xBB\xBF"
                          "1,TRUE,#N/A,text,\"'123\"\r\n"
                          "\"=F(1,\"\"a,b\"\")\",,\"multi\nline\",\"42\",'=x\n"
                          "\n"
                          ",,,,,\xF0\x9F\x98\x80\n",
                          "in.csv");
  EXPECT_EQ(wb.sheetName(s), "S");
  EXPECT_EQ(wb.cell(s, 0, 0), Value(1.0));
  EXPECT_EQ(wb.cell(s, 0, 1), Value(true));
  EXPECT_EQ(wb.cell(s, 0, 2), Value(ErrorValue{xlerrNA}));
  EXPECT_EQ(wb.cell(s, 0, 3), Value(Text(u"text")));
  EXPECT_EQ(wb.cell(s, 0, 4), Value(Text(u"123")));  // quoting does not make a text
  ASSERT_NE(wb.formulaAt(s, 1, 0), nullptr);
  EXPECT_EQ(*wb.formulaAt(s, 1, 0), u"=F(1,\"a,b\")");
  EXPECT_EQ(wb.cell(s, 1, 1), Value(Nil{}));
  EXPECT_EQ(wb.cell(s, 1, 2), Value(Text(u"multi\nline")));
  EXPECT_EQ(wb.cell(s, 1, 3), Value(42.0));  // a quoted number is a number
  EXPECT_EQ(wb.cell(s, 1, 4), Value(Text(u"=x")));
  EXPECT_EQ(wb.cell(s, 3, 5), Value(Text(u"\xD83D\xDE00")));
  EXPECT_EQ(wb.usedRange(s), (Area{0, 3, 0, 5}));
}

TEST(CsvSheet, LimitsAndBadInputGiveFileRowAndColumn) {
  EXPECT_EQ(loadError("a,\"b\nc"),
            "in.csv: row 1, column 2: quoted field without its closing quote");
  EXPECT_EQ(loadError("\"a\"x"),
            "in.csv: row 1, column 1: unexpected character after a closing quote");
  EXPECT_EQ(loadError("ok\nab\xFF"),
            "in.csv: row 2, column 1: invalid UTF-8 at byte 3 of the field");
  EXPECT_EQ(loadError(std::string(kMaxRows, '\n') + "x"),
            "in.csv: row 1048577, column 1: beyond the sheet's last row (1,048,576)");
  EXPECT_EQ(loadError(std::string(kMaxColumns, ',') + "x"),
            "in.csv: row 1, column 16385: beyond the sheet's last column (16,384, XFD)");
  EXPECT_EQ(loadError("a," + std::string(kMaxCellText + 1, 'x')),
            "in.csv: row 1, column 2: more than 32,767 characters in one cell");
  // At the limits, and blank fields past the edge, all is well.
  EXPECT_EQ(loadError(std::string(kMaxRows - 1, '\n') + "x" + std::string(kMaxColumns, ',')),
            "no error");
  EXPECT_EQ(loadError(std::string(kMaxColumns - 1, ',') + "x"), "no error");
  EXPECT_EQ(loadError(std::string(kMaxCellText, 'x')), "no error");
  EXPECT_EQ(loadError("'" + std::string(kMaxCellText, 'x')), "no error");
  // 32,767 characters counted in UTF-16 units: é is two bytes but one unit.
  std::string e;
  for (std::size_t k = 0; k < kMaxCellText; ++k) e += "\xC3\xA9";
  EXPECT_EQ(loadError(e), "no error");
}

// ---- CSV sheets read in parts side by side ----

// Everything a CSV text loads as, in one text: each cell's input (formula cells by
// their text), the formulas in the order of their ids, or the error.
std::string dump(const Workbook& wb, IDSHEET s) {
  std::string out;
  if (std::optional<Area> used = wb.usedRange(s)) {
    out += "used " + std::to_string(used->rwLast) + "," + std::to_string(used->colLast) + "\n";
    wb.forEachCell(s, *used, [&](int32_t row, int32_t column, const Value& v) {
      out += cellName(row, column) + " " + typeName(v) + " " + utf16ToUtf8(inputFor(v)) + "\n";
    });
  }
  for (Workbook::FormulaId id = 0; id < wb.formulaSlots(); ++id) {
    const Workbook::Formula* f = wb.formula(id);
    out += std::to_string(id) + " " + cellName(f->cell.row, f->cell.column) + " " +
           utf16ToUtf8(f->text.view()) + "\n";
  }
  return out;
}

std::string loaded(std::string_view csv, const CsvReading& reading) {
  Workbook wb;
  try {
    return dump(wb, addCsvSheet(wb, "S", csv, "in.csv", reading));
  } catch (const WorkbookError& e) {
    return std::string("error: ") + e.what();
  }
}

struct InParts {
  std::string text;   // what loaded() gives
  std::size_t parts;  // that the text was read in
};
InParts loadInParts(std::string_view csv, unsigned threads, std::size_t minPartBytes,
                    bool sideBySide = true) {
  std::size_t parts = 0;
  std::string text = loaded(csv, CsvReading{threads, minPartBytes, &parts, sideBySide});
  return {std::move(text), parts};
}

TEST(CsvSheetInParts, LoadsWhatOnePassLoadsWhereverThePartsBegin) {
  const std::string tooLong(kMaxCellText + 1, 'x');
  const struct {
    const char* name;
    std::string csv;
    int inParts;  // 1: the parts join up; 0: one pass reads it again; -1: as the parts fall
  } cases[] = {
      {"values, formulas, blank lines and fields",
       "1,TRUE,#n/a,text,'123\n=A1+1,,x,=SUM(A1:A2)\n\n,,,4,\"=IF(A1>0,\"\"a,b\"\",1)\"\n", 1},
      {"quoted line breaks where the parts begin",
       "\"a\nb\",\"c\r\nd\"\n\"=LEN(\"\"x\ny\"\")\",2\n3,\"\n\n\n\"\n\"\"\"\n\"\n", 1},
      {"CR LF and lone CR", "a,b\r\nc,d\r\n,e\r\nf\rg\r\rh", 1},
      {"byte order mark, no final line break", "\xEF\xBB\xBFx,1\ny,2\n\xEF\xBB\xBF", 1},
      {"UTF-8 of several bytes", "\xC3\xA9,\xF0\x9F\x98\x80\n\xC3\xBC,'\xE2\x82\xAC\n", 1},
      {"quotes inside unquoted fields mislead the parity", "5\"10,x\na,\"b\nc\"\nd,1\"\ne\nf\n",
       -1},
      {"unclosed quote in the last part", "ok\nfine\n1,2\n\"open\nmore", 0},
      {"text after a closing quote", "a\nb\nc\n\"a\"x\nd\n", 0},
      {"invalid UTF-8 in a later part", "1\n2\n3\nab\xFF\n4\n", 0},
      {"a text too long in a later part", "a\nb\nc\n" + tooLong + "\nd\n", 0},
      {"beyond the last column in a later part",
       "a\nb\nc\n" + std::string(kMaxColumns, ',') + "x\n", 0},
  };
  const struct {
    unsigned threads;
    std::size_t minPartBytes;
    bool sideBySide;  // false: the parts one after the other (as the fuzzer reads them)
  } splits[] = {{2, 1, true},  {3, 1, true}, {4, 2, true}, {7, 1, true},
                {16, 1, true}, {5, 3, true}, {6, 1, false}};
  for (const auto& c : cases) {
    const std::string onePass = loaded(c.csv, CsvReading{});
    for (const auto& split : splits) {
      const InParts got = loadInParts(c.csv, split.threads, split.minPartBytes, split.sideBySide);
      EXPECT_EQ(got.text, onePass) << c.name << ", " << split.threads << " threads";
      if (c.inParts >= 0) {
        EXPECT_EQ(got.parts > 1, c.inParts == 1) << c.name << ", " << split.threads << " threads";
      }
    }
  }
}

// A file read in parts keeps its formula texts in blocks of the workbook's: copies,
// moves, replaced formulas and the workbook's end each leave every text whole and free
// each block once (the sanitizer builds check the memory).
TEST(CsvSheetInParts, FormulaTextsInTheWorkbooksBlocksOutliveEveryChange) {
  std::string csv;
  for (int r = 1; r <= 40; ++r) csv += "=A" + std::to_string(r) + "*2,x,=LEN(\"t\")\n";
  auto texts = [](const Workbook& wb) {
    std::string all;
    for (Workbook::FormulaId id = 0; id < wb.formulaSlots(); ++id)
      if (const Workbook::Formula* f = wb.formula(id)) all += utf16ToUtf8(f->text.view()) + ";";
    return all;
  };
  std::size_t parts = 0;
  Workbook read;
  const IDSHEET s = addCsvSheet(read, "S", csv, "in.csv", CsvReading{4, 1, &parts, true});
  ASSERT_EQ(parts, 16u);
  const std::string expected = texts(read);
  EXPECT_EQ(expected.substr(0, 21), "=A1*2;=LEN(\"t\");=A2*2");
  Workbook copy = read;  // its texts in blocks of their own
  EXPECT_EQ(texts(copy), expected);
  read.setFormula(s, 0, 0, u"=1+1");  // a text in the workbook's block replaced
  copy.setFormula(s, 1, 2, u"=2+2");
  Workbook other;
  other.setFormula(other.addSheet("T"), 0, 0, u"=9");
  other = std::move(read);  // its own text goes, the blocks come with the records
  EXPECT_EQ(texts(other), "=1+1;" + expected.substr(6));
  read = copy;  // into the workbook moved from
  other = copy;
  EXPECT_EQ(texts(other), texts(copy));
  EXPECT_NE(texts(copy).find("=2+2"), std::string::npos);
}

TEST(CsvSheetInParts, TheRowLimitCountsTheRowsOfEveryPartBefore) {
  // A million blank lines over sixteen parts (four threads, four parts each): the cell
  // after them is on the last row, or one beyond it, only when the parts' rows are
  // added up.
  const std::string atLimit = std::string(kMaxRows - 1, '\n') + "x\n";
  const std::string beyond = std::string(kMaxRows, '\n') + "x\n";
  const InParts at = loadInParts(atLimit, 4, 1);
  EXPECT_EQ(at.parts, 16u);
  EXPECT_EQ(at.text, loaded(atLimit, CsvReading{}));
  EXPECT_NE(at.text.find("A1048576 text x"), std::string::npos) << at.text;
  const InParts past = loadInParts(beyond, 4, 1);
  EXPECT_EQ(past.text,
            "error: in.csv: row 1048577, column 1: beyond the sheet's last row (1,048,576)");
}

// Rows of every kind of field, quoted or not, LF or CR LF: large enough for a part to
// begin inside every kind of field somewhere.
std::string generatedCsv() {
  std::mt19937 random(20261225);
  // clang-format off
  const std::vector<std::string> fields = {
      "", "42", "-1.5e3", "TRUE", "#DIV/0!", "text", "'007", "\xC3\xA9t\xC3\xA9",
      "=A1*2", "\"=IF(B1>1,\"\"x,y\"\",\"\"z\"\")\"", "\"two\nlines\"", "\"cr\r\nlf\"",
      "\"\"\"quoted\"\"\"", "\"a,b\"", "\"\"", "\"=LEN(\"\"\n\"\")\""};
  // clang-format on
  std::string csv;
  for (int row = 0; row < 800; ++row) {
    const int width = 1 + static_cast<int>(random() % 9);
    for (int column = 0; column < width; ++column) {
      if (column > 0) csv += ',';
      csv += fields[random() % fields.size()];
    }
    csv += random() % 4 == 0 ? "\r\n" : "\n";
  }
  return csv;
}

TEST(CsvSheetInParts, AGeneratedSheetLoadsTheSameOnEveryNumberOfThreads) {
  const std::string csv = generatedCsv();
  const std::string onePass = loaded(csv, CsvReading{});
  ASSERT_NE(onePass.rfind("error: ", 0), 0u) << onePass.substr(0, 200);
  for (unsigned threads : {2u, 3u, 6u, 15u, 64u}) {
    const InParts got = loadInParts(csv, threads, 64);
    EXPECT_EQ(got.parts, std::min<std::size_t>(csv.size() / 64, 4 * threads))  // four a thread
        << threads << " threads";
    EXPECT_EQ(got.text, onePass) << threads << " threads";
  }
}

class CsvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("xllhost-workbook-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& data) {
    std::filesystem::path p = dir_ / std::filesystem::path(std::u8string(name.begin(), name.end()));
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(CsvFiles, AFileReadInPartsGivesWhatOnePassGives) {
  const std::filesystem::path file = write("big.csv", generatedCsv());
  Workbook onePass = loadWorkbook({file});
  std::size_t parts = 0;
  Workbook inParts = loadWorkbook({file}, CsvReading{5, 64, &parts});
  EXPECT_EQ(parts, 20u);  // four a thread
  EXPECT_EQ(inParts.sheetName(inParts.sheets()[0]), "big");
  EXPECT_EQ(dump(inParts, inParts.sheets()[0]), dump(onePass, onePass.sheets()[0]));
}

TEST_F(CsvFiles, AFolderGivesItsCsvFilesInNameOrder) {
  write("b.csv", "2");
  write("a.CSV", "1");
  write("notes.txt", "ignored");
  write("c.data.csv", "=F(a!A1)");
  std::filesystem::create_directories(dir_ / "sub.csv");  // a folder, not a sheet
  Workbook wb = loadWorkbook({dir_});
  ASSERT_EQ(wb.sheets().size(), 3u);
  EXPECT_EQ(wb.sheetName(wb.sheets()[0]), "a");
  EXPECT_EQ(wb.sheetName(wb.sheets()[1]), "b");
  EXPECT_EQ(wb.sheetName(wb.sheets()[2]), "c.data");
  EXPECT_EQ(wb.activeSheet(), wb.sheets()[0]);
  EXPECT_EQ(wb.cell(wb.sheetByName("b"), 0, 0), Value(2.0));
}

TEST_F(CsvFiles, FilesInTheOrderGivenAndNonAsciiNames) {
  auto second = write("Zweite.csv", "z");
  auto first = write(
      "\xC3\x9C"
      "bersicht.csv",
      "\xC3\xBC");  // Übersicht
  Workbook wb = loadWorkbook({second, first});
  ASSERT_EQ(wb.sheets().size(), 2u);
  EXPECT_EQ(wb.sheetName(wb.activeSheet()), "Zweite");
  IDSHEET u = wb.sheetByName(
      "\xC3\xBC"
      "BERSICHT");
  ASSERT_NE(u, 0u);
  EXPECT_EQ(wb.cell(u, 0, 0), Value(Text(u"\u00FC")));
}

TEST_F(CsvFiles, BadInputsGiveOneClearError) {
  write("dup.csv", "1");
  auto dup = dir_ / "dup.csv";
  auto bad = write("bad.csv", "\"open");
  std::filesystem::create_directories(dir_ / "empty");
  auto message = [](const std::vector<std::filesystem::path>& inputs) -> std::string {
    try {
      loadWorkbook(inputs);
    } catch (const WorkbookError& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_NE(message({dup, dup}).find("already has a sheet named 'dup'"), std::string::npos);
  EXPECT_NE(message({bad}).find("bad.csv: row 1, column 1: quoted field without"),
            std::string::npos);
  EXPECT_NE(message({dir_ / "missing.csv"}).find("no such file or folder"), std::string::npos);
  EXPECT_NE(message({dir_ / "empty"}).find("holds no .csv file"), std::string::npos);
  Workbook none = loadWorkbook({});  // no files: one empty sheet to evaluate formulas on
  ASSERT_EQ(none.sheets().size(), 1u);
  EXPECT_EQ(none.sheetName(none.activeSheet()), "Sheet1");
}

}  // namespace
}  // namespace xllhost
