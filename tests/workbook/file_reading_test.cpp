// The spreadsheet-file reader on the small files tests/files/make-reading-fixtures.py
// makes by hand: every cell form, the package's ways of naming its parts, and the
// broken or hostile files it refuses, each by its name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

#include "formula.h"
#include "utf.h"
#include "workbook_file.h"

namespace xllhost {
namespace {

const std::filesystem::path kFiles = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests/files";

std::string refusal(const std::filesystem::path& file) {
  Workbook wb;
  try {
    addWorkbookFile(wb, file);
  } catch (const WorkbookError& e) {
    return e.what();
  }
  return "(read)";
}

Value text(const char16_t* t) { return Value(Text(t)); }

// cells.xlsx holds every cell form; absolute.xlsx is the same package with absolute
// relationship targets (as openpyxl writes them), strict.xlsx in Strict Open XML.
TEST(FileReading, EveryCellFormAsTheFormatsAllow) {
  for (const char* name : {"cells.xlsx", "absolute.xlsx", "strict.xlsx"}) {
    SCOPED_TRACE(name);
    Workbook wb = loadWorkbook({kFiles / "reading" / name});
    ASSERT_EQ(wb.sheets().size(), 2u);
    const IDSHEET s = wb.sheetByName("Cells");
    ASSERT_NE(s, 0u);
    const std::pair<const char*, Value> constants[] = {
        {"A1", text(u"Oslo")},
        {"B1", text(u"")},                    // an empty shared string, not the one before it
        {"C1", text(u"Bold and plain")},      // rich text: its runs
        {"D1", text(u"東京")},                // the text, not its phonetic reading
        {"E1", text(u"line\r\nbreak")},       // _x000D__x000A_
        {"F1", Value()},                      // <v/> in a shared-string cell: empty
        {"A2", text(u"inline with r")},
        {"B2", text(u"inline without r")},    // a cell without r follows the one before
        {"C2", text(u"a str constant")},      // t="str" without a formula
        {"D2", Value(true)},
        {"E2", Value(ErrorValue{xlerrDiv0})},
        {"F2", Value()},                      // an empty <v/>
        {"G2", Value(45306.5)},               // t="d": 2024-01-15 12:00
        {"A3", Value(1.5)},                   // a row without r follows the one before
        {"B3", Value(-2000.0)},
        {"B5", Value(-4000.0)},               // an array formula's other cells: their saved values
        {"A6", Value(3.0)},
    };
    for (const auto& [ref, value] : constants) {
      const auto [row, column] = std::pair<int32_t, int32_t>{std::stoi(ref + 1) - 1, ref[0] - 'A'};
      EXPECT_EQ(wb.formulaAt(s, row, column), nullptr) << ref;
      EXPECT_EQ(wb.cell(s, row, column), value) << ref;
    }
    struct Kept {
      const char* ref;
      const char16_t* formula;
      std::optional<Value> saved;
    };
    const Kept formulas[] = {
        {"C3", u"=A3*2", std::nullopt},  // no saved value: none invented
        {"D3", u"=A1&\"!\"", text(u"Oslo!")},
        {"E3", u"=1/0", Value(ErrorValue{xlerrDiv0})},
        {"F3", u"=TRUE()", Value(true)},
        {"A5", u"=A3:B3*2", Value(3.0)},
        // Read though the host cannot parse them: their saved values stay.
        {"A8", u"=SUM(Table1[Amount])", Value(42.0)},
        {"B8", u"=SUM(Cells:Other!A1)", Value(7.0)},
        {"C8", u"=[1]Sheet1!A1*2", Value(8.0)},
        {"D8", u"=Table1[[#This Row],[Amount]]", Value(9.0)},
        {"A10", u"=A3+1", Value(2.5)},
        {"A11", u"=A4+1", Value(1.0)},  // shared formulas, moved
        {"A12", u"=A5+1", Value(1.0)},
    };
    for (const Kept& k : formulas) {
      const int32_t row = std::stoi(k.ref + 1) - 1, column = k.ref[0] - 'A';
      const auto* f = wb.formulaAt(s, row, column);
      ASSERT_NE(f, nullptr) << k.ref;
      EXPECT_EQ(*f, k.formula) << k.ref;
      EXPECT_EQ(wb.formula(*wb.formulaIdAt(s, row, column))->saved(), k.saved) << k.ref;
    }
    // The array formula's range, for the engine; a data table's cell keeps its value.
    EXPECT_EQ(wb.formula(*wb.formulaIdAt(s, 4, 0))->array(), (Area{4, 5, 0, 1}));
    EXPECT_EQ(wb.formula(*wb.formulaIdAt(s, 2, 2))->array(), std::nullopt);
    EXPECT_EQ(wb.formulaAt(s, 7, 4), nullptr);
    EXPECT_EQ(wb.cell(s, 7, 4), Value(10.0));
  }
  // The file's iterative calculation, for the evaluator.
  Workbook wb = loadWorkbook({kFiles / "reading/cells.xlsx"});
  EXPECT_EQ(wb.iteration(), (Workbook::Iteration{true, 50, 0.01}));
  EXPECT_EQ(loadWorkbook({kFiles / "reading/absolute.xlsx"}).iteration(), Workbook::Iteration{});
}

// Which formulas are of before dynamic arrays: every one but the array formulas and
// those the file marks as dynamic arrays (cm naming XLDAPR in xl/metadata.xml); every
// .ods formula outside a matrix; none typed in.
TEST(FileReading, FormulasOfBeforeDynamicArraysAreMarked) {
  auto legacy = [](const Workbook& wb, const char* sheet, int32_t row, int32_t column) {
    const IDSHEET s = wb.sheetByName(std::string_view(sheet));
    const std::optional<Workbook::FormulaId> id = wb.formulaIdAt(s, row, column);
    EXPECT_TRUE(id) << sheet << " " << row << "," << column;
    return id && wb.legacyFormula(*id);
  };
  const Workbook marked = loadWorkbook({kFiles / "legacy.xlsx"});
  EXPECT_TRUE(legacy(marked, "Legacy", 2, 1));    // B3 =A1:A5*2
  EXPECT_FALSE(legacy(marked, "Legacy", 0, 9));   // J1, marked: it spills J1:J5
  const Workbook cells = loadWorkbook({kFiles / "reading/cells.xlsx"});
  EXPECT_TRUE(legacy(cells, "Cells", 9, 0));      // A10, a shared formula
  EXPECT_FALSE(legacy(cells, "Cells", 4, 0));     // A5, an array formula
  const Workbook ods = loadWorkbook({kFiles / "workbook.ods"});
  EXPECT_TRUE(legacy(ods, "Examples", 1, 2));
  Workbook typed;
  typed.addSheet("Sheet1");
  typed.setInput(typed.sheets()[0], 0, 0, std::string_view("=A2:A3*2"));
  EXPECT_FALSE(typed.legacyFormula(*typed.formulaIdAt(typed.sheets()[0], 0, 0)));
}

// What a kept formula's note names: the construct the host cannot read.
TEST(FileReading, TheNoteOfAFormulaNotReadNamesItsConstruct) {
  const std::pair<std::u16string_view, const char*> cases[] = {
      {u"=[1]Sheet1!A1*2", "a link to another workbook"},
      {u"=SUM([Book.xlsx]Sheet1!A1)", "a link to another workbook"},
  };
  for (const auto& [formula, construct] : cases) {
    ParseResult r = parseFormula(formula);
    ASSERT_FALSE(r.ok()) << utf16ToUtf8(formula);
    EXPECT_NE(describe(r.error).find(construct), std::string::npos)
        << utf16ToUtf8(formula) << ": " << describe(r.error);
  }
}

// Defined names with their scope, formula and hidden state (Excel's own passed over),
// and tables with their rows and columns, from .xlsx and from .ods.
TEST(FileReading, DefinedNamesAndTables) {
  for (const char* file : {"corpus/names.xlsx", "corpus/names.ods"}) {
    SCOPED_TRACE(file);
    const bool xlsx = std::string_view(file).ends_with(".xlsx");
    Workbook wb = loadWorkbook({kFiles / file});
    std::set<std::string> names;
    for (const Workbook::DefinedName& n : wb.names()) {
      names.insert(utf16ToUtf8(n.name) + (n.scope ? "@" + wb.sheetName(n.scope) : "") + " " +
                   utf16ToUtf8(n.formula) + (n.hidden ? " hidden" : ""));
    }
    const std::set<std::string> expected = {
        "AmountHere =Data!$B1", "Amounts =Jan!$A$1:$B$1", xlsx ? "Hidden =Feb!$B$1 hidden" : "Hidden =Feb!$B$1",
        "Local =4",             "Local@Jan =3",           "Rate =0.05",
        "Twice =Rate*2"};
    EXPECT_EQ(names, expected);
    ASSERT_NE(wb.findName(u"local", wb.sheetByName("Jan")), nullptr);
    EXPECT_EQ(wb.findName(u"local", wb.sheetByName("Jan"))->formula, u"=3");
    EXPECT_EQ(wb.findName(u"LOCAL", wb.sheetByName("Sum"))->formula, u"=4");
    if (!xlsx) continue;  // an .ods file keeps a table as a database range, without its columns
    const Workbook::Table* sales = wb.tableByName(u"sales");
    ASSERT_NE(sales, nullptr);
    EXPECT_EQ(sales->sheet, wb.sheetByName("Data"));
    EXPECT_EQ(areaName(sales->range), "A1:D5");
    EXPECT_EQ(sales->headerRows, 1);
    EXPECT_EQ(sales->totalsRows, 1);
    EXPECT_EQ(sales->columns, (std::vector<Text>{u"Item", u"Amount", u"Tax", u"Price [USD]"}));
    EXPECT_EQ(wb.tableAt(wb.sheetByName("Data"), 4, 3), sales);
    EXPECT_EQ(wb.tableAt(wb.sheetByName("Data"), 5, 0), nullptr);
  }
}

// Sheets by their position in the workbook, not by their sheetId or part name.
TEST(FileReading, ReorderedSheetsKeepTheirOwnFormulas) {
  Workbook wb = loadWorkbook({kFiles / "reading/reordered.xlsx"});
  std::vector<std::string> names;
  for (IDSHEET s : wb.sheets()) names.push_back(wb.sheetName(s));
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(wb.sheetName(wb.activeSheet()), "Second");
  const IDSHEET first = wb.sheetByName("First"), second = wb.sheetByName("Second");
  EXPECT_EQ(wb.cell(first, 0, 0), Value(1.0));
  EXPECT_EQ(*wb.formulaAt(first, 0, 1), u"=Second!A1+A1");
  EXPECT_EQ(wb.cell(second, 0, 0), Value(20.0));
  EXPECT_EQ(*wb.formulaAt(second, 0, 2), u"=First!A1*3");
  EXPECT_EQ(wb.formulaAt(second, 0, 1), nullptr);
}

// What a file is comes from what it holds: a macro-enabled workbook, a template and
// an .xlsx under another name read alike; a UTF-16 part is read; a sheet entry
// without a part is an empty sheet.
TEST(FileReading, TheKindComesFromTheContent) {
  for (const char* name : {"macro.xlsm", "template.xltx", "renamed.csv"}) {
    EXPECT_TRUE(isWorkbookFile(kFiles / "reading" / name)) << name;
    Workbook wb = loadWorkbook({kFiles / "reading" / name});
    ASSERT_EQ(wb.sheets().size(), 1u) << name;
    EXPECT_EQ(wb.cell(wb.sheets()[0], 0, 0), Value(1.0)) << name;
    EXPECT_EQ(*wb.formulaAt(wb.sheets()[0], 0, 1), u"=A1") << name;
  }
  EXPECT_FALSE(isWorkbookFile(kFiles / "kinds/Data.csv"));
  Workbook wb = loadWorkbook({kFiles / "reading/utf16.xlsx"});
  ASSERT_EQ(wb.sheets().size(), 2u);
  EXPECT_EQ(wb.cell(wb.sheetByName("Sheet1"), 0, 0), text(u"Zürich"));
  EXPECT_FALSE(wb.usedRange(wb.sheetByName("No part")).has_value());
}

// .ods: repeated rows holding values are filled in; empty cells repeated a billion
// times (200 rows of them in a 1 KB file) cost nothing; texts, errors, booleans, dates.
TEST(FileReading, OdsRepeatsAndCellKinds) {
  const auto start = std::chrono::steady_clock::now();
  Workbook wb = loadWorkbook({kFiles / "reading/repeated.ods"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  const IDSHEET s = wb.sheetByName("Rows");
  for (int32_t row = 0; row < 3; ++row) EXPECT_EQ(wb.cell(s, row, 0), Value(5.0)) << row;
  EXPECT_EQ(wb.cell(s, 3, 0), text(u"ab"));
  EXPECT_EQ(wb.cell(s, 3, 1), text(u"ab"));
  EXPECT_EQ(wb.cell(s, 3, 2), text(u"two  spaces\nsecond"));  // not the comment's text
  EXPECT_EQ(wb.formula(*wb.formulaIdAt(s, 3, 3))->saved(), Value(ErrorValue{xlerrDiv0}));
  EXPECT_EQ(wb.formula(*wb.formulaIdAt(s, 3, 4))->saved(), Value(true));
  EXPECT_EQ(wb.cell(s, 3, 5), Value(45306.0));
  EXPECT_EQ(wb.cell(s, 3, 6), Value(0.5));
  // A reference to another file: kept as written, with its saved value.
  EXPECT_EQ(wb.formula(*wb.formulaIdAt(s, 3, 7))->saved(), Value(3.0));
  EXPECT_EQ(wb.usedRange(s), (Area{0, 3, 0, 7}));
  EXPECT_EQ(wb.sheetName(wb.activeSheet()), "Second");
  EXPECT_EQ(wb.iteration(), (Workbook::Iteration{true, 20, 0.5}));
}

// Broken and hostile files: one line naming what is wrong, never a crash, a silent
// cut or string 0.
TEST(FileReading, HostileFilesAreRefusedByName) {
  const std::pair<const char*, const char*> cases[] = {
      // A shared-string index that is no whole number within the table (it has 2).
      {"sst_index_count.xlsx", "Data!A1: shared string 2 out of range (the file has 2)"},
      {"sst_index_2p32.xlsx", "Data!A1: shared string 4294967296 out of range"},
      {"sst_index_2p64.xlsx", "Data!A1: shared string 18446744073709551616 is not an index"},
      {"sst_index_text.xlsx", "Data!A1: shared string abc is not an index"},
      {"sst_index_fraction.xlsx", "Data!A1: shared string 0.9 is not an index"},
      {"sst_index_negative.xlsx", "Data!A1: shared string -1 is not an index"},
      // Repeated rows beyond the sheet.
      {"rows_beyond.ods", "S: a cell repeated beyond XFD1048576 (to row 1000000000, column 1)"},
      // Check sums and declared sizes.
      {"crc.xlsx", "zip entry 'xl/worksheets/sheet1.xml' is damaged (its check sum, CRC, does not match)"},
      {"short_size.xlsx", "zip entry 'xl/worksheets/sheet1.xml' inflates beyond the 400 bytes its directory declares"},
      {"long_size.xlsx", "zip entry 'xl/worksheets/sheet1.xml' inflates to 93040 bytes where its directory declares 94040"},
      // A text refused as it passes the limit.
      {"long_text.xlsx", "Data!A1: more than 32,767 characters in one cell"},
      // One part named by two sheets.
      {"one_part.xlsx", "the sheets 'A' and 'B' name the same part, xl/worksheets/sheet1.xml"},
      // What used to get a misleading message.
      {"entity.xlsx", "xl/worksheets/sheet1.xml: the part declares XML entities"},
      {"encrypted.xlsx", "the file is encrypted (protected by a password to open it)"},
      {"encrypted_entry.xlsx", "zip entry 'xl/worksheets/sheet1.xml' is encrypted"},
      {"bzip2.xlsx", "zip entry '_rels/.rels' is compressed with method 12, which the host does not read"},
      {"duplicate.xlsx", "the zip archive holds two entries named 'xl/worksheets/sheet1.xml'"},
      {"nested.xlsx", "a zip archive that holds another zip archive ('book.xlsx') and no spreadsheet"},
      {"missing_sheet.xlsx", "the sheet 'Calc' is not in the file (no xl/worksheets/sheet2.xml)"},
  };
  for (const auto& [name, message] : cases) {
    const std::filesystem::path file = kFiles / "hostile" / name;
    const std::string expected = file.string() + ": " + message;
    EXPECT_EQ(refusal(file).substr(0, expected.size()), expected) << name;
  }
  // Junk after the archive is passed over.
  Workbook wb = loadWorkbook({kFiles / "hostile/junk_after.xlsx"});
  EXPECT_EQ(wb.cell(wb.sheets()[0], 1999, 0), Value(2000.0));
}

// --timeout covers loading: a reader told to stop stops, and leaves the workbook alone.
TEST(FileReading, ReadingStopsWhenAskedTo) {
  std::atomic<bool> stop{true};
  setReadingLimits(&stop, std::nullopt);
  EXPECT_NE(refusal(kFiles / "hostile/junk_after.xlsx").find(": reading stopped: the host was asked to stop"),
            std::string::npos);
  setReadingLimits(nullptr, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_NE(refusal(kFiles / "reading/repeated.ods").find(": reading stopped: the time given with --timeout was up"),
            std::string::npos);
  setReadingLimits(nullptr, std::nullopt);
  EXPECT_EQ(refusal(kFiles / "reading/repeated.ods"), "(read)");
}

}  // namespace
}  // namespace xllhost
