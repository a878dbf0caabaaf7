// The registration table: what the function wizard will show of each function.
#include <gtest/gtest.h>

#include <string>

#include "XLRegfunc.h"

namespace {

std::u16string Cell(int r, int c) { return std::u16string(FUNCPARAMETERS[r][c]); }

struct Row {
  const char16_t* procedure;
  const char16_t* type_text;
  const char16_t* name;
  const char16_t* arguments;
  const char16_t* category;
  size_t help_length;
  const char16_t* help_tail;  // the help text's last characters, spaces included
};

constexpr Row kRows[] = {
    {u"XL_MYFIRST", u"UQ", u"MyFirstFunction", u"inString", u"My first xll functions", 20,
     u"text "},
    {u"XL_SUMRANGE", u"RP", u"Sumrange", u"Range", u"My first xll functions", 24, u"range "},
    {u"XL_FLDSTOSTRING_UNICODE", u"UUPP", u"FldsToString", u"Range,Separator,[extra Quotes]",
     u"Text", 84, u"literals  "},
    {u"XL_FASTLOOKUP", u"RRRPR", u"FASTLOOKUP",
     u"Lookup_Value,TableArray,[SearchColumn],ReturnColumn", u"Lookup & Reference", 114,
     u"tablearray.  "},
    {u"XL_CIRCLEAREA", u"RP", u"CircleArea", u"Radius", u"Math & Trig", 29, u"circle  "},
};

TEST(RegistrationTable, RowsHoldTheFunctionsTexts) {
  INITFUNCPARAMETERS();
  for (int r = 0; r < 5; ++r) {
    const Row& row = kRows[r];
    SCOPED_TRACE(r);
    EXPECT_EQ(Cell(r, 0), row.procedure);
    EXPECT_EQ(Cell(r, 1), row.type_text);
    EXPECT_EQ(Cell(r, 2), row.name);
    EXPECT_EQ(Cell(r, 3), row.arguments);
    EXPECT_EQ(Cell(r, 4), u"1");
    EXPECT_EQ(Cell(r, 5), row.category);
    EXPECT_EQ(Cell(r, 6), u"");
    EXPECT_EQ(Cell(r, 7), u"");
    const std::u16string help = Cell(r, 8);
    EXPECT_EQ(help.size(), row.help_length);
    const std::u16string tail = row.help_tail;
    EXPECT_EQ(help.substr(help.size() - tail.size()), tail);
  }
  EXPECT_EQ(Cell(2, 8),
            u"Joins converted cells into one string with separator and/or exstra string "
            u"literals  ");
  EXPECT_EQ(Cell(3, 8),
            u"ala VLOOKUP, but a combination of Excel' MATCH and INDEX function. Defaults to "
            u"search in column 1 in tablearray.  ");
}

TEST(RegistrationTable, RowFiveAndColumnNineStayEmpty) {
  INITFUNCPARAMETERS();
  int filled = 0;
  for (int r = 0; r < kFuncRows; ++r) {
    for (int c = 0; c < kFuncColumns; ++c) {
      if (r == 5 || c == 9) {
        EXPECT_EQ(Cell(r, c), u"") << r << "," << c;
      } else if (!Cell(r, c).empty()) {
        ++filled;
      }
    }
  }
  EXPECT_EQ(filled, 35);  // 45 cells written, 10 of them (columns 6 and 7) empty
}

TEST(RegistrationTable, FillingAgainChangesNothing) {
  INITFUNCPARAMETERS();
  const XCHAR* where = &FUNCPARAMETERS[0][0][0];
  std::u16string before;
  for (int r = 0; r < kFuncRows; ++r) {
    for (int c = 0; c < kFuncColumns; ++c) before += Cell(r, c) + u'|';
  }
  INITFUNCPARAMETERS();
  std::u16string after;
  for (int r = 0; r < kFuncRows; ++r) {
    for (int c = 0; c < kFuncColumns; ++c) after += Cell(r, c) + u'|';
  }
  EXPECT_EQ(before, after);
  EXPECT_EQ(where, &FUNCPARAMETERS[0][0][0]);  // never moved
}

}  // namespace
