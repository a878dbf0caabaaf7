/*
 * Reads and writes CSV text. Reading skips a leading UTF-8 byte order mark before the records are
 * parsed, while a separate scan finds where the next record starts, and writing quotes a field
 * when its content or the caller demands it.
 */
#include "csv.h"

#include <algorithm>

namespace xllhost {

void readCsv(std::string_view data, const CsvFieldHandler& onField) {
  const std::size_t begin = data.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  readCsvRecords(data, begin, std::string_view::npos, onField);
}

// `quoted` tells whether `from` lies inside quotes. A doubled quote flips the state twice and so
// leaves it unchanged. Returns data.size() when no record break follows.
std::size_t nextCsvRecordStart(std::string_view data, std::size_t from, bool quoted) {
  const std::size_t n = data.size();
  for (std::size_t i = from; i < n; ++i) {
    const char c = data[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '\n') {
      return i + 1;
    } else if (!quoted && c == '\r') {
      // CR LF is one break: in "a\r\nb" the next record starts at 3.
      return i + 1 < n && data[i + 1] == '\n' ? i + 2 : i + 1;
    }
  }
  return n;
}

void appendCsvField(std::string& out, std::string_view field, bool quote) {
  if (!quote && std::none_of(field.begin(), field.end(), [](char c) {
        return c == ',' || c == '"' || c == '\r' || c == '\n';
      })) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace xllhost
