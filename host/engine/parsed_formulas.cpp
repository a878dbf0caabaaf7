#include "parsed_formulas.h"

#include <algorithm>

#include "side_by_side.h"

namespace xllhost {

namespace {

constexpr char16_t kCode = 1;  // begins a reference's code in a relative form

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
// What the parser reads as part of a name, a number or a reference.
bool isWordChar(char16_t c) {
  return isLetter(c) || isDigit(c) || c == u'_' || c == u'.' || c == u'\\' || c == u'$' ||
         c >= 0x80;
}

struct CellToken {
  std::size_t length = 0;
  bool fixedColumn = false;
  bool fixedRow = false;
  std::size_t letters = 0;
  std::size_t digits = 0;
  int32_t column = 0;  // 0-based
  int32_t row = 0;
};

// A cell reference of the sheet at s[i]: [$]letters[$]digits, not part of a longer word
// and not a sheet name, a function name or a spill range (those stay as they are).
std::optional<CellToken> cellTokenAt(std::u16string_view s, std::size_t i) {
  if (i > 0 && isWordChar(s[i - 1])) return std::nullopt;
  CellToken t;
  std::size_t j = i;
  if (j < s.size() && s[j] == u'$') {
    t.fixedColumn = true;
    ++j;
  }
  const std::size_t letters = j;
  while (j < s.size() && isLetter(s[j]) && j - letters < 4) ++j;
  t.letters = j - letters;
  if (t.letters == 0 || t.letters > 3) return std::nullopt;
  if (j < s.size() && s[j] == u'$') {
    t.fixedRow = true;
    ++j;
  }
  const std::size_t digits = j;
  while (j < s.size() && isDigit(s[j]) && j - digits < 8) ++j;
  t.digits = j - digits;
  if (t.digits == 0 || t.digits > 7 || s[digits] == u'0') return std::nullopt;
  if (j < s.size()) {
    const char16_t next = s[j];
    if (isWordChar(next) || next == u'!' || next == u'(' || next == u'#' || next == u'[')
      return std::nullopt;
  }
  int32_t column = 0;
  for (std::size_t k = letters; k < letters + t.letters; ++k) {
    column = column * 26 + ((s[k] | 0x20) - u'a' + 1);
  }
  int32_t row = 0;
  for (std::size_t k = digits; k < j; ++k) row = row * 10 + (s[k] - u'0');
  if (column > kMaxColumns || row > kMaxRows) return std::nullopt;
  t.column = column - 1;
  t.row = row - 1;
  t.length = j - i;
  return t;
}

void putNumber(Text& key, int32_t x) {
  const auto u = static_cast<uint32_t>(x);
  key.push_back(static_cast<char16_t>(u >> 16));
  key.push_back(static_cast<char16_t>(u & 0xFFFF));
}

// Copies s[i] and what belongs with it: a quoted text or sheet name whole (nothing in
// one is a reference); returns the index after it.
std::size_t copyPlain(std::u16string_view s, std::size_t i, Text& key) {
  const char16_t quote = s[i];
  if (quote != u'"' && quote != u'\'') {
    key.push_back(quote);
    return i + 1;
  }
  std::size_t j = i + 1;
  for (; j < s.size(); ++j) {
    if (s[j] != quote) continue;
    if (j + 1 < s.size() && s[j + 1] == quote) {
      ++j;  // a doubled quote inside
      continue;
    }
    ++j;
    break;
  }
  key.append(s.substr(i, std::min(j, s.size()) - i));
  return j;
}

// The formula of a column last given a key, which the next ones down are checked against.
struct Above {
  uint32_t form;
  std::u16string_view text;
  int32_t row = 0;
  std::vector<uint32_t> starts;  // its references' starts, where the scan found them
  std::vector<CellToken> tokens;  // and the references
};

// Whether `s`, in `row` of the column of `a`, has the relative form of `a`: the same
// text outside the row digits of a's references, and in place of those as many digits
// of a row at the same distance from its own (the same row where it has `$`). The scan
// then reads both alike, reference for reference, so copyKey gives both the same key.
// (It may say no where the keys are the same, letters in another case say: those get a
// key of their own made and looked up.)
bool sameFormAs(std::u16string_view s, int32_t row, const Above& a) {
  if (s.size() != a.text.size()) return false;
  std::size_t from = 0;
  for (std::size_t k = 0; k < a.starts.size(); ++k) {
    const std::size_t at = a.starts[k];
    const CellToken& t = a.tokens[k];
    // Up to the reference's row digits the same units (its `$` signs and letters, so
    // the same column), then as many digits: the scan takes it for a reference exactly
    // when it took a's (the units around both are the same too), with the row they give.
    const std::size_t digits = at + t.length - t.digits;
    if (s.substr(from, digits - from) != a.text.substr(from, digits - from)) return false;
    if (s[digits] == u'0') return false;
    int32_t r = 0;
    for (std::size_t d = digits; d < at + t.length; ++d) {
      if (!isDigit(s[d])) return false;
      r = r * 10 + (s[d] - u'0');
    }
    if (r > kMaxRows) return false;
    if (t.fixedRow ? r - 1 != t.row : r - 1 - row != t.row - a.row) return false;
    from = at + t.length;
  }
  return s.substr(from) == a.text.substr(from);
}

}  // namespace

Area ShiftedArea(const RefExpr& ref, Shift shift) {
  Area a = ref.areas.front();
  if (ref.moves == 0 || shift.none()) return a;
  if ((ref.moves & kMovesRowFirst) != 0) a.rwFirst += shift.rows;
  if ((ref.moves & kMovesRowLast) != 0) a.rwLast += shift.rows;
  if ((ref.moves & kMovesColumnFirst) != 0) a.colFirst += shift.columns;
  if ((ref.moves & kMovesColumnLast) != 0) a.colLast += shift.columns;
  // $A$5:A1 copied down to row 9 is A5:A9: one bound moved past the other.
  if (a.rwFirst > a.rwLast) std::swap(a.rwFirst, a.rwLast);
  if (a.colFirst > a.colLast) std::swap(a.colFirst, a.colLast);
  return a;
}

std::optional<Text> copyKey(std::u16string_view s, int32_t row, int32_t column,
                            std::vector<uint32_t>* starts) {
  Text key;
  key.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    const char16_t c = s[i];
    if (c == kCode) return std::nullopt;
    if (c != u'$' && !isLetter(c)) {
      if (c == u'"' || c == u'\'') {
        i = copyPlain(s, i, key);
        continue;
      }
      std::size_t end = i + 1;  // a run of what is neither a quote nor a word's start
      while (end < s.size() && s[end] != u'"' && s[end] != u'\'' && s[end] != u'$' &&
             !isLetter(s[end]) && s[end] != kCode) {
        ++end;
      }
      key.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    std::optional<CellToken> t = cellTokenAt(s, i);
    if (!t) {
      // No reference begins inside a word: the rest of it goes as it is.
      std::size_t end = i + 1;
      while (end < s.size() && isWordChar(s[end])) ++end;
      key.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (starts != nullptr) starts->push_back(static_cast<uint32_t>(i));
    key.push_back(kCode);
    // The shape: whatever of it differs, the parser may read differently.
    key.push_back(static_cast<char16_t>((t->fixedColumn ? 1 : 0) | (t->fixedRow ? 2 : 0) |
                                        (t->letters << 2) | (t->digits << 4)));
    putNumber(key, t->fixedColumn ? t->column : t->column - column);
    putNumber(key, t->fixedRow ? t->row : t->row - row);
    i += t->length;
  }
  return key;
}

void ParsedFormulas::clear() {
  groups_.clear();
  groupOf_.clear();
}

// The relative forms are found by several threads at once, each for a part of the
// formulas: a part lists its distinct forms in the order they first come and each
// formula's place in that list. The groups are then made on the calling thread from the
// parts' lists in order, just as one thread going through the formulas makes them, and
// only a form new to the whole workbook is parsed.
void ParsedFormulas::build(const Workbook& workbook, unsigned threads) {
  clear();
  const std::size_t n = workbook.formulaSlots();
  struct PartForm {
    const Text* key;             // in the part's index
    Workbook::FormulaId first;   // the part's first formula of this form
    std::vector<uint32_t> scanned;  // its references' starts, as the scan found them
  };
  struct Part {
    Workbook::FormulaId begin = 0, end = 0;
    std::unordered_map<Text, uint32_t> index;  // a form's place in `forms`
    std::vector<PartForm> forms;
    std::vector<uint32_t> formOf;  // by formula less `begin`; kAlone: none
    std::vector<uint32_t> groupOfForm;  // by place in `forms`; kAlone: none
  };
  constexpr std::size_t kMinFormulasPerPart = 4096;
  const std::size_t parts =
      std::clamp<std::size_t>(n / kMinFormulasPerPart, 1, std::max(1u, threads));
  std::vector<Part> part(parts);
  auto read = [&workbook](Part& p) {
    p.formOf.assign(p.end - p.begin, kAlone);
    std::vector<uint32_t> scanned;
    // A formula copied down is checked against the first of its copies above it (the
    // column's last formula given a key), which costs a comparison of the texts rather
    // than a key and its look-up.
    std::vector<std::optional<Above>> above;  // by column
    for (Workbook::FormulaId id = p.begin; id < p.end; ++id) {
      const Workbook::Formula* f = workbook.formula(id);
      if (f == nullptr) continue;
      const auto column = static_cast<std::size_t>(f->cell.column);
      if (column < above.size() && above[column] &&
          sameFormAs(f->text, f->cell.row, *above[column])) {
        p.formOf[id - p.begin] = above[column]->form;
        continue;
      }
      scanned.clear();
      std::optional<Text> key = copyKey(f->text, f->cell.row, f->cell.column, &scanned);
      if (!key) continue;
      auto [at, fresh] = p.index.try_emplace(std::move(*key), static_cast<uint32_t>(p.forms.size()));
      if (fresh) p.forms.push_back({&at->first, id, scanned});
      p.formOf[id - p.begin] = at->second;
      if (column >= above.size()) above.resize(column + 1);
      Above& a = above[column].emplace(Above{at->second, f->text, f->cell.row, scanned, {}});
      for (const uint32_t start : scanned) a.tokens.push_back(*cellTokenAt(f->text, start));
    }
  };
  for (std::size_t k = 0; k < parts; ++k) {
    part[k].begin = static_cast<Workbook::FormulaId>(n * k / parts);
    part[k].end = static_cast<Workbook::FormulaId>(n * (k + 1) / parts);
  }
  runSideBySide(parts, [&](std::size_t k) { read(part[k]); });
  std::unordered_map<Text, uint32_t> byKey;  // kAlone: a group that cannot share
  std::vector<uint32_t> parsedCorners;
  for (Part& p : part) {
    std::vector<uint32_t>& groupOfForm = p.groupOfForm;
    groupOfForm.assign(p.forms.size(), kAlone);
    for (std::size_t k = 0; k < p.forms.size(); ++k) {
      const PartForm& pf = p.forms[k];
      auto found = byKey.find(*pf.key);
      if (found != byKey.end()) {
        groupOfForm[k] = found->second;
        continue;
      }
      if (groups_.size() >= kMaxSharedForms) continue;
      const Workbook::Formula* f = workbook.formula(pf.first);
      parsedCorners.clear();
      ParseResult parsed = parseFormula(f->text, &parsedCorners);
      if (!parsed.ok() || parsedCorners != pf.scanned) {
        byKey.emplace(*pf.key, kAlone);
        continue;
      }
      const auto group = static_cast<uint32_t>(groups_.size());
      groups_.push_back(Group{std::move(parsed), f->cell.row, f->cell.column});
      byKey.emplace(*pf.key, group);
      groupOfForm[k] = group;
    }
  }
  // Each formula's group, part by part side by side.
  reserveSideBySide(groupOf_, n, static_cast<unsigned>(parts));
  groupOf_.resize(n);
  runSideBySide(parts, [&](std::size_t k) {
    Part& p = part[k];
    for (Workbook::FormulaId id = p.begin; id < p.end; ++id) {
      const uint32_t form = p.formOf[id - p.begin];
      groupOf_[id] = form != kAlone ? p.groupOfForm[form] : kAlone;
    }
    p = Part{};  // its keys and lists are done with
  });
}

ParsedFormulas::Form ParsedFormulas::form(const Workbook& workbook, Workbook::FormulaId id) const {
  Form out;
  const Workbook::Formula* f = workbook.formula(id);
  if (id < groupOf_.size() && groupOf_[id] != kAlone) {
    const Group& g = groups_[groupOf_[id]];
    out.parsed_ = &g.parsed;
    out.shift_ = Shift{f->cell.row - g.row, f->cell.column - g.column};
    out.group_ = groupOf_[id];
    return out;
  }
  out.own_ = std::make_unique<ParseResult>(parseFormula(f->text));
  out.parsed_ = out.own_.get();
  return out;
}

}  // namespace xllhost
