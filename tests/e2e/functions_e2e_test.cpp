// The worksheet functions as a sheet uses them: formulas computed by the host
// with the built add-in, cell values passed as the registered type letters say.
#include "addin_fixture.h"

namespace e2e {
namespace {

struct Case {
  const char* formula;
  const char* shows;
};

class Functions : public AddinInHost {
 protected:
  void SetUp() override {
    AddinInHost::SetUp();
    Open();
  }
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(Show(c.formula), c.shows) << c.formula;
  }
};

TEST_F(Functions, CircleArea) {
  Fill({{"2", "'2", "TRUE", "", "0.7"}});
  Check({
      {"=CircleArea(2)", "12.566370614359172"},
      {"=CircleArea(10)", "314.1592653589793"},
      {"=CircleArea(0.7)", "1.5393804002589984"},  // (0.7 * 0.7) * pi, not pi * 0.7 first
      {"=CircleArea(E1)", "1.5393804002589984"},
      {"=CircleArea(-1)", "3.141592653589793"},
      {"=CircleArea(A1)", "12.566370614359172"},
      {"=CircleArea(1e200)", "#NUM!"},  // an infinite area shows as #NUM!
      {"=CircleArea(\"2\")", "Need a number"},
      {"=CircleArea(B1)", "Need a number"},  // a text that looks like a number
      {"=CircleArea(TRUE)", "Need a number"},
      {"=CircleArea(C1)", "Need a number"},
      {"=CircleArea(D1)", "Need a number"},  // an empty cell
      {"=CircleArea()", "Need a number"},
      {"=CircleArea(#N/A)", "Need a number"},
      // After a message, two numbers: the message's block goes back once only.
      {"=CircleArea(2)", "12.566370614359172"},
      {"=CircleArea(3)", "28.274333882308138"},
  });
}

TEST_F(Functions, MyFirstFunction) {
  const std::string long_text(300, 'w');
  Fill({{"abc", "5", "'", long_text}});
  Check({
      {"=MyFirstFunction(\"abc\")", "abc"},
      {"=MyFirstFunction(A1)", "abc"},
      {"=MyFirstFunction(\"\")", ""},
      {"=MyFirstFunction(\"\u03C0r\u00B2 \U0001F600\")", "\u03C0r\u00B2 \U0001F600"},
      {"=MyFirstFunction(D1)", std::string(254, 'w').c_str()},
      // Anything but a text gives no record, which the host shows as #NUM!.
      {"=MyFirstFunction(5)", "#NUM!"},
      {"=MyFirstFunction(B1)", "#NUM!"},
      {"=MyFirstFunction(TRUE)", "#NUM!"},
      {"=MyFirstFunction(#DIV/0!)", "#NUM!"},
      {"=MyFirstFunction()", "#NUM!"},
  });
}

TEST_F(Functions, Sumrange) {
  Fill({
      {"1", "1E+16", "#DIV/0!", "'x"},
      {"2", "1", "5", ""},
      {"'3", "-1E+16", "", ""},
      {"TRUE", "1", "", ""},
      {"", "", "", ""},
      {"4.5", "", "", ""},
  });
  Check({
      {"=Sumrange(A1:A6)", "7.5"},  // 1, 2, the text 3, TRUE, an empty cell, 4.5
      {"=Sumrange(C1:C2)", "5"},    // the error is passed over
      {"=Sumrange(D1:D3)", "0"},
      {"=Sumrange({1,2;3,4})", "10"},
      {"=Sumrange((B1:B2,B3:B4))", "Need array as input"},  // two areas are no array
      {"=Sumrange(A1)", "Need array as input"},
      {"=Sumrange(5)", "Need array as input"},
      {"=Sumrange(\"5\")", "Need array as input"},
  });
  book_.setInput(sheet_, 0, 5, std::string_view("1E+16"));  // F1:G2 row by row: ((1e16+1)-1e16)+1
  book_.setInput(sheet_, 0, 6, std::string_view("1"));
  book_.setInput(sheet_, 1, 5, std::string_view("-1E+16"));
  book_.setInput(sheet_, 1, 6, std::string_view("1"));
  EXPECT_EQ(Show("=Sumrange(F1:G2)"), "1");
}

TEST_F(Functions, ResultsStayFlatOverManyCalls) {
  // Every result's block is released when the next call refills the record.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(Show("=CircleArea(\"x\")"), "Need a number");
    ASSERT_EQ(Show("=MyFirstFunction(\"text\")"), "text");
  }
  EXPECT_TRUE(host_.outstanding().empty());
}

}  // namespace
}  // namespace e2e
