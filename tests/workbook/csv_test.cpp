#include "csv.h"

#include <gtest/gtest.h>

#include <vector>

namespace xllhost {
namespace {

using Rows = std::vector<std::vector<std::string>>;

Rows read(std::string_view data) {
  Rows rows;
  readCsv(data, [&](int64_t row, int64_t column, std::string_view text) {
    const auto count = static_cast<int64_t>(rows.size());
    EXPECT_TRUE(row == count - 1 || row == count) << "rows come in order";
    if (row >= static_cast<int64_t>(rows.size())) rows.resize(static_cast<std::size_t>(row) + 1);
    EXPECT_EQ(column, static_cast<int64_t>(rows[row].size()));
    rows[row].emplace_back(text);
  });
  return rows;
}

TEST(CsvReader, ReadsRfc4180) {
  const struct {
    const char* name;
    std::string data;
    Rows rows;
  } cases[] = {
      {"empty input", "", {}},
      {"bom only", "\xEF\xBB\xBF", {}},
      {"one field", "a", {{"a"}}},
      {"lf", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"crlf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"lone cr", "a\rb", {{"a"}, {"b"}}},
      {"no final line break", "a,b\nc", {{"a", "b"}, {"c"}}},
      {"bom skipped", "\xEF\xBB\xBFx,y", {{"x", "y"}}},
      {"bom only at the start", "a\n\xEF\xBB\xBF", {{"a"}, {"\xEF\xBB\xBF"}}},
      {"ragged rows", "a\nb,c,d\n\ne", {{"a"}, {"b", "c", "d"}, {""}, {"e"}}},
      {"empty fields", ",,\n", {{"", "", ""}}},
      {"trailing comma", "a,\n", {{"a", ""}}},
      {"quoted comma", "\"a,b\",c", {{"a,b", "c"}}},
      {"doubled quote", "\"say \"\"hi\"\"\"", {{"say \"hi\""}}},
      {"newline inside quotes", "\"line1\nline2\",x\r\ny", {{"line1\nline2", "x"}, {"y"}}},
      {"crlf inside quotes kept", "\"a\r\nb\"", {{"a\r\nb"}}},
      {"quoted empty", "\"\",\"\"\n", {{"", ""}}},
      {"quote inside unquoted field kept", "5\"10,x", {{"5\"10", "x"}}},
      {"spaces are part of fields", " a , b ", {{" a ", " b "}}},
      {"utf-8 passes through", "\xC3\xA9,\xF0\x9F\x98\x80", {{"\xC3\xA9", "\xF0\x9F\x98\x80"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.data), c.rows) << c.name;
}

TEST(CsvReader, ReportsBadQuotingWithPosition) {
  const struct {
    const char* name;
    std::string data;
    int64_t row, column;
  } cases[] = {
      {"unterminated", "a,b\nc,\"open", 1, 1},
      {"unterminated after doubled quote", "\"a\"\"", 0, 0},
      {"text after closing quote", "x\n\"a\"b,c", 1, 0},
      {"space after closing quote", "\"a\" ,c", 0, 0},
  };
  for (const auto& c : cases) {
    try {
      read(c.data);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const CsvError& e) {
      EXPECT_EQ(e.row(), c.row) << c.name;
      EXPECT_EQ(e.column(), c.column) << c.name;
    }
  }
}

// The field's end is found eight bytes at a time: every place of a separator against
// the eight-byte steps, after bytes that are not ASCII and a NUL, from every start.
TEST(CsvReader, FieldEndsWhereTheFirstSeparatorIs) {
  const std::string filler = "ab\xC3\xA9\xFF\x01" + std::string(1, '\0') + "z\x80\x7F-12345678";
  for (const char separator : {',', '\r', '\n'}) {
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      std::string data = filler;
      data.insert(at, 1, separator);
      data += ",tail";
      for (std::size_t from = 0; from <= at; ++from) {
        EXPECT_EQ(csvFieldEnd(data, from), data.find_first_of(",\r\n", from))
            << int(separator) << " at " << at << " from " << from;
      }
    }
  }
  const std::string none = filler + filler;
  for (std::size_t from = 0; from <= none.size(); ++from)
    EXPECT_EQ(csvFieldEnd(none, from), none.size()) << from;
}

TEST(CsvWriter, QuotesOnlyWhenNeededAndReadsBack) {
  const std::vector<std::string> fields = {"plain", "",         "a,b", "say \"hi\"", "two\nlines",
                                           "cr\r",  " spaced ", "\"",  "'123"};
  std::string line;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k > 0) line += ',';
    appendCsvField(line, fields[k]);
  }
  EXPECT_EQ(read(line), Rows{fields});
  std::string plain;
  appendCsvField(plain, "plain");
  EXPECT_EQ(plain, "plain");
}

}  // namespace
}  // namespace xllhost
