#include "parsed_formulas.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "utf.h"

namespace xllhost {
namespace {

// The tree as the cell `shift` away reads it: every moving reference moved. Which
// bounds move is left out (in $A$5:A1 copied to row 9 the bound that moves is the
// other one): what counts is the cells.
Expr moved(const Expr& e, Shift shift) {
  Expr out = e;
  if (RefExpr* r = std::get_if<RefExpr>(&out.node)) {
    if (r->moves != 0) r->areas = {ShiftedArea(*r, shift)};
    r->moves = 0;
  } else if (CallExpr* c = std::get_if<CallExpr>(&out.node)) {
    for (Expr& a : c->args) a = moved(a, shift);
  } else if (OpExpr* o = std::get_if<OpExpr>(&out.node)) {
    for (Expr& a : o->operands) a = moved(a, shift);
  }
  return out;
}

struct Placed {
  const char* cell;
  const char* formula;
};

Area areaOf(const char* a1) {
  return std::get<RefExpr>(parseFormula(utf8ToUtf16(a1)).expr->node).areas[0];
}

// Each line: a formula and its copies in other cells, which must share one tree that
// reads, for every copy, as the copy's own text parsed alone does.
const std::vector<std::vector<Placed>> kCopies = {
    {{"A1", "=B1*2"}, {"A2", "=B2*2"}, {"C7", "=D7*2"}, {"A9", "=b9*2"}},
    {{"B1", "=SUM($A$1:A1)"}, {"B9", "=SUM($A$1:A9)"}, {"C3", "=SUM($A$1:B3)"}},
    // The moving bound passes the fixed one: A1:$A$5 in row 1 is A5:A9 in row 9.
    {{"C1", "=SUM($A$5:A1)"}, {"C9", "=SUM($A$5:A9)"}},
    {{"E2", "=A$1*$B2+Sheet2!C3+'My sheet'!$D$4"}, {"F3", "=B$1*$B3+Sheet2!D4+'My sheet'!$D$4"}},
    // Texts, function names with digits and a sheet named like a cell stay as they are.
    {{"B1", "=IF(A1>0,\"A1\",LOG10(A1))&AB1!C1"}, {"B2", "=IF(A2>0,\"A1\",LOG10(A2))&AB1!C2"}},
    {{"D1", "=A1:B2 B1:C5"}, {"E2", "=B2:C3 C2:D6"}},
    {{"A1", "=XFD1+1E5+E5"}, {"A2", "=XFD2+1E5+E6"}},
};

TEST(ParsedFormulas, CopiesShareATreeThatReadsAsTheirOwnText) {
  for (const auto& copies : kCopies) {
    Workbook wb;
    const IDSHEET sheet = wb.addSheet("Sheet1");
    for (const Placed& p : copies) {
      const Area a = areaOf(p.cell);
      wb.setInput(sheet, a.rwFirst, a.colFirst, std::string_view(p.formula));
    }
    ParsedFormulas parsed;
    parsed.build(wb);
    EXPECT_EQ(parsed.groups(), 1u) << copies.front().formula;
    for (Workbook::FormulaId id = 0; id < copies.size(); ++id) {
      const ParsedFormulas::Form form = parsed.form(wb, id);
      const ParseResult alone = parseFormula(wb.formula(id)->text);
      ASSERT_TRUE(alone.ok() && form.parsed().ok()) << copies[id].formula;
      EXPECT_EQ(form.group(), std::optional<uint32_t>(0)) << copies[id].formula;
      EXPECT_EQ(moved(*form.parsed().expr, form.shift()), moved(*alone.expr, {}))
          << copies[id].formula;
    }
  }
}

TEST(ParsedFormulas, OnlyCopiesShareAndWhatCannotShareIsParsedAlone) {
  Workbook wb;
  const IDSHEET sheet = wb.addSheet("Sheet1");
  const std::vector<Placed> cells = {
      {"A1", "=B1*2"},     // group 0
      {"A2", "=B1*2"},     // the same text one row down reads another cell: not a copy
      {"A3", "=B3*3"},     // another constant
      {"A10", "=B10*2"},   // a longer reference: the columns of the tree differ
      {"B1", "=(A1,A2)"},  // a union of moving areas
      {"B2", "=A2#"},      // a spill range
      {"B3", "=A03+1"},    // a row the scan does not take for a reference
      {"B4", "=SUM(A4"},   // a syntax error
  };
  for (const Placed& p : cells) {
    const Area a = areaOf(p.cell);
    wb.setInput(sheet, a.rwFirst, a.colFirst, std::string_view(p.formula));
  }
  ParsedFormulas parsed;
  parsed.build(wb);
  EXPECT_EQ(parsed.groups(), 4u);
  for (Workbook::FormulaId id = 0; id < cells.size(); ++id) {
    const ParsedFormulas::Form form = parsed.form(wb, id);
    EXPECT_EQ(form.group().has_value(), id < 4) << cells[id].formula;
    if (id < 4) {
      EXPECT_EQ(*form.group(), id);
    }
    const ParseResult alone = parseFormula(wb.formula(id)->text);
    EXPECT_EQ(form.parsed().ok(), alone.ok());
    if (alone.ok()) {
      EXPECT_EQ(moved(*form.parsed().expr, form.shift()), moved(*alone.expr, {}));
    }
  }
}

// Forms found in parts by several threads, groups made in the formulas' order: the same
// groups as one thread's, with copies, forms that cannot share and new forms spread over
// every part, and a form that first comes in a later part.
TEST(ParsedFormulas, SeveralThreadsGroupAsOneThread) {
  Workbook wb;
  const IDSHEET sheet = wb.addSheet("Sheet1");
  const char* forms[] = {"=B%d*2", "=SUM($C$1:C%d)", "=B%d*3", "=SUM(A%d", "=LOG10(B%d)"};
  char text[64];
  for (int r = 1; r <= 5000; ++r) {
    for (int c = 0; c < 3; ++c) {
      const int k = (r + c) % 5;
      std::snprintf(text, sizeof text, forms[k], r);
      std::string f = text;
      if (r % 997 == 0)
        f = "=B" + std::to_string(r) + "+" + std::to_string(r);     // a form of its own
      if (r > 4500 && c == 2) f = "=B" + std::to_string(r) + "/7";  // new in the last part
      wb.setInput(sheet, r - 1, c + 3, std::string_view(f));
    }
  }
  ParsedFormulas one;
  one.build(wb);
  ASSERT_GT(one.groups(), 5u);
  for (unsigned threads : {3u, 8u}) {
    ParsedFormulas many;
    many.build(wb, threads);
    ASSERT_EQ(many.groups(), one.groups()) << threads;
    for (Workbook::FormulaId id = 0; id < wb.formulaSlots(); ++id) {
      const ParsedFormulas::Form a = one.form(wb, id);
      const ParsedFormulas::Form b = many.form(wb, id);
      ASSERT_EQ(a.group(), b.group()) << threads << " threads, formula " << id;
      EXPECT_EQ(a.shift().rows, b.shift().rows);
      EXPECT_EQ(a.shift().columns, b.shift().columns);
    }
  }
}

// A formula is checked against the form of the one above it first: the groups must be
// those of the forms themselves (two formulas share one exactly when copyKey gives both
// the same key), whatever the column above held.
TEST(ParsedFormulas, AFormulaBelowAnotherGroupsByItsOwnForm) {
  Workbook wb;
  const IDSHEET sheet = wb.addSheet("Sheet1");
  // Each column top to bottom; %d is the formula's own row (1-based).
  const std::vector<std::vector<const char*>> columns = {
      {"=B%d*2", "=B%d*2", "=B%d*2", "=B%d*3", "=B%d*2", "=B%d*2"},  // a break, then back
      {"=$B$%d+1", "=$B$%d+1", "=B1+1", "=B1+1", "=B%d+1"},          // fixed rows differ
      {"=IF(A%d>0,\"A%d\",0)", "=IF(A%d>0,\"A%d\",0)", "=IF(A%d>0,\"A1\",0)"},  // texts
      {"=A%d&'x y'!A%d", "=A%d&'x y'!A%d", "=A%d&'x y'!B%d", "=LOG10(A%d)", "=LOG10(A%d)"},
      {"=SUM(A$1:A%d)", "=SUM(A$1:A%d)", "=SUM(A$2:A%d)", "=SUM(A$1:A%d)", "=A%d+%d"},
  };
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // From row 7, so that the rows pass from one digit to two (another form) midway.
    for (std::size_t r = 0; r < columns[c].size(); ++r) {
      const int row = static_cast<int>(r) + 7;
      char text[96];
      std::snprintf(text, sizeof text, columns[c][r], row, row);
      wb.setInput(sheet, row - 1, static_cast<int32_t>(c) + 4, std::string_view(text));
    }
  }
  // Formulas set below others first: a row with a leading zero is no reference, nor is
  // one past the sheet's last row, though both are as far from their cells as above.
  const Placed later[] = {
      {"K21", "=B20*2"}, {"K8", "=B07*2"}, {"L1", "=B1000000"}, {"L50001", "=B1050000"}};
  for (const Placed& p : later) {
    const Area cell = areaOf(p.cell);
    wb.setInput(sheet, cell.rwFirst, cell.colFirst, std::string_view(p.formula));
  }
  // And a column of copies, near-copies and others in a random order.
  const char* kinds[] = {"=C%d*2+$C$1", "=C%d*2+$C$2", "=C%d*2+$C%d", "=C%d*2+C$1", "=C%d*3+$C$1"};
  std::mt19937 rng(3);
  for (int row = 1; row <= 400; ++row) {
    const int delta = rng() % 5 == 0 ? static_cast<int>(rng() % 3) - 1 : 0;
    char text[96];
    std::snprintf(text, sizeof text, kinds[rng() % 3 == 0 ? rng() % 5 : 0], row + 1 + delta,
                  row + delta);
    wb.setInput(sheet, row - 1, 12, std::string_view(text));
  }
  ParsedFormulas parsed;
  parsed.build(wb);
  std::vector<std::optional<Text>> keys;
  for (Workbook::FormulaId a = 0; a < wb.formulaSlots(); ++a) {
    const Workbook::Formula* f = wb.formula(a);
    keys.push_back(copyKey(f->text, f->cell.row, f->cell.column, nullptr));
  }
  for (Workbook::FormulaId a = 0; a < wb.formulaSlots(); ++a) {
    for (Workbook::FormulaId b = 0; b < wb.formulaSlots(); ++b) {
      const std::optional<uint32_t> ga = parsed.form(wb, a).group();
      const std::optional<uint32_t> gb = parsed.form(wb, b).group();
      const std::string both =
          utf16ToUtf8(wb.formula(a)->text.view()) + " / " + utf16ToUtf8(wb.formula(b)->text.view());
      if (!ga || !gb) continue;  // parsed alone (a row with a leading zero): shares nothing
      ASSERT_EQ(*ga == *gb, keys[a] == keys[b]) << both;
    }
  }
}

}  // namespace
}  // namespace xllhost
