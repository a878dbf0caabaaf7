// csv.h: a small RFC 4180 reader and writer.
//
// Reading: fields separated by commas, records by CRLF, LF or a lone CR; a field
// that begins with a double quote runs to the matching quote, holds commas and line
// breaks, and writes a quote mark as ""; a UTF-8 byte order mark at the start is
// skipped; the line break after the last record is optional. Rows may differ in
// length. Leniencies: a quote inside an unquoted field is kept as it is. Errors: a
// quoted field without its closing quote, and anything but a comma or a line break
// right after a closing quote. Bytes pass through untouched (UTF-8 is checked by
// the caller).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace xllhost {

class CsvError : public std::runtime_error {
 public:
  CsvError(int64_t row, int64_t column, const std::string& what)
      : std::runtime_error(what), row_(row), column_(column) {}
  int64_t row() const { return row_; }        // 0-based record
  int64_t column() const { return column_; }  // 0-based field within the record
 private:
  int64_t row_;
  int64_t column_;
};

// onField(row, column, text) for every field, in order; row and column are 0-based.
// `text` is valid only during the call. An empty line is a record of one empty field.
using CsvFieldHandler = std::function<void(int64_t row, int64_t column, std::string_view text)>;
void readCsv(std::string_view data, const CsvFieldHandler& onField);

// The first comma, CR or LF at or after `from`, or the data's size: eight bytes at a
// time (find_first_of looks each byte up in the set, eight times slower).
inline std::size_t csvFieldEnd(std::string_view data, std::size_t from) {
  static_assert(std::endian::native == std::endian::little);
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto zeroBytes = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };  // 0x80 where 0
  const char* p = data.data();
  const std::size_t n = data.size();
  std::size_t i = from;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = 0;
    std::memcpy(&v, p + i, 8);
    const uint64_t hit = zeroBytes(v ^ (kOnes * ',')) | zeroBytes(v ^ (kOnes * '\r')) |
                         zeroBytes(v ^ (kOnes * '\n'));
    // The lowest flag is exact (a borrow only runs upwards from a true zero byte); the
    // bytes are in memory order on a little-endian machine.
    if (hit != 0) return i + static_cast<std::size_t>(std::countr_zero(hit) / 8);
  }
  for (; i < n; ++i) {
    if (p[i] == ',' || p[i] == '\r' || p[i] == '\n') return i;
  }
  return n;
}

// Where readCsvRecords stopped: the record start at or past its `stop` (or the end
// of the data), and the records it read before it.
struct CsvStop {
  std::size_t at = 0;
  int64_t records = 0;
};

// The records from `begin`, which must be the start of a record (not the byte order
// mark), until the first record start at or past `stop`: the fields as readCsv gives
// them, rows counted from 0 at `begin`. Reading from a record start needs nothing of
// what came before, so parts of one text can be read apart and joined: a part that
// stops exactly where the next one began read what one pass would have.
template <class OnField>
CsvStop readCsvRecords(std::string_view data, std::size_t begin, std::size_t stop,
                       OnField&& onField) {
  std::size_t i = begin;
  const std::size_t n = data.size();
  int64_t row = 0;
  int64_t column = 0;
  if (i >= n || i >= stop) return {i, 0};
  std::string unquoted;  // a quoted field's text with its "" undone
  for (;;) {
    std::string_view field;
    if (i < n && data[i] == '"') {
      ++i;
      unquoted.clear();
      for (;;) {
        std::size_t quote = data.find('"', i);
        if (quote == std::string_view::npos) {
          throw CsvError(row, column, "quoted field without its closing quote");
        }
        unquoted.append(data.substr(i, quote - i));
        i = quote + 1;
        if (i < n && data[i] == '"') {
          unquoted.push_back('"');
          ++i;
          continue;
        }
        break;
      }
      if (i < n && data[i] != ',' && data[i] != '\r' && data[i] != '\n') {
        throw CsvError(row, column, "unexpected character after a closing quote");
      }
      field = unquoted;
    } else {
      const std::size_t end = csvFieldEnd(data, i);
      field = data.substr(i, end - i);
      i = end;
    }
    onField(row, column, field);
    if (i >= n) return {n, row + 1};
    if (data[i] == ',') {
      ++i;
      ++column;
      continue;
    }
    if (data[i] == '\r' && i + 1 < n && data[i + 1] == '\n') ++i;
    ++i;
    ++row;
    column = 0;
    if (i >= n || i >= stop) return {i, row};
  }
}

// The first record start after `from` when the byte at `from` is inside quotes or not,
// as `quoted` says: the byte after the first line break outside quotes (a CR LF counted
// whole); the data's size if there is none. Where every quote mark belongs to a quoted
// field (as RFC 4180 has it) the parity of the quote marks before `from` tells which;
// a quote inside an unquoted field, which the reader keeps as it is, can mislead it,
// so its answer is a guess that the reading of the part before must confirm.
std::size_t nextCsvRecordStart(std::string_view data, std::size_t from, bool quoted);

// Appends `field` to `out`, quoted if it holds a comma, a quote mark or a line break,
// or if `quote` asks for it (the first field of a file that begins with U+FEFF, which
// unquoted would read as a byte order mark).
void appendCsvField(std::string& out, std::string_view field, bool quote = false);

}  // namespace xllhost
