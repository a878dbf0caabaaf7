#include "formula.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "output.h"
#include "utf.h"

namespace xllhost {
namespace {

// The tree as compact text: calls NAME(args), references <Sheet!>A1:B2|C3 with areas
// in A1 notation, omitted arguments _, constants as formatValue shows them (texts
// quoted).
std::string show(const Expr& e) {
  if (const RefExpr* r = std::get_if<RefExpr>(&e.node)) {
    std::string out = "<";
    if (r->sheet) out += utf16ToUtf8(*r->sheet) + (r->lastSheet ? ":" + utf16ToUtf8(*r->lastSheet) : "") + "!";
    for (std::size_t k = 0; k < r->areas.size(); ++k) {
      if (k > 0) out += "|";
      out += areaName(r->areas[k]);
    }
    return out + (r->spill ? "#>" : ">");
  }
  if (const CallExpr* c = std::get_if<CallExpr>(&e.node)) {
    std::string out = c->name + "(";
    for (std::size_t k = 0; k < c->args.size(); ++k) {
      if (k > 0) out += ",";
      out += show(c->args[k]);
    }
    return out + ")";
  }
  if (const OpExpr* o = std::get_if<OpExpr>(&e.node)) {
    std::string out = "[";
    if (o->form == OpExpr::Form::Prefix) out += o->ops[0];
    out += show(o->operands[0]);
    for (std::size_t k = 1; k < o->operands.size(); ++k) out += o->ops[k - 1] + show(o->operands[k]);
    if (o->form == OpExpr::Form::Postfix) {
      for (const std::string& op : o->ops) out += op;
    }
    return out + "]";
  }
  if (const NameExpr* n = std::get_if<NameExpr>(&e.node)) {
    return "~" + (n->sheet ? utf16ToUtf8(*n->sheet) + "!" : "") + utf16ToUtf8(n->name);
  }
  if (const TableRefExpr* t = std::get_if<TableRefExpr>(&e.node)) {  // T{items|First:Last}
    std::string out = utf16ToUtf8(t->table) + "{";
    const std::pair<uint8_t, const char*> items[] = {{TableRefExpr::All, "A"}, {TableRefExpr::Headers, "H"},
                                                     {TableRefExpr::Data, "D"}, {TableRefExpr::Totals, "T"},
                                                     {TableRefExpr::ThisRow, "@"}};
    for (const auto& [bit, letter] : items) {
      if ((t->items & bit) != 0) out += letter;
    }
    out += "|" + utf16ToUtf8(t->firstColumn);
    if (!t->lastColumn.empty()) out += ":" + utf16ToUtf8(t->lastColumn);
    return out + "}";
  }
  const Value& v = std::get<Value>(e.node);
  if (v.is<Missing>()) return "_";
  if (v.is<Text>()) return std::string("\"").append(utf16ToUtf8(v.as<Text>())).append("\"");
  return formatValue(v);
}

std::string parse(const std::string& formula) {
  ParseResult r = parseFormula(utf8ToUtf16(formula));
  return r.ok() ? show(*r.expr) : describe(r.error);
}

struct Case {
  const char* formula;
  const char* tree;
};

TEST(FormulaParser, References) {
  const Case cases[] = {
      {"=A1", "<A1>"},
      {"=$A$1", "<A1>"},
      {"=a$1", "<A1>"},
      {"=$b2", "<B2>"},
      {"=A1:C3", "<A1:C3>"},
      {"=C3:A1", "<A1:C3>"},  // corners in any order
      {"=C1:A3", "<A1:C3>"},
      {"=$A$1:$B$2", "<A1:B2>"},
      {"=XFD1048576", "<XFD1048576>"},
      {"=A:A", "<A:A>"},
      {"=A:C", "<A:C>"},
      {"=$C:$A", "<A:C>"},
      {"=1:1", "<1:1>"},
      {"=1:3", "<1:3>"},
      {"=$3:$1", "<1:3>"},
      {"=XFD:XFD", "<XFD:XFD>"},
      {"=1048576:1048576", "<1048576:1048576>"},
      {"=Sheet2!A1:B2", "<Sheet2!A1:B2>"},
      {"=A1#", "<A1#>"},  // the spill of A1's formula
      {"=Sheet2!$B$3#", "<Sheet2!B3#>"},
      {"=@A1:A9", "[@<A1:A9>]"},
      {"=-@A1:A9", "[-[@<A1:A9>]]"},
      {"=A1:C3 B2:B9", "[<A1:C3> <B2:B9>]"},  // intersection, tighter than any operator
      {"=-A1:C3 B2 + 1", "[[-[<A1:C3> <B2>]]+1]"},
      {"=SUM(A1:C3  B2:B9 ,1)", "SUM([<A1:C3> <B2:B9>],1)"},
      {"=sheet2!$A$1", "<sheet2!A1>"},
      {"='My sheet'!A1", "<My sheet!A1>"},
      {"='it''s'!B:B", "<it's!B:B>"},
      {"='1999'!A1", "<1999!A1>"},
      {"=\xC3\x9C"
       "bersicht!A1",
       "<\xC3\x9C"
       "bersicht!A1>"},
      {"=(A1:A2,C1:C2)", "<A1:A2|C1:C2>"},
      {"=( A1 , C1:C2 , 2:2 )", "<A1|C1:C2|2:2>"},
      {"=(S!A1,s!B2)", "<S!A1|B2>"},
      {"=(A1)", "<A1>"},
      {"=((A1))", "<A1>"},
      {"= A1 ", "<A1>"},
      {"A1", "<A1>"},  // without the =
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.formula), c.tree) << c.formula;
}

// What files write: names of a sheet, 3-D references, tables' structured references.
TEST(FormulaParser, NamesRangesOfSheetsAndTables) {
  const Case cases[] = {
      {"=Rate*2", "[~Rate*2]"},
      {"=Sheet1!Local", "~Sheet1!Local"},
      {"='My sheet'!Local+1", "[~My sheet!Local+1]"},
      {"=Sheet1!#REF!+1", "[#REF!+1]"},  // a reference deleted
      {"=SUM(Jan:Mar!A1:B2)", "SUM(<Jan:Mar!A1:B2>)"},
      {"=SUM('Jan 1:Mar 3'!$B$2)", "SUM(<Jan 1:Mar 3!B2>)"},
      {"=Q1:Q4!A1", "<Q1:Q4!A1>"},  // sheets named like cells
      {"=SUM(Jan:'Mar 3'!A1)", "SUM(<Jan:Mar 3!A1>)"},  // as some programs write it
      {"=F(A:'My sheet'!B1)", "F(<A:My sheet!B1>)"},
      {"=Sales[Amount]", "Sales{|Amount}"},
      {"=Sales[]", "Sales{|}"},
      {"=Sales[#All]", "Sales{A|}"},
      {"=Sales[[#Headers],[Amount]]", "Sales{H|Amount}"},
      {"=Sales[[#Headers],[#Data],[Item]:[Amount]]", "Sales{HD|Item:Amount}"},
      {"=Sales[[#This Row],[Amount]]", "Sales{@|Amount}"},
      {"=Sales[ [#data] , [Amount] ]", "Sales{D|Amount}"},
      {"=[@Amount]*2", "[{@|Amount}*2]"},
      {"=[@[Unit price]]", "{@|Unit price}"},
      {"=[@[A]:[B]]", "{@|A:B}"},
      {"=[#Totals]", "{T|}"},
      {"=T1[Q1]", "T1{|Q1}"},  // a table named like a cell
      {"=Sales['[USD'], a'#1'']", "Sales{|[USD], a#1'}"},
      {"=SUM(Sales[Amount]) Sales[#Totals]", "[SUM(Sales{|Amount}) Sales{T|}]"},
      {"=[Book1.xlsx]Sheet1!A1", "syntax error at column 2: a link to another workbook, which the host does not follow"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.formula), c.tree) << c.formula;
}

TEST(FormulaParser, ConstantsCallsAndOmittedArguments) {
  const Case cases[] = {
      {"=1", "1"},
      {"=1.5", "1.5"},
      {"=.5", "0.5"},
      {"=1.", "1"},
      {"=1e3", "1000"},
      {"=2.5E-3", "0.0025"},
      {"=-2", "-2"},
      {"=+2", "2"},
      {"=--2", "2"},
      {"=- 2", "-2"},
      {"=-0", "0"},
      {"=\"text\"", "\"text\""},
      {"=\"say \"\"hi\"\"\"", "\"say \"hi\"\""},
      {"=\"\"", "\"\""},
      {"=\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
      {"=TRUE", "TRUE"},
      {"=false", "FALSE"},
      {"=#N/A", "#N/A"},
      {"=#div/0!", "#DIV/0!"},
      {"=#NULL!", "#NULL!"},
      {"=#NAME?", "#NAME?"},
      {"={1,2;3,4}", "{1,2;3,4}"},
      {"={\"a\",TRUE,#N/A,-1.5}", "{\"a\",TRUE,#N/A,-1.5}"},
      {"={ 1 ; 2 }", "{1;2}"},
      {"={1}", "{1}"},
      {"=f()", "f()"},
      {"=f( )", "f()"},
      {"=f(,)", "f(_,_)"},
      {"=f(1,,3)", "f(1,_,3)"},
      {"=f(1,)", "f(1,_)"},
      {"=f(,1)", "f(_,1)"},
      {"=F(1, \"a\" , A1:B2 )", "F(1,\"a\",<A1:B2>)"},
      {"=Sumrange(A:A)", "Sumrange(<A:A>)"},
      {"=g(f(1),h(k(A1)))", "g(f(1),h(k(<A1>)))"},
      {"=TRUE()", "TRUE()"},
      {"=f((A1,B2),C3)", "f(<A1|B2>,<C3>)"},
      {"=my.func_2(1)", "my.func_2(1)"},
      {"=f({1,2},-3)", "f({1,2},-3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.formula), c.tree) << c.formula;
}

TEST(FormulaParser, ErrorsNameTheirColumn) {
  const Case cases[] = {
      {"=", "syntax error at column 2: empty formula"},
      {"=  ", "syntax error at column 4: empty formula"},
      {"=f(1",
       "syntax error at column 5: expected ',' or ')' in the arguments of f, found end of formula"},
      {"=f(1 2)", "syntax error at column 6: expected ',' or ')' in the arguments of f, found '2'"},
      {"=f(1))", "syntax error at column 6: unexpected ')' after the expression"},
      {"=1 B1", "syntax error at column 4: unexpected 'B' after the expression"},
      {"=XFE1", "syntax error at column 2: reference XFE1 is outside the sheet (A1:XFD1048576)"},
      {"=A1048577",
       "syntax error at column 2: reference A1048577 is outside the sheet (A1:XFD1048576)"},
      {"=A0", "syntax error at column 2: reference A0 is outside the sheet (A1:XFD1048576)"},
      {"=A1:B", "syntax error at column 2: not a reference within A1:XFD1048576"},
      {"=A:1", "syntax error at column 2: not a reference within A1:XFD1048576"},
      {"=0:1", "syntax error at column 2: not a reference within A1:XFD1048576"},
      {"=1:1048577", "syntax error at column 2: not a reference within A1:XFD1048576"},
      {"=$A", "syntax error at column 2: not a reference within A1:XFD1048576"},
      {"=A$", "syntax error at column 2: not a reference within A1:XFD1048576"},
      {"=Sheet1!", "syntax error at column 9: expected a reference after the sheet name"},
      {"=Sheet1!foo(1)", "syntax error at column 9: expected a reference after the sheet name"},
      {"='My sheet!A1", "syntax error at column 2: sheet name without its closing quote"},
      {"=''!A1", "syntax error at column 2: empty sheet name"},
      {"='a'A1", "syntax error at column 5: expected '!' after the sheet name"},
      {"=\"open", "syntax error at column 2: text without its closing quote mark"},
      {"=#BAD!", "syntax error at column 2: unknown error value"},
      {"=1e", "syntax error at column 4: expected the digits of an exponent"},
      {"=1e999", "syntax error at column 2: number out of range"},
      {"={1,2;3}", "syntax error at column 8: the rows of an array constant must be equally long"},
      {"={1;2,3}", "syntax error at column 8: the rows of an array constant must be equally long"},
      {"={}",
       "syntax error at column 3: an array constant holds numbers, texts, booleans and errors "
       "only"},
      {"={1,,2}",
       "syntax error at column 5: an array constant holds numbers, texts, booleans and errors "
       "only"},
      {"={A1}",
       "syntax error at column 3: an array constant holds numbers, texts, booleans and errors "
       "only"},
      {"={1,2",
       "syntax error at column 6: expected ',', ';' or '}' in an array, found end of formula"},
      {"=(A1,1)", "syntax error at column 6: a union such as (A1,B2) holds references only"},
      {"=(A1,Sheet2!B1)", "syntax error at column 6: all areas of a union must be on one sheet"},
      {"=(S!A1,T!B1)", "syntax error at column 8: all areas of a union must be on one sheet"},
      {"=(,A1)", "syntax error at column 3: unexpected ','"},
      {"=()", "syntax error at column 3: unexpected ')'"},
      {"=1f(2)", "syntax error at column 3: unexpected 'f' after the expression"},
      {"=f (1)",
       "syntax error at column 3: a space between the function name 'f' and its '(': write "
       "f(...)"},
      {"=CircleArea  ()",
       "syntax error at column 12: a space between the function name 'CircleArea' and its '(': "
       "write CircleArea(...)"},
      {"=Jan:Mar!Rate", "syntax error at column 10: expected a reference after the sheet name"},
      {"=':Mar'!A1", "syntax error at column 2: a range of sheets without its first or last sheet"},
      {"=T[[#Head],[A]]", "syntax error at column 5: unknown item '#Head' in a structured reference"},
      {"=T[A", "syntax error at column 5: a structured reference without its closing ']'"},
      {"=T[[A]:B]", "syntax error at column 8: expected '[' after ':' in a structured reference"},
      {"=T[[A],[#Data]]", "syntax error at column 8: an item after the columns of a structured reference"},
      {"=T[A[B]]", "syntax error at column 5: unexpected '[' in a column name (write '[ for the character)"},
      {"=[1]Sheet1!A1", "syntax error at column 2: a link to another workbook, which the host does not follow"},
      {"=\xF0\x9F\x98\x80 +", "syntax error at column 2: unknown name '\xF0\x9F\x98\x80'"},
      {"=\"\xF0\x9F\x98\x80\" x", "syntax error at column 6: unexpected 'x' after the expression"},
      {"==1", "syntax error at column 2: unexpected '='"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.formula), c.tree) << c.formula;
}

// Operators and names are read (the host computes neither; a spreadsheet file holds
// them): precedence, runs of one level as one node, signs, percent, prefixes of names.
TEST(FormulaParser, OperatorsNamesAndFilePrefixes) {
  const Case cases[] = {
      {"=1+2*3", "[1+[2*3]]"},
      {"=1-2+3-4", "[1-2+3-4]"},  // one run, not a nested chain
      {"=(1+2)*3", "[[1+2]*3]"},
      {"=A1&\"x\"=B1", "[[<A1>&\"x\"]=<B1>]"},
      {"=A1<>1", "[<A1><>1]"},
      {"=A1<=1", "[<A1><=1]"},
      {"=1>=2", "[1>=2]"},
      {"=2^3^2", "[2^3^2]"},
      {"=-A1", "[-<A1>]"},
      {"=--A1", "[--<A1>]"},
      {"=-2^2", "[-2^2]"},  // a sign before a number belongs to the number, as -2 is
      {"=- 2", "-2"},
      {"=50%", "[50%]"},
      {"=A1%%", "[<A1>%%]"},
      {"=-\"x\"", "[-\"x\"]"},
      {"= 1 + f( A1 ) ", "[1+f(<A1>)]"},
      {"=SUM(A1:A3)/COUNT(A1:A3)", "[SUM(<A1:A3>)/COUNT(<A1:A3>)]"},
      {"=foo", "~foo"},
      {"=Tax_Rate*2", "[~Tax_Rate*2]"},
      {"=_xll.CircleArea(2)", "CircleArea(2)"},
      {"=_XLFN.CONCAT(\"a\",\"b\")", "CONCAT(\"a\",\"b\")"},
      {"=_xlfn._xlws.SORT(A1:A3)", "SORT(<A1:A3>)"},
      {"=f(1+2,-B1)", "f([1+2],[-<B1>])"},
      {"=(A1,B1)", "<A1|B1>"},
      {"=1+", "syntax error at column 4: expected an operand after '+'"},
      {"=*2", "syntax error at column 2: unexpected '*'"},
      {"=1+*2", "syntax error at column 4: unexpected '*'"},
      {"=-", "syntax error at column 3: expected an operand after the sign"},
      {"=(1+2", "syntax error at column 6: expected ',' or ')', found end of formula"},
      {"=1 2", "syntax error at column 4: unexpected '2' after the expression"},
      {"=(1+2,A1)", "syntax error at column 3: a union such as (A1,B2) holds references only"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.formula), c.tree) << c.formula;
  // A long run stays one node: no deep tree to walk or free.
  std::u16string sum = u"=1";
  for (int k = 0; k < 3000; ++k) sum += u"+1";
  ParseResult r = parseFormula(sum);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<OpExpr>(r.expr->node).operands.size(), 3001u);
}

TEST(FormulaParser, LimitsOfLengthNestingAndArguments) {
  auto nested = [](int depth) {
    std::string f = "=";
    for (int k = 0; k < depth; ++k) f += "f(";
    f += "1";
    for (int k = 0; k < depth; ++k) f += ")";
    return f;
  };
  EXPECT_TRUE(parseFormula(utf8ToUtf16(nested(kMaxNesting))).ok());
  ParseResult deep = parseFormula(utf8ToUtf16(nested(kMaxNesting + 1)));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error.message, "more than 64 nested levels");
  EXPECT_EQ(deep.error.column, 2 + 2 * kMaxNesting + 2);
  // Parentheses and arrays count as levels too; a deep pile fails cleanly.
  EXPECT_FALSE(parseFormula(u"=" + std::u16string(100000, u'(') + u"A1").ok());
  EXPECT_TRUE(parseFormula(u"=" + std::u16string(5000, u'-') + u"1").ok());  // signs loop

  std::string many = "=f(";
  for (std::size_t k = 0; k < kMaxArguments; ++k) many += k ? ",1" : "1";
  EXPECT_TRUE(parseFormula(utf8ToUtf16(many + ")")).ok());
  ParseResult tooMany = parseFormula(utf8ToUtf16(many + ",1)"));
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error.message, "more than 255 arguments");

  std::u16string longest = u"=\"" + std::u16string(kMaxFormulaLength - 2, u'x') + u"\"";
  EXPECT_TRUE(parseFormula(longest).ok());
  ParseResult tooLong = parseFormula(u"=\"" + std::u16string(kMaxFormulaLength - 1, u'x') + u"\"");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error.message, "formula longer than 8192 characters");
  EXPECT_EQ(tooLong.error.column, 2 + static_cast<int32_t>(kMaxFormulaLength));
}

TEST(FormulaParser, PositionsOfSubexpressions) {
  ParseResult r = parseFormula(u"=F(1, G(A1), ,\"x\")");
  ASSERT_TRUE(r.ok());
  const CallExpr& f = std::get<CallExpr>(r.expr->node);
  EXPECT_EQ(r.expr->column, 2);
  ASSERT_EQ(f.args.size(), 4u);
  EXPECT_EQ(f.args[0].column, 4);
  EXPECT_EQ(f.args[1].column, 7);
  EXPECT_EQ(std::get<CallExpr>(f.args[1].node).args[0].column, 9);
  EXPECT_EQ(f.args[2].column, 14);
  EXPECT_EQ(f.args[3].column, 15);
}

TEST(A1Notation, NamesColumnsAreasAndSheets) {
  const std::pair<int32_t, const char*> columns[] = {{0, "A"},     {25, "Z"},     {26, "AA"},
                                                     {51, "AZ"},   {52, "BA"},    {701, "ZZ"},
                                                     {702, "AAA"}, {16383, "XFD"}};
  for (auto [c, name] : columns) EXPECT_EQ(columnName(c), name);
  EXPECT_EQ(cellName(0, 0), "A1");
  EXPECT_EQ(areaName({0, 2, 0, 2}), "A1:C3");
  EXPECT_EQ(areaName({0, kMaxRows - 1, 1, 1}), "B:B");
  EXPECT_EQ(areaName({4, 4, 0, kMaxColumns - 1}), "5:5");
  EXPECT_EQ(areaName({0, kMaxRows - 1, 0, kMaxColumns - 1}), "A1:XFD1048576");
  const std::pair<std::u16string, const char*> sheets[] = {
      {u"Sheet1", "Sheet1"},
      {u"My sheet", "'My sheet'"},
      {u"it's", "'it''s'"},
      {u"2019", "'2019'"},
      {u"A1", "'A1'"},
      {u"XFD1", "'XFD1'"},
      {u"XFE1", "XFE1"},
      {u"R1C1", "'R1C1'"},
      {u"R", "'R'"},
      {u"Rx", "Rx"},
      {u"TRUE", "'TRUE'"},
      {u"a-b", "'a-b'"},
      {u"\u00DCbersicht",
       "\xC3\x9C"
       "bersicht"},
  };
  for (const auto& [name, quoted] : sheets) EXPECT_EQ(quoteSheetName(name), quoted);
  // Every quoted name reads back through the parser.
  for (const auto& [name, quoted] : sheets) {
    ParseResult r = parseFormula(utf8ToUtf16(std::string("=") + quoted + "!A1"));
    ASSERT_TRUE(r.ok()) << quoted;
    EXPECT_EQ(*std::get<RefExpr>(r.expr->node).sheet, name);
  }
}

TEST(Numbers, ReadAndWriteRoundTrip) {
  const std::pair<const char*, std::optional<double>> reads[] = {
      {"0", 0.0},
      {"-0", 0.0},
      {"+1", 1.0},
      {"1e308", 1e308},
      {"1e309", std::nullopt},
      {"1e-400", 0.0},
      {"0.0e-9999", 0.0},
      {"4.9e-324", 0.0},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e+", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x1", std::nullopt},
      {"100000000000000000000000000000000000000000000000000e-50", 1.0},
  };
  for (const auto& [text, value] : reads) EXPECT_EQ(readNumber(text), value) << text;
  for (double x : {0.1, 12.566370614359172, 1e20, 1e-7, -3.0, 123456789012345678.0}) {
    EXPECT_EQ(readNumber(writeNumber(x)), x) << writeNumber(x);
  }
  EXPECT_EQ(writeNumber(12.566370614359172), "12.566370614359172");
  EXPECT_EQ(writeNumber(-0.0), "0");
  EXPECT_EQ(writeNumber(100), "100");
}

// Whole numbers take a road of their own to their text: the same text as to_chars's
// shortest form, full digits or exponent, whichever that chooses.
TEST(NumberText, WholeNumbersAsTheShortestForm) {
  auto shortest = [](double x) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
    return std::string(buffer, end);
  };
  std::vector<double> xs;
  for (int i = 1; i <= 3000; ++i) xs.push_back(i);
  for (double p = 10; p < 1e17; p *= 10) {
    for (double m : {1.0, 2.0, 9.0, 10.0, 11.0, 12.0, 99.0, 100.0, 101.0, 123.0, 1234.0}) {
      xs.push_back(m * p);
      xs.push_back(m * p + 1);
    }
  }
  for (double x : {9007199254740991.0, 9007199254740992.0, 9007199254740994.0, 4503599627370497.0,
                   1e15 - 1, 123456789012345.0, 3e20})
    xs.push_back(x);
  const std::size_t n = xs.size();
  for (std::size_t i = 0; i < n; ++i) xs.push_back(-xs[i]);
  for (double x : xs) EXPECT_EQ(writeNumber(x), shortest(x)) << shortest(x);
}

}  // namespace
}  // namespace xllhost
