#include "output.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "coerce.h"
#include "csv.h"
#include "formula.h"
#include "utf.h"

namespace xllhost {

namespace {

// The non-empty cells of a sheet (and its formula cells, computed or not), row by row.
// Entries point into the workbook, which must not change while they are in use.
struct Entry {
  int32_t row;
  int32_t column;
  Value value;  // a copy: the workbook hands out its cells' values as copies
  const Workbook::FormulaText* formula;
};

const Value kNotComputed{Nil{}};

std::vector<Entry> entries(const Workbook& workbook, IDSHEET sheet) {
  std::vector<Entry> out;
  std::optional<Area> used = workbook.usedRange(sheet);
  if (!used) return out;
  workbook.forEachCell(sheet, *used, [&](int32_t row, int32_t column, const Value& v) {
    out.push_back({row, column, v, workbook.formulaAt(sheet, row, column)});
  });
  workbook.forEachFormula(sheet, *used, [&](Workbook::FormulaId id) {
    const Workbook::Formula* f = workbook.formula(id);
    if (workbook.cell(sheet, f->cell.row, f->cell.column).is<Nil>()) {
      out.push_back({f->cell.row, f->cell.column, kNotComputed, &f->text});
    }
  });
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return a.row != b.row ? a.row < b.row : a.column < b.column;
  });
  return out;
}

std::string escapeControls(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

void pad(std::ostream& out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) out.put(' ');
}

}  // namespace

std::string formatValue(const Value& value, const Workbook* workbook) {
  struct Visitor {
    const Workbook* workbook;
    std::string operator()(const Nil&) const { return {}; }
    std::string operator()(const Missing&) const { return {}; }
    // As Excel shows a number for people: 15 significant digits (CSV and JSON keep
    // the whole double).
    std::string operator()(double x) const { return utf16ToUtf8(GeneralText(x)); }
    std::string operator()(bool b) const { return b ? "TRUE" : "FALSE"; }
    std::string operator()(const Text& t) const { return utf16ToUtf8(t); }
    std::string operator()(const ErrorValue& e) const { return errorText(e.code); }
    std::string operator()(const Array& a) const {
      std::string out = "{";
      for (std::size_t k = 0; k < a.cells.size(); ++k) {
        if (k > 0)
          out += (a.columns > 0 && k % static_cast<std::size_t>(a.columns) == 0) ? ";" : ",";
        const Value& cell = a.cells[k];
        if (cell.is<Text>()) {
          out += '"';
          for (char c : utf16ToUtf8(cell.as<Text>())) {
            if (c == '"') out += '"';
            out += c;
          }
          out += '"';
        } else {
          out += formatValue(cell, workbook);
        }
      }
      return out + "}";
    }
    std::string operator()(const Reference& r) const {
      std::string out;
      if (workbook && workbook->hasSheet(r.sheet)) {
        out = quoteSheetName(workbook->sheetNameWide(r.sheet)) + "!";
      }
      if (r.areas.size() != 1) out += "(";
      for (std::size_t k = 0; k < r.areas.size(); ++k) {
        if (k > 0) out += ",";
        out += areaName(r.areas[k]);
      }
      if (r.areas.size() != 1) out += ")";
      return out;
    }
  };
  return std::visit(Visitor{workbook}, value.v);
}

const char* typeName(const Value& value) {
  static constexpr const char* kNames[] = {"blank", "missing", "number", "boolean",
                                           "text",  "error",   "array",  "reference"};
  return kNames[value.v.index()];
}

void writeTable(std::ostream& out, const Workbook& workbook, IDSHEET sheet) {
  std::optional<Area> used = workbook.usedRange(sheet);
  if (!used) {
    out << "(empty)\n";
    return;
  }
  struct Shown {
    int32_t row, column;
    std::string text;
    std::size_t width;
    bool right;
  };
  std::vector<Shown> shown;
  for (const Entry& e : entries(workbook, sheet)) {
    std::string text = escapeControls(formatValue(e.value, &workbook));
    std::size_t width = displayWidth(text);
    shown.push_back({e.row, e.column, std::move(text), width, e.value.is<double>()});
  }
  const int32_t columns = used->colLast - used->colFirst + 1;
  std::vector<std::size_t> widths(static_cast<std::size_t>(columns));
  for (int32_t c = 0; c < columns; ++c) widths[c] = columnName(used->colFirst + c).size();
  for (const Shown& s : shown) {
    std::size_t& w = widths[s.column - used->colFirst];
    w = std::max(w, s.width);
  }
  const std::size_t rowWidth = std::to_string(int64_t{used->rwLast} + 1).size();

  pad(out, rowWidth);
  for (int32_t c = 0; c < columns; ++c) {
    std::string name = columnName(used->colFirst + c);
    out << "  " << name;
    if (c + 1 < columns) pad(out, widths[c] - name.size());
  }
  out << '\n';
  auto it = shown.begin();
  for (int32_t r = used->rwFirst; r <= used->rwLast; ++r) {
    std::string number = std::to_string(int64_t{r} + 1);
    pad(out, rowWidth - number.size());
    out << number;
    std::string line;
    std::size_t pending = 0;  // spaces owed before the next text; none at the line's end
    int32_t c = used->colFirst;
    for (; it != shown.end() && it->row == r; ++it) {
      for (; c < it->column; ++c) pending += 2 + widths[c - used->colFirst];
      std::size_t w = widths[c - used->colFirst];
      pending += 2;
      if (it->right) pending += w - it->width;
      pad(out, pending);
      out << it->text;
      pending = it->right ? 0 : w - it->width;
      ++c;
    }
    out << '\n';
  }
}

void writeNotes(std::ostream& out, const Workbook& workbook, IDSHEET sheet) {
  std::size_t width = 0;
  for (const CellMessage& m : workbook.messages()) {
    if (m.cell.sheet == sheet) width = std::max(width, cellName(m.cell.row, m.cell.column).size());
  }
  if (width == 0) return;
  out << "Notes\n";
  for (const CellMessage& m : workbook.messages()) {
    if (m.cell.sheet != sheet) continue;
    const std::string name = cellName(m.cell.row, m.cell.column);
    out << "  " << name;
    pad(out, width - name.size() + 2);
    out << messageKindName(m.kind) << ": " << escapeControls(m.text) << '\n';
  }
}

void writeTables(std::ostream& out, const Workbook& workbook) {
  bool first = true;
  for (IDSHEET sheet : workbook.sheets()) {
    if (!first) out << '\n';
    first = false;
    out << workbook.sheetName(sheet) << '\n';
    writeTable(out, workbook, sheet);
    writeNotes(out, workbook, sheet);
  }
}

namespace {

// A band of rows as CSV text: the line of each row from the band's first to the last
// that holds a cell, each with its line break.
struct CsvBand {
  std::string text;
  int32_t lastRow = -1;        // -1: the band holds no cell
  bool lastLineEmpty = false;  // its last line holds nothing but the line break
};

// Room the writing of a band needs, kept by each writer for the next band it writes:
// made anew for each band, these blocks (megabytes for 4,096 rows) were mapped and
// unmapped each time, and every map holds the other threads' page faults.
struct CsvScratch {
  struct Place {
    int32_t row, column;
    std::size_t begin, end;  // its field in `fields`
  };
  std::string fields;  // the band's fields as they were visited, each written for CSV
  std::vector<Place> visited, places;
  std::vector<std::size_t> rowStart, next;
};

void writeCsvBand(const Workbook& workbook, IDSHEET sheet, const Area& area, CsvBand& band,
                  CsvScratch& scratch) {
  // The band's fields are written as the cells are visited, column by column (no copy
  // of a value is kept), then put in the order of the rows by their positions alone:
  // counted out row by row, which keeps the workbook's order of columns within a row
  // (each row is sorted only if that order was not left to right).
  using Place = CsvScratch::Place;
  std::string& fields = scratch.fields;
  std::vector<Place>& visited = scratch.visited;
  std::vector<Place>& places = scratch.places;
  std::vector<std::size_t>& rowStart = scratch.rowStart;
  fields.clear();
  visited.clear();
  workbook.forEachCell(sheet, area, [&](int32_t r, int32_t c, const Value& v) {
    // A number's input text is its shortest form, ASCII: no round trip through UTF-16.
    const std::size_t begin = fields.size();
    std::string field = v.is<double>() ? writeNumber(v.as<double>()) : utf16ToUtf8(inputFor(v));
    const bool startsFile = r == 0 && c == 0 && field.starts_with("\xEF\xBB\xBF");
    appendCsvField(fields, field, startsFile);
    visited.push_back({r, c, begin, fields.size()});  // a formula not yet computed is no cell
  });
  rowStart.assign(static_cast<std::size_t>(area.rows()) + 1, 0);
  for (const Place& p : visited) ++rowStart[static_cast<std::size_t>(p.row - area.rwFirst) + 1];
  for (std::size_t r = 1; r < rowStart.size(); ++r) rowStart[r] += rowStart[r - 1];
  places.resize(visited.size());
  {
    std::vector<std::size_t>& next = scratch.next;
    next.assign(rowStart.begin(), rowStart.end() - 1);
    for (const Place& p : visited) {
      places[next[static_cast<std::size_t>(p.row - area.rwFirst)]++] = p;
    }
  }
  for (std::size_t r = 0; r + 1 < rowStart.size(); ++r) {
    auto first = places.begin() + static_cast<std::ptrdiff_t>(rowStart[r]);
    auto last = places.begin() + static_cast<std::ptrdiff_t>(rowStart[r + 1]);
    auto byColumn = [](const Place& x, const Place& y) { return x.column < y.column; };
    if (!std::is_sorted(first, last, byColumn)) std::sort(first, last, byColumn);
  }
  band.text.clear();
  band.lastRow = -1;
  int32_t row = area.rwFirst;
  int32_t column = 0;
  std::size_t lineStart = 0;
  for (const Place& p : places) {
    for (; row < p.row; ++row) {
      band.text += '\n';
      column = 0;
      lineStart = band.text.size();
    }
    for (; column < p.column; ++column) band.text += ',';
    band.text.append(fields, p.begin, p.end - p.begin);
  }
  if (places.empty()) return;
  band.lastRow = row;
  band.lastLineEmpty = band.text.size() == lineStart;
  band.text += '\n';
}

}  // namespace

void writeCsv(std::ostream& out, const Workbook& workbook, IDSHEET sheet, unsigned threads) {
  const std::optional<Area> used = workbook.usedRange(sheet);
  if (!used) return;
  // Band by band of rows, so that the cells in order never need a list of them all.
  // With several threads, each writes the lines of the bands it takes, at most two
  // bands per thread ahead of this one, which writes them out in order, a band at a
  // time. Up to sixteen writers (the formula book's 1,000,000 rows of eleven cells: 1.0 s
  // on one thread, 0.15 s on eight, 0.10 s on fifteen); each holds two bands of text.
  // With threads, bands of 1,024 to 4,096 rows, some eight for each writer: a sheet of
  // 100,000 rows in bands of 4,096 kept no more than twelve writers busy (0.018 s, 0.012
  // s in bands of 1,024), a million rows in bands of 1,024 joined more bands than it
  // gained (0.093 s, 0.106 s).
  constexpr unsigned kMostWriters = 16;
  const int32_t kBand =
      threads > 1
          ? static_cast<int32_t>(std::clamp<int64_t>(
                int64_t{used->rows()} / (8 * int64_t{std::clamp(threads, 1u, kMostWriters)}), 1024,
                4096))
          : 16384;
  const std::size_t bands = static_cast<std::size_t>((int64_t{used->rows()} + kBand - 1) / kBand);
  threads = static_cast<unsigned>(
      std::clamp<std::size_t>(bands / 2, 1, std::clamp(threads, 1u, kMostWriters)));
  const std::size_t window = threads > 1 ? 2 * std::size_t{threads} : 1;
  auto areaOf = [&](std::size_t k) {
    const int64_t first = used->rwFirst + int64_t{kBand} * static_cast<int64_t>(k);
    return Area{static_cast<int32_t>(first),
                static_cast<int32_t>(std::min<int64_t>(first + kBand - 1, used->rwLast)),
                used->colFirst, used->colLast};
  };
  enum : uint8_t { kWaiting, kReady, kFailed };
  std::vector<CsvBand> ring(window);
  std::vector<uint8_t> state(window, kWaiting);  // of the band in each place of the ring
  std::mutex lock;
  std::condition_variable changed;
  std::size_t taken = 0;   // bands handed to the writers
  std::size_t joined = 0;  // bands joined into lines
  bool stop = false;
  auto writer = [&] {
    CsvScratch scratch;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return stop || taken >= bands || taken < joined + window; });
      if (stop || taken >= bands) return;
      const std::size_t k = taken++;
      guard.unlock();
      uint8_t done = kReady;
      try {
        writeCsvBand(workbook, sheet, areaOf(k), ring[k % window], scratch);
      } catch (...) {
        done = kFailed;  // written again by the joining thread, which meets the fault itself
      }
      guard.lock();
      state[k % window] = done;
      changed.notify_all();
    }
  };
  std::vector<std::thread> writers;
  struct Ending {  // the writers stop and end, however this function leaves
    std::function<void()> end;
    ~Ending() { end(); }
  } ending{[&] {
    {
      std::lock_guard<std::mutex> guard(lock);
      stop = true;
    }
    changed.notify_all();
    for (std::thread& w : writers) w.join();
  }};
  try {
    for (unsigned t = 0; t < threads && threads > 1; ++t) writers.emplace_back(writer);
  } catch (const std::system_error&) {
    // fewer writers, or none: this thread writes what they leave
  }
  // Each row from the first of the sheet to the last that holds a cell has its line;
  // a sheet whose only line is empty (one empty text in A1) writes nothing.
  int64_t next = 0;  // the row of the next line to write
  const std::string breaks(kBand, '\n');
  CsvScratch scratch;  // for the bands this thread writes itself
  for (std::size_t k = 0; k < bands; ++k) {
    CsvBand& band = ring[k % window];
    if (writers.empty()) {
      writeCsvBand(workbook, sheet, areaOf(k), band, scratch);
    } else {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return state[k % window] != kWaiting; });
      if (state[k % window] == kFailed) {
        guard.unlock();
        writeCsvBand(workbook, sheet, areaOf(k), band, scratch);
      }
    }
    if (band.lastRow > 0 || (band.lastRow == 0 && !band.lastLineEmpty)) {
      for (int64_t gap = areaOf(k).rwFirst - next; gap > 0; gap -= kBand) {
        out.write(breaks.data(), static_cast<std::streamsize>(std::min<int64_t>(gap, kBand)));
      }
      out.write(band.text.data(), static_cast<std::streamsize>(band.text.size()));
      next = int64_t{band.lastRow} + 1;
    }
    if (!writers.empty()) {
      std::lock_guard<std::mutex> guard(lock);
      state[k % window] = kWaiting;
      ++joined;
      changed.notify_all();
    }
  }
}

namespace {

// One value in dump(2)'s layout, its lines after the first moved right by `indent`
// spaces (texts are escaped: no value holds a line break of its own).
void writeJsonPart(std::ostream& out, const nlohmann::json& part, std::size_t indent) {
  const std::string text = part.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string margin(indent, ' ');
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.write(text.data() + start, static_cast<std::streamsize>(nl + 1 - start));
    out << margin;
  }
  out.write(text.data() + start, static_cast<std::streamsize>(text.size() - start));
}

// An array at `indent` of `count` elements, each made by `element(i)` as it is written.
template <typename Element>
void writeJsonArray(std::ostream& out, std::size_t count, std::size_t indent, Element element) {
  if (count == 0) {
    out << "[]";
    return;
  }
  const std::string inner(indent + 2, ' ');
  out << '[';
  for (std::size_t i = 0; i < count; ++i) {
    out << '\n' << inner;
    writeJsonPart(out, element(i), indent + 2);
    if (i + 1 < count) out << ',';
  }
  out << '\n' << std::string(indent, ' ') << ']';
}

}  // namespace

// The document is written as it goes, in the layout of nlohmann's dump(2) of the whole
// (an object's keys in their order: activeSheet, messages, sheets; a sheet's cells and
// name; a cell's address, formula, type, value), one cell's object at a time: a sheet of
// millions of cells never becomes one tree (3,145,728 cells took 2.4 GB that way).
void writeJsonValue(std::ostream& out, const Workbook& workbook, std::size_t indent) {
  using nlohmann::json;
  auto jsonValue = [](const Value& v) -> json {
    if (v.is<double>()) {
      double x = v.as<double>();
      if (std::trunc(x) == x && std::fabs(x) < 9007199254740992.0) {
        return static_cast<int64_t>(x);
      }
      return x;
    }
    if (v.is<bool>()) return v.as<bool>();
    if (v.is<Nil>() || v.is<Missing>()) return nullptr;
    return formatValue(v);
  };
  const std::string margin(indent, ' ');
  auto line = [&](std::size_t more) { out << '\n' << margin << std::string(more, ' '); };
  out << '{';
  line(2);
  out << "\"activeSheet\": ";
  writeJsonPart(out, json(workbook.sheetName(workbook.activeSheet())), indent + 2);
  out << ',';
  line(2);
  out << "\"messages\": ";
  const auto& messages = workbook.messages();
  writeJsonArray(out, messages.size(), indent + 2, [&](std::size_t i) {
    const CellMessage& m = messages[i];
    return json{{"cell", workbook.describe(m.cell)},
                {"sheet", workbook.sheetName(m.cell.sheet)},
                {"address", cellName(m.cell.row, m.cell.column)},
                {"kind", messageKindName(m.kind)},
                {"message", m.text}};
  });
  out << ',';
  line(2);
  out << "\"sheets\": ";
  const std::vector<IDSHEET>& sheets = workbook.sheets();
  if (sheets.empty()) {
    out << "[]";
  } else {
    out << '[';
    for (std::size_t s = 0; s < sheets.size(); ++s) {
      const std::vector<Entry> cells = entries(workbook, sheets[s]);
      line(4);
      out << '{';
      line(6);
      out << "\"cells\": ";
      writeJsonArray(out, cells.size(), indent + 6, [&](std::size_t i) {
        const Entry& e = cells[i];
        json cell = {{"address", cellName(e.row, e.column)},
                     {"type", typeName(e.value)},
                     {"value", jsonValue(e.value)}};
        if (e.formula) cell["formula"] = utf16ToUtf8(*e.formula);
        return cell;
      });
      out << ',';
      line(6);
      out << "\"name\": ";
      writeJsonPart(out, json(workbook.sheetName(sheets[s])), indent + 6);
      line(4);
      out << '}';
      if (s + 1 < sheets.size()) out << ',';
    }
    line(2);
    out << ']';
  }
  line(0);
  out << '}';
}

void writeJson(std::ostream& out, const Workbook& workbook) {
  writeJsonValue(out, workbook, 0);
  out << '\n';
}

}  // namespace xllhost
