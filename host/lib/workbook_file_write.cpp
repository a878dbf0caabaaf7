// Writing .xlsx through libxlsxwriter.
#include <algorithm>
#include <map>

#include "formula.h"
#include "message.h"
#include "output.h"
#include "utf.h"
#include "workbook_file.h"

#ifdef XLLHOST_WORKBOOK_FILES
#include <xlsxwriter.h>
#endif

namespace xllhost {

namespace {

// Every UTF-16 unit from 0x80 up counts, surrogate halves included, so a non-ASCII name stays in
// one run. The dot and underscore must count too, or an existing _xll. prefix would be split from
// its name.
bool isNameChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'_' || c == u'.' || c >= 0x80;
}

// u8string() yields char8_t units, which are copied byte for byte; the UTF-8 result serves as
// libxlsxwriter's file name and in error messages.
std::string pathText(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

// Copies the formula in one pass of quoted runs, name runs and single characters, putting _xll.
// before add-in function names. With MyFn as an add-in function, SUM(MyFn(A1),"MyFn(") becomes
// SUM(_xll.MyFn(A1),"MyFn(").
Text withAddinPrefixes(std::u16string_view f,
                       const std::function<bool(const std::string&)>& isAddinFunction) {
  Text out;
  out.reserve(f.size() + 16);
  for (std::size_t i = 0; i < f.size();) {
    char16_t c = f[i];
    if (c == u'"' || c == u'\'') {  // a text or a quoted sheet name, doubled quotes inside
      std::size_t j = i + 1;
      // A doubled quote is stepped over as a pair; only a quote not followed by another ends the
      // run. In "a""b" j goes 1, 2, 4, 5 and stops at the last quote.
      while (j < f.size() && !(f[j] == c && (j + 1 >= f.size() || f[j + 1] != c))) {
        j += f[j] == c ? 2 : 1;
      }
      // Moves past the closing quote. With no closing quote j is already f.size(), and the min
      // keeps it there.
      j = std::min(j + 1, f.size());
      out += f.substr(i, j - i);
      i = j;
      continue;
    }
    if (isNameChar(c)) {
      std::size_t j = i;
      while (j < f.size() && isNameChar(f[j])) ++j;
      std::u16string_view name = f.substr(i, j - i);
      // Only a name directly followed by an opening parenthesis is a call, so cell references and
      // defined names pass unchanged. A name that already has the prefix in any case does not get
      // a second one.
      if (j < f.size() && f[j] == u'(' && isAddinFunction(utf16ToUtf8(name)) &&
          !(name.size() > 5 && equalsIgnoreCase(name.substr(0, 5), u"_xll."))) {
        out += u"_xll.";
      }
      out += name;
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

#ifndef XLLHOST_WORKBOOK_FILES

void writeXlsx(const Workbook&, const std::filesystem::path& file,
               const std::function<bool(const std::string&)>&) {
  throw WorkbookError(pathText(file) + ": this build of the host writes no .xlsx files");
}

#else

// Writes each sheet's used cells and comments, then a sheet listing the messages. Library errors
// are gathered in `failure` rather than thrown at once, so that control still reaches
// workbook_close, which frees the book.
void writeXlsx(const Workbook& workbook, const std::filesystem::path& file,
               const std::function<bool(const std::string&)>& isAddinFunction) {
  const std::string name = pathText(file);
  // Owned here until workbook_close, which writes the file and frees everything.
  lxw_workbook* book = workbook_new(name.c_str());
  if (!book) throw WorkbookError(name + ": cannot write the file");
  std::string failure;
  // Keeps only the first error, with the place it happened; later writes still go ahead.
  auto check = [&](lxw_error e, const std::string& where) {
    if (e != LXW_NO_ERROR && failure.empty()) failure = where + ": " + lxw_strerror(e);
  };
  // Messages for the same cell are joined with line breaks, because each cell gets a single
  // comment.
  std::map<std::pair<IDSHEET, std::pair<int32_t, int32_t>>, std::string> comments;
  for (const CellMessage& m : workbook.messages()) {
    std::string& c = comments[{m.cell.sheet, {m.cell.row, m.cell.column}}];
    if (!c.empty()) c += '\n';
    c += std::string(messageKindName(m.kind)) + ": " + m.text;
  }
  std::vector<std::string> names;
  for (IDSHEET sheet : workbook.sheets()) names.push_back(workbook.sheetName(sheet));
  for (IDSHEET sheet : workbook.sheets()) {
    lxw_worksheet* ws = workbook_add_worksheet(book, workbook.sheetName(sheet).c_str());
    if (!ws) {
      failure = "the sheet name '" + workbook.sheetName(sheet) + "' cannot be written";
      break;
    }
    if (sheet == workbook.activeSheet()) worksheet_activate(ws);
    std::optional<Area> used = workbook.usedRange(sheet);
    // The worksheet has already been added, so an empty sheet still appears in the file.
    if (!used) continue;
    auto write = [&](int32_t row, int32_t column, const Value& v, const Text* formula) {
      const std::string where = workbook.describe({sheet, row, column});
      const auto r = static_cast<lxw_row_t>(row);
      const auto c = static_cast<lxw_col_t>(column);
      if (formula) {
        std::string text = utf16ToUtf8(withAddinPrefixes(*formula, isAddinFunction));
        // The result is stored beside the formula as its cached value: numbers as numbers, every
        // other kind as its displayed text.
        if (v.is<double>()) {
          check(worksheet_write_formula_num(ws, r, c, text.c_str(), nullptr, v.as<double>()), where);
        } else {
          std::string shown = formatValue(v, &workbook);
          check(worksheet_write_formula_str(ws, r, c, text.c_str(), nullptr, shown.c_str()), where);
        }
      } else if (v.is<double>()) {
        check(worksheet_write_number(ws, r, c, v.as<double>(), nullptr), where);
      } else if (v.is<bool>()) {
        check(worksheet_write_boolean(ws, r, c, v.as<bool>() ? 1 : 0, nullptr), where);
      } else if (v.is<ErrorValue>()) {
        // An error constant is written as a formula made of its own text: #N/A becomes =#N/A with
        // #N/A as the cached result.
        std::string e = errorText(v.as<ErrorValue>().code);
        check(worksheet_write_formula_str(ws, r, c, ("=" + e).c_str(), nullptr, e.c_str()), where);
      } else if (v.is<Text>()) {
        check(worksheet_write_string(ws, r, c, utf16ToUtf8(v.as<Text>()).c_str(), nullptr), where);
      }
      auto comment = comments.find({sheet, {row, column}});
      if (comment != comments.end()) {
        check(worksheet_write_comment(ws, r, c, comment->second.c_str()), where);
      }
    };
    workbook.forEachCell(sheet, *used, [&](int32_t row, int32_t column, const Value& v) {
      write(row, column, v, workbook.formulaAt(sheet, row, column));
    });
    workbook.forEachFormula(sheet, *used, [&](Workbook::FormulaId id) {
      const Workbook::Formula* f = workbook.formula(id);
      // A formula whose cell holds Nil has no result yet, so it is written with #N/A as its cached
      // value.
      if (workbook.cell(sheet, f->cell.row, f->cell.column).is<Nil>()) {
        write(f->cell.row, f->cell.column, Value(ErrorValue{xlerrNA}), &f->text);  // not computed
      }
    });
  }
  if (failure.empty() && !workbook.messages().empty()) {
    std::string messagesName = "Messages";
    // Excel compares sheet names without regard to case, and so does this search. If "messages"
    // and "Messages 2" are taken, the loop settles on "Messages 3".
    for (int k = 2; std::any_of(names.begin(), names.end(), [&](const std::string& n) {
           return equalsIgnoreCase(utf8ToUtf16(n), utf8ToUtf16(messagesName));
         });
         ++k) {
      messagesName = "Messages " + std::to_string(k);
    }
    lxw_worksheet* ws = workbook_add_worksheet(book, messagesName.c_str());
    if (ws) {
      const char* heads[] = {"Cell", "Kind", "Message"};
      for (lxw_col_t c = 0; c < 3; ++c) check(worksheet_write_string(ws, 0, c, heads[c], nullptr), messagesName);
      lxw_row_t row = 1;
      for (const CellMessage& m : workbook.messages()) {
        // Row 0 holds the headings, so at most kMaxRows - 1 messages are listed; the rest are
        // dropped.
        if (row >= static_cast<lxw_row_t>(kMaxRows)) break;
        check(worksheet_write_string(ws, row, 0, workbook.describe(m.cell).c_str(), nullptr), messagesName);
        check(worksheet_write_string(ws, row, 1, messageKindName(m.kind), nullptr), messagesName);
        check(worksheet_write_string(ws, row, 2, m.text.substr(0, kMaxCellText).c_str(), nullptr),
              messagesName);
        ++row;
      }
    }
  }
  // Must run even after a failure, since it releases the book. It also writes the file, so one may
  // be left on disk although this function throws. The earlier failure is reported in preference
  // to the closing error.
  lxw_error closed = workbook_close(book);
  if (!failure.empty()) throw WorkbookError(name + ": " + failure);
  if (closed != LXW_NO_ERROR) throw WorkbookError(name + ": cannot write the file: " + lxw_strerror(closed));
}

#endif

}  // namespace xllhost
