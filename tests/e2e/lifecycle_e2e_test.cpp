// The add-in's life in the host: what it registers and removes, what it shows,
// and the add-in manager's name, with the ledger clean at the end.
#include <array>

#include "addin_fixture.h"

namespace e2e {
namespace {

using xllhost::Value;

struct Expected {
  const char* procedure;
  const char* type_text;
  const char* name;
  const char* arguments;
  const char* category;
  const char* help;
};

constexpr std::array<Expected, 5> kFunctions = {{
    {"XL_MYFIRST", "UQ", "MyFirstFunction", "inString", "My first xll functions",
     "Returns simple text "},
    {"XL_SUMRANGE", "RP", "Sumrange", "Range", "My first xll functions",
     "Sums numbers in a range "},
    {"XL_FLDSTOSTRING_UNICODE", "UUPP", "FldsToString", "Range,Separator,[extra Quotes]", "Text",
     "Joins converted cells into one string with separator and/or exstra string literals  "},
    {"XL_FASTLOOKUP", "RRRPR", "FASTLOOKUP", "Lookup_Value,TableArray,[SearchColumn],ReturnColumn",
     "Lookup & Reference",
     "ala VLOOKUP, but a combination of Excel' MATCH and INDEX function. Defaults to search in "
     "column 1 in tablearray.  "},
    {"XL_CIRCLEAREA", "RP", "CircleArea", "Radius", "Math & Trig", "Calculates area of a circle  "},
}};

using Lifecycle = AddinInHost;

TEST_F(Lifecycle, OpenAsksTheNameRegistersFiveRowsAndFreesTheName) {
  ASSERT_EQ(host_.autoOpen(), 1);
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].xlfn, 0x6009);
  EXPECT_EQ(calls[0].count, 0);
  EXPECT_EQ(calls[0].rc, xlretSuccess);
  const Value path = calls[0].result;
  ASSERT_TRUE(path.is<xllhost::Text>());
  EXPECT_EQ(std::filesystem::path(path.as<xllhost::Text>()).filename(), "Tolvane64.XLL");
  for (size_t r = 0; r < kFunctions.size(); ++r) {
    const auto& reg = calls[1 + r];
    const Expected& f = kFunctions[r];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(reg.xlfn, 0x2095);
    EXPECT_EQ(reg.rc, xlretSuccess);
    ASSERT_EQ(reg.count, 10);
    const std::array<std::string, 10> texts = {Utf8(path.as<xllhost::Text>()),
                                               f.procedure,
                                               f.type_text,
                                               f.name,
                                               f.arguments,
                                               "1",
                                               f.category,
                                               "",
                                               "",
                                               f.help};
    for (size_t a = 0; a < texts.size(); ++a) {
      EXPECT_EQ(reg.args[a].type, xltypeStr) << a;
      EXPECT_EQ(reg.args[a].value, Value(U(texts[a]))) << a;
    }
  }
  EXPECT_EQ(calls[6].xlfn, 0x6000);
  ASSERT_EQ(calls[6].count, 1);
  EXPECT_EQ(calls[6].args[0].type, xltypeStr);
  EXPECT_TRUE(host_.outstanding().empty()) << host_.report();  // the name went back

  const auto registrations = host_.registrations();
  ASSERT_EQ(registrations.size(), kFunctions.size());
  for (size_t r = 0; r < kFunctions.size(); ++r) {
    EXPECT_EQ(Utf8(registrations[r].functionText), kFunctions[r].name);
    EXPECT_EQ(Utf8(registrations[r].category), kFunctions[r].category);
    EXPECT_EQ(Utf8(registrations[r].functionHelp), kFunctions[r].help);  // trailing spaces
    EXPECT_EQ(Utf8(registrations[r].typeText), kFunctions[r].type_text);
  }
}

TEST_F(Lifecycle, CloseRemovesTheFiveNamesInRowOrderAndLeavesNothingOut) {
  Open();
  ASSERT_EQ(host_.autoClose(), 1);
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), kFunctions.size());
  for (size_t r = 0; r < kFunctions.size(); ++r) {
    EXPECT_EQ(calls[r].xlfn, 0x2058);
    ASSERT_EQ(calls[r].count, 1);
    EXPECT_EQ(calls[r].args[0].value, Value(U(kFunctions[r].name)));
    EXPECT_FALSE(host_.name(U(kFunctions[r].name)).has_value());
  }
  EXPECT_TRUE(host_.outstanding().empty()) << host_.report();
}

TEST_F(Lifecycle, AddAndRemoveShowInformationAlerts) {
  ASSERT_EQ(host_.autoAdd(), 1);
  ASSERT_EQ(host_.autoRemove(), 1);
  const auto alerts = host_.alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(Utf8(alerts[0].message), "My first XLL add-in!");
  EXPECT_EQ(alerts[0].type, 2);
  EXPECT_EQ(Utf8(alerts[1].message), "Thank you for removing TOLVANE.XLL!");
  EXPECT_EQ(alerts[1].type, 2);
  for (const auto& call : Calls()) {
    EXPECT_EQ(call.xlfn, 0x8076);
    EXPECT_EQ(call.count, 2);
  }
}

TEST_F(Lifecycle, ManagerInfoGivesTheLongNameOnlyForOne) {
  const Value name = Value(U("Tolvane Standalone 64 Bit DLL"));
  const Value value_error = Value(xllhost::ErrorValue{xlerrValue});
  struct Case {
    Value action;
    Value expected;
  };
  const Case cases[] = {
      {1.0, name},
      {Value(U("1")), name},
      {2.0, value_error},
      {0.0, value_error},
      {-1.0, value_error},
      {1.0, name},
      {Value(U("x")), value_error},
      {Value(xllhost::Missing{}), value_error},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto info = host_.managerInfo(c.action, &error);
    ASSERT_TRUE(info.has_value()) << error;
    EXPECT_EQ(*info, c.expected) << xllhost::formatValue(c.action);
  }
}

}  // namespace
}  // namespace e2e
