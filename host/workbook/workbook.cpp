#include "workbook.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <tuple>
#include <sstream>

#include "csv.h"
#include "formula.h"
#include "side_by_side.h"
#include "phase_times.h"
#include "utf.h"
#include "workbook_file.h"

namespace xllhost {

namespace {

std::string pathText(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string position(int64_t row, int64_t column) {
  return "row " + std::to_string(row + 1) + ", column " + std::to_string(column + 1);
}

}  // namespace

CellInput readInput(std::u16string_view text) {
  if (text.empty()) return {Nil{}, std::nullopt};
  if (text[0] == u'=') return {Nil{}, Text(text)};
  if (text[0] == u'\'') return {Text(text.substr(1)), std::nullopt};
  if (equalsIgnoreCase(text, u"TRUE")) return {true, std::nullopt};
  if (equalsIgnoreCase(text, u"FALSE")) return {false, std::nullopt};
  if (text[0] == u'#') {
    if (std::optional<int32_t> code = errorFromText(text)) return {ErrorValue{*code}, std::nullopt};
  }
  if (std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; })) {
    std::string ascii(text.begin(), text.end());
    if (std::optional<double> x = readNumber(ascii)) return {*x, std::nullopt};
  }
  return {Text(text), std::nullopt};
}

Text inputFor(const Value& value) {
  if (const double* x = std::get_if<double>(&value.v)) return utf8ToUtf16(writeNumber(*x));
  if (const bool* b = std::get_if<bool>(&value.v)) return *b ? u"TRUE" : u"FALSE";
  if (const ErrorValue* e = std::get_if<ErrorValue>(&value.v)) {
    return utf8ToUtf16(errorText(e->code));
  }
  if (const Text* t = std::get_if<Text>(&value.v)) {
    CellInput back = readInput(*t);
    if (!back.formula && back.value.is<Text>() && back.value.as<Text>() == *t) return *t;
    return u"'" + *t;
  }
  return Text();
}

// ---- a cell's value ----

void Workbook::Cell::set(Value&& v) {
  if (v.is<Nil>()) {
    kind_ = Kind::Nil;
  } else if (const double* x = std::get_if<double>(&v.v)) {
    kind_ = Kind::Number;
    store(*x);
  } else if (const bool* b = std::get_if<bool>(&v.v)) {
    kind_ = Kind::Boolean;
    store(*b);
  } else if (const ErrorValue* e = std::get_if<ErrorValue>(&v.v)) {
    kind_ = Kind::Error;
    store(e->code);
  } else if (Text* t = std::get_if<Text>(&v.v); t != nullptr && t->size() <= kShort) {
    kind_ = Kind::ShortText;
    length_ = static_cast<uint8_t>(t->size());
    std::memcpy(bytes_, t->data(), t->size() * sizeof(char16_t));
  } else if (t != nullptr) {
    kind_ = Kind::LongText;
    store(new Text(std::move(*t)));
  } else {
    kind_ = Kind::Other;
    store(new Value(std::move(v)));
  }
}

void Workbook::Cell::release() {
  if (kind_ == Kind::LongText) delete load<Text*>();
  if (kind_ == Kind::Other) delete load<Value*>();
  kind_ = Kind::Nil;
}

void Workbook::Cell::copyFrom(const Cell& o) {
  kind_ = o.kind_;
  length_ = o.length_;
  std::memcpy(bytes_, o.bytes_, sizeof bytes_);
  if (kind_ == Kind::LongText) store(new Text(*o.load<Text*>()));
  if (kind_ == Kind::Other) store(new Value(*o.load<Value*>()));
}

Value Workbook::Cell::value() const {
  Value v;
  valueInto(v);
  return v;
}

void Workbook::Cell::valueInto(Value& out) const {
  switch (kind_) {
    case Kind::Nil:
      out.v.emplace<Nil>();
      return;
    case Kind::Number:
      out.v.emplace<double>(load<double>());
      return;
    case Kind::Boolean:
      out.v.emplace<bool>(load<bool>());
      return;
    case Kind::Error:
      out.v.emplace<ErrorValue>(ErrorValue{load<int32_t>()});
      return;
    case Kind::ShortText: {
      char16_t units[kShort];
      std::memcpy(units, bytes_, length_ * sizeof(char16_t));
      if (Text* t = std::get_if<Text>(&out.v)) {
        t->assign(units, length_);
      } else {
        out.v.emplace<Text>(units, length_);
      }
      return;
    }
    case Kind::LongText:
      if (Text* t = std::get_if<Text>(&out.v)) {
        *t = *load<Text*>();
      } else {
        out.v.emplace<Text>(*load<Text*>());
      }
      return;
    case Kind::Other:
      out = *load<Value*>();
      return;
  }
}

// ---- sheets ----

IDSHEET Workbook::addSheet(std::string_view utf8Name) {
  std::size_t bad = 0;
  std::optional<Text> wide = utf8ToUtf16Strict(utf8Name, &bad);
  std::string quoted = "'";  // built by appending: gcc 12 -O3 misreads "x" + string
  quoted.append(utf8Name).append("'");
  if (!wide) throw WorkbookError("sheet name " + quoted + " is not valid UTF-8");
  if (wide->empty()) throw WorkbookError("a sheet name cannot be empty");
  if (codePointCount(*wide) > 31) {
    throw WorkbookError("sheet name " + quoted + " is longer than 31 characters");
  }
  if (wide->find_first_of(u":\\/?*[]") != Text::npos) {
    throw WorkbookError("sheet name " + quoted + " holds one of : \\ / ? * [ ]");
  }
  if (wide->front() == u'\'' || wide->back() == u'\'') {
    throw WorkbookError("sheet name " + quoted + " begins or ends with an apostrophe");
  }
  if (sheetByName(std::u16string_view(*wide)) != 0) {
    throw WorkbookError("the workbook already has a sheet named " + quoted);
  }
  Sheet s;
  s.id = kFirstSheetId + sheetList_.size();
  s.name = std::string(utf8Name);
  s.wideName = std::move(*wide);
  sheetList_.push_back(std::move(s));
  order_.push_back(sheetList_.back().id);
  if (active_ == 0) active_ = sheetList_.back().id;
  return sheetList_.back().id;
}

void Workbook::setActiveSheet(IDSHEET sheet) { active_ = mustFind(sheet).id; }

IDSHEET Workbook::sheetByName(std::u16string_view name) const {
  for (const Sheet& s : sheetList_) {
    if (equalsIgnoreCase(s.wideName, name)) return s.id;
  }
  return 0;
}

IDSHEET Workbook::sheetByName(std::string_view utf8Name) const {
  return sheetByName(std::u16string_view(utf8ToUtf16(utf8Name)));
}

namespace {
std::u16string folded(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = foldCase(c);
  return out;
}
}  // namespace

void Workbook::defineName(DefinedName name) {
  std::vector<std::size_t>& same = nameIndex_[folded(name.name)];
  for (std::size_t k : same) {
    if (names_[k].scope == name.scope) {
      names_[k] = std::move(name);
      return;
    }
  }
  same.push_back(names_.size());
  names_.push_back(std::move(name));
}

// A formula may use a name in every one of a million cells: found by its folded
// spelling, not by a walk over the workbook's names.
const Workbook::DefinedName* Workbook::findName(std::u16string_view name, IDSHEET sheet) const {
  auto it = nameIndex_.find(folded(name));
  if (it == nameIndex_.end()) return nullptr;
  const DefinedName* global = nullptr;
  for (std::size_t k : it->second) {
    const DefinedName& n = names_[k];
    if (n.scope == sheet && sheet != 0) return &n;
    if (n.scope == 0) global = &n;
  }
  return global;
}

void Workbook::addTable(Table table) { tables_.push_back(std::move(table)); }

const Workbook::Table* Workbook::tableByName(std::u16string_view name) const {
  for (const Table& t : tables_) {
    if (equalsIgnoreCase(t.name, name)) return &t;
  }
  return nullptr;
}

const Workbook::Table* Workbook::tableAt(IDSHEET sheet, int32_t row, int32_t column) const {
  for (const Table& t : tables_) {
    if (t.sheet == sheet && row >= t.range.rwFirst && row <= t.range.rwLast &&
        column >= t.range.colFirst && column <= t.range.colLast)
      return &t;
  }
  return nullptr;
}

const std::string& Workbook::sheetName(IDSHEET sheet) const {
  static const std::string none;
  const Sheet* s = find(sheet);
  return s ? s->name : none;
}

const Text& Workbook::sheetNameWide(IDSHEET sheet) const {
  static const Text none;
  const Sheet* s = find(sheet);
  return s ? s->wideName : none;
}

std::optional<Area> Workbook::usedRange(IDSHEET sheet) const {
  const Sheet* s = find(sheet);
  return s ? s->cells.bounds() : std::nullopt;
}

Workbook::Sheet& Workbook::mustFind(IDSHEET sheet) {
  const Sheet* s = find(sheet);
  if (!s) throw WorkbookError("no sheet with identifier " + std::to_string(sheet));
  return const_cast<Sheet&>(*s);
}

// ---- cells ----

void Workbook::checkPosition(const Sheet& s, int32_t row, int32_t column) {
  if (row < 0 || row >= kMaxRows || column < 0 || column >= kMaxColumns) {
    throw WorkbookError("sheet '" + s.name + "': " + position(row, column) +
                        " is outside the sheet (1,048,576 rows, 16,384 columns)");
  }
}

void Workbook::dropFormula(Sheet& s, int32_t row, int32_t column) {
  if (const FormulaId* id = s.formulas.find(row, column)) {
    const FormulaId gone = *id;
    dropSpill(gone);
    formulas_[gone] = Formula();  // the slot stays, its id unused from now on
    s.formulas.erase(row, column);
  }
}

void Workbook::takeFromSpill(Sheet& s, int32_t row, int32_t column) {
  if (s.spilled.erase(row, column)) s.cells.erase(row, column);
}

void Workbook::cellChanged(IDSHEET sheet, int32_t row, int32_t column) const {
  matchCache_.cellChanged(sheet, row, column);
  criteriaCache_.cellChanged(sheet, row, column);
}

void Workbook::columnReshaped(IDSHEET sheet, int32_t column) const {
  matchCache_.columnReshaped(sheet, column);
  criteriaCache_.columnReshaped(sheet, column);
}

void Workbook::columnsReshaped(IDSHEET sheet, int32_t first, int32_t last) const {
  for (int32_t c = first; c <= last; ++c) columnReshaped(sheet, c);
}

void Workbook::lookupIndexesCleared() const {
  matchCache_.clear();
  criteriaCache_.clear();
}

void Workbook::dropSpill(FormulaId id) {
  if (id >= formulas_.size() || formulas_[id].cell.sheet == 0 || !formulas_[id].spill()) return;
  Formula& f = formulas_[id];
  Sheet& s = mustFind(f.cell.sheet);
  const Area a = *f.spill();
  s.cells.eraseIf(a, [&](int32_t row, int32_t column, const Cell&) {
    const FormulaId* anchor = s.spilled.find(row, column);
    return anchor != nullptr && *anchor == id;
  });
  s.spilled.eraseIf(a, [&](int32_t, int32_t, FormulaId anchor) { return anchor == id; });
  columnsReshaped(f.cell.sheet, a.colFirst, a.colLast);
  f.extras().spill.reset();
  f.extras().arrayFormula = false;
  if (f.array()) arraysToPlace_ = true;  // placed again before the next calculation
}

void Workbook::setArrayFormula(IDSHEET sheet, const Area& range, Text formula) {
  setFormula(sheet, range.rwFirst, range.colFirst, std::move(formula));
  Sheet& s = mustFind(sheet);
  checkPosition(s, range.rwLast, range.colLast);
  const FormulaId id = *s.formulas.find(range.rwFirst, range.colFirst);
  formulas_[id].extras().array = range;
  placeArrayFormula(id);
}

void Workbook::placeArrayFormulas() {
  if (!arraysToPlace_) return;
  arraysToPlace_ = false;
  for (FormulaId id = 0; id < formulas_.size(); ++id) {
    const Formula& f = formulas_[id];
    if (f.cell.sheet != 0 && f.array() && !f.arrayFormula()) placeArrayFormula(id);
  }
}

void Workbook::placeArrayFormula(FormulaId id) {
  const Area range = *formulas_[id].array();
  const IDSHEET sheet = formulas_[id].cell.sheet;
  Sheet& s = mustFind(sheet);
  if (range.rows() == 1 && range.columns() == 1) return;
  for (int32_t r = range.rwFirst; r <= range.rwLast; ++r) {
    for (int32_t c = range.colFirst; c <= range.colLast; ++c) {
      if (r == range.rwFirst && c == range.colFirst) continue;
      dropFormula(s, r, c);
      s.cells.insert(r, c, Cell());
      s.spilled.insert(r, c, id);
    }
  }
  columnsReshaped(sheet, range.colFirst, range.colLast);
  formulas_[id].extras().spill = range;
  formulas_[id].extras().arrayFormula = true;
}

void Workbook::setSpillArea(FormulaId id, std::optional<Area> area) {
  dropSpill(id);
  if (!area || id >= formulas_.size() || formulas_[id].cell.sheet == 0) return;
  Formula& f = formulas_[id];
  Sheet& s = mustFind(f.cell.sheet);
  for (int32_t r = area->rwFirst; r <= area->rwLast; ++r) {
    for (int32_t c = area->colFirst; c <= area->colLast; ++c) {
      if (r == f.cell.row && c == f.cell.column) continue;
      s.cells.insert(r, c, Cell());
      s.spilled.insert(r, c, id);
    }
  }
  columnsReshaped(f.cell.sheet, area->colFirst, area->colLast);
  f.extras().spill = area;
}

std::optional<Workbook::FormulaId> Workbook::spilledFrom(IDSHEET sheet, int32_t row,
                                                         int32_t column) const {
  const Sheet* s = find(sheet);
  if (!s) return std::nullopt;
  const FormulaId* id = s->spilled.find(row, column);
  return id ? std::optional<FormulaId>(*id) : std::nullopt;
}

void Workbook::setSpilledValue(IDSHEET sheet, int32_t row, int32_t column, Value value) {
  Sheet* s = const_cast<Sheet*>(find(sheet));
  if (!s || !s->spilled.find(row, column)) return;
  cellChanged(sheet, row, column);
  *s->cells.find(row, column) = std::move(value);
}

void Workbook::forEachSpillAnchor(IDSHEET sheet, const Area& area,
                                  const std::function<void(FormulaId)>& f) const {
  const Sheet* s = find(sheet);
  if (!s || s->spilled.size() == 0) return;
  FormulaId last = UINT32_MAX;
  s->spilled.forEach(area, [&](int32_t, int32_t, FormulaId id) {
    if (id != last) f(id);
    last = id;
  });
}

std::optional<CellAddress> Workbook::firstOccupied(IDSHEET sheet, const Area& area,
                                                   CellAddress except) const {
  const Sheet* s = find(sheet);
  if (!s) return std::nullopt;
  std::optional<CellAddress> first;
  s->cells.forEach(area, [&](int32_t row, int32_t column, const Cell&) {
    if (row == except.row && column == except.column) return;
    if (s->spilled.find(row, column)) return;
    CellAddress at{sheet, row, column};
    if (!first || std::tie(row, column) < std::tie(first->row, first->column)) first = at;
  });
  return first;
}

void Workbook::setValue(IDSHEET sheet, int32_t row, int32_t column, Value value) {
  Sheet& s = mustFind(sheet);
  checkPosition(s, row, column);
  auto fail = [&](const char* what) {
    throw WorkbookError(describe({sheet, row, column}) + ": " + what);
  };
  if (value.is<Missing>() || value.is<Array>() || value.is<Reference>()) {
    fail("a cell holds a number, boolean, text, error or nothing");
  }
  if (value.is<Text>() && value.as<Text>().size() > kMaxCellText) {
    fail("text longer than 32767 characters");
  }
  if (value.is<double>() && !std::isfinite(value.as<double>())) {
    fail("a cell holds finite numbers only");
  }
  dropFormula(s, row, column);
  takeFromSpill(s, row, column);
  const size_t before = s.cells.size();
  if (value.is<Nil>()) {
    s.cells.erase(row, column);
  } else {
    s.cells.insert(row, column, Cell(std::move(value)));
  }
  if (s.cells.size() != before) {
    columnReshaped(sheet, column);
  } else {
    cellChanged(sheet, row, column);
  }
}

void Workbook::setFormula(IDSHEET sheet, int32_t row, int32_t column, Text formula) {
  setFormulaText(sheet, row, column, formula);
}

void Workbook::setFormulaText(IDSHEET sheet, int32_t row, int32_t column,
                              std::u16string_view formula) {
  Sheet& s = mustFind(sheet);
  checkPosition(s, row, column);
  if (formula.empty() || formula[0] != u'=') {
    throw WorkbookError(describe({sheet, row, column}) + ": a formula begins with =");
  }
  if (formula.size() > kMaxCellText) {
    throw WorkbookError(describe({sheet, row, column}) + ": formula longer than 32767 characters");
  }
  if (FormulaId* id = s.formulas.find(row, column)) {
    Formula& f = formulas_[*id];
    f.text = FormulaText(formula);
    if (f.extras_) {
      f.extras_->saved.reset();
      f.extras_->array.reset();
    }
    if (*id < legacy_.size()) legacy_[*id] = false;
    *s.cells.find(row, column) = Cell();
    cellChanged(sheet, row, column);
    return;
  }
  takeFromSpill(s, row, column);
  const size_t before = s.cells.size();
  FormulaId id = static_cast<FormulaId>(formulas_.size());
  formulas_.emplace_back(CellAddress{sheet, row, column}, formula);
  s.formulas.insert(row, column, id);
  s.cells.insert(row, column, Cell());
  if (s.cells.size() != before) {
    columnReshaped(sheet, column);
  } else {
    cellChanged(sheet, row, column);
  }
}

void Workbook::setInput(IDSHEET sheet, int32_t row, int32_t column, std::u16string_view input) {
  if (!input.empty() && input[0] == u'=') {  // the text as it is, copied once
    setFormulaText(sheet, row, column, input);
    return;
  }
  CellInput in = readInput(input);
  if (in.formula) {
    setFormula(sheet, row, column, std::move(*in.formula));
  } else {
    setValue(sheet, row, column, std::move(in.value));
  }
}

void Workbook::setInput(IDSHEET sheet, int32_t row, int32_t column, std::string_view utf8Input) {
  setInput(sheet, row, column, std::u16string_view(utf8ToUtf16(utf8Input)));
}

Value Workbook::cell(IDSHEET sheet, int32_t row, int32_t column) const {
  const Sheet* s = find(sheet);
  if (!s) return Nil{};
  const Cell* c = s->cells.find(row, column);
  return c ? c->value() : Value(Nil{});
}

const Value& Workbook::cellView(IDSHEET sheet, int32_t row, int32_t column, Value& spare) const {
  static const Value kNil;
  const Sheet* s = find(sheet);
  if (!s) return kNil;
  const Cell* c = s->cells.find(row, column);
  if (c == nullptr || c->isNil()) return kNil;
  c->valueInto(spare);
  return spare;
}

void Workbook::walkLine(IDSHEET sheet, const Area& line, LineVisitor visit) const {
  const Sheet* s = find(sheet);
  if (!s) return;
  const bool down = line.columns() == 1;
  Value v;
  s->cells.forEachWhile(line, [&](int32_t row, int32_t column, const Cell& c) {
    if (c.isNil()) return true;
    c.valueInto(v);
    return visit(down ? int64_t{row} - line.rwFirst : int64_t{column} - line.colFirst, v);
  });
}

void Workbook::forEachCell(IDSHEET sheet, const Area& area, const CellVisitor& visit) const {
  const Sheet* s = find(sheet);
  if (!s) return;
  Value v;
  s->cells.forEach(area, [&](int32_t row, int32_t column, const Cell& c) {
    if (c.isNil()) return;
    c.valueInto(v);
    visit(row, column, v);
  });
}

// ---- formulas ----

const Workbook::Formula::Extras Workbook::Formula::kNone{};

Workbook::FormulaText::FormulaText(std::u16string_view text) {
  if (text.size() > kMaxCellText) throw WorkbookError("formula longer than 32767 characters");
  auto block = std::make_unique_for_overwrite<char16_t[]>(text.size() + 1);
  block[0] = static_cast<char16_t>(text.size());
  std::copy(text.begin(), text.end(), block.get() + 1);
  bits_ = reinterpret_cast<std::uintptr_t>(block.release());
}

Workbook::FormulaText::FormulaText(std::u16string_view text, char16_t* place) {
  if (text.size() > kMaxCellText) throw WorkbookError("formula longer than 32767 characters");
  place[0] = static_cast<char16_t>(text.size());
  std::copy(text.begin(), text.end(), place + 1);
  bits_ = reinterpret_cast<std::uintptr_t>(place) | kKept;
}

const Workbook::FormulaText* Workbook::formulaAt(IDSHEET sheet, int32_t row,
                                                 int32_t column) const {
  std::optional<FormulaId> id = formulaIdAt(sheet, row, column);
  return id ? &formulas_[*id].text : nullptr;
}

std::optional<Workbook::FormulaId> Workbook::formulaIdAt(IDSHEET sheet, int32_t row,
                                                         int32_t column) const {
  const Sheet* s = find(sheet);
  if (!s) return std::nullopt;
  const FormulaId* id = s->formulas.find(row, column);
  return id ? std::optional<FormulaId>(*id) : std::nullopt;
}

void Workbook::forEachFormula(IDSHEET sheet, const Area& area,
                              const std::function<void(FormulaId)>& f) const {
  const Sheet* s = find(sheet);
  if (!s) return;
  s->formulas.forEach(area, [&](int32_t, int32_t, FormulaId id) { f(id); });
}

void Workbook::expect(IDSHEET sheet, std::size_t rows, std::size_t formulas) {
  Sheet& s = mustFind(sheet);
  rows = std::min<std::size_t>(rows, kMaxRows);
  s.cells.expectRows(rows);
  s.formulas.expectRows(rows);
  try {
    if (formulas > 0) formulas_.reserve(formulas_.size() + formulas);
  } catch (const std::bad_alloc&) {  // a guess too large to reserve: grown as it comes
  } catch (const std::length_error&) {
  }
}

void Workbook::setResult(FormulaId id, Value result) {
  const Formula* f = formula(id);
  if (!f) return;
  Sheet& s = mustFind(f->cell.sheet);
  cellChanged(f->cell.sheet, f->cell.row, f->cell.column);
  *s.cells.find(f->cell.row, f->cell.column) = std::move(result);
  if (id < calculation_.size) calculation_.done[id].store(true, std::memory_order_release);
  if (!calculation_.done) mayHaveResults_ = true;  // during a calculation beginCalculation set it
}

std::vector<Pages> Workbook::largeBlocks() const {
  constexpr std::size_t kLarge = std::size_t{64} << 10;
  std::vector<Pages> blocks;
  auto add = [&](const void* memory, std::size_t bytes) {
    if (bytes >= kLarge) blocks.push_back({const_cast<void*>(memory), bytes});
  };
  add(formulas_.data(), formulas_.capacity() * sizeof(Formula));
  for (const TextBlocks::Block& b : textBlocks_.blocks)
    add(b.units.get(), b.size * sizeof(char16_t));
  for (const Sheet& s : sheetList_) {
    s.cells.forEachColumnStorage(
        [&](const auto& c) { add(c.data(), c.capacity() * sizeof(c[0])); });
    s.formulas.forEachColumnStorage(
        [&](const auto& c) { add(c.data(), c.capacity() * sizeof(c[0])); });
  }
  return blocks;
}

void Workbook::beginCalculation() {
  clearResults();
  mayHaveResults_ = true;
  calculation_.size = formulas_.size();
  calculation_.done = std::make_unique<std::atomic<bool>[]>(calculation_.size);  // all false
}

void Workbook::endCalculation() {
  calculation_.done.reset();
  calculation_.size = 0;
}

bool Workbook::calculated(IDSHEET sheet, const Area& area) const {
  if (!calculation_.done) return true;
  const Sheet* s = find(sheet);
  if (!s) return true;
  bool all = true;
  s->formulas.forEach(area, [&](int32_t, int32_t, FormulaId id) {
    if (all && id < calculation_.size && !calculation_.done[id].load(std::memory_order_acquire))
      all = false;
  });
  if (all && s->spilled.size() != 0) {
    s->spilled.forEach(area, [&](int32_t, int32_t, FormulaId id) {
      if (all && id < calculation_.size && !calculation_.done[id].load(std::memory_order_acquire))
        all = false;
    });
  }
  return all;
}

void Workbook::setSavedValue(FormulaId id, Value saved) {
  if (formula(id)) formulas_[id].extras().saved = std::move(saved);
}

void Workbook::setArrayRange(FormulaId id, Area range) {
  if (!formula(id)) return;
  formulas_[id].extras().array = range;
  arraysToPlace_ = true;
}

void Workbook::setLegacyFormula(FormulaId id) {
  if (!formula(id)) return;
  if (legacy_.size() <= id) legacy_.resize(formulas_.size());
  legacy_[id] = true;
}

void Workbook::clearResults() {
  lookupIndexesCleared();
  for (FormulaId id = 0; mayHaveResults_ && id < formulas_.size(); ++id) {
    if (formulas_[id].cell.sheet != 0) setResult(id, Nil{});
  }
  mayHaveResults_ = false;
  for (Sheet& s : sheetList_) {
    if (s.spilled.size() == 0) continue;
    std::optional<Area> all = s.spilled.bounds();
    s.spilled.forEach(*all, [&](int32_t row, int32_t column, FormulaId) {
      *s.cells.find(row, column) = Cell();
    });
  }
}

void Workbook::addMessage(CellAddress cell, std::string text, MessageKind kind) {
  messages_.push_back({cell, std::move(text), kind});
}

std::string Workbook::describe(const CellAddress& cell) const {
  return quoteSheetName(sheetNameWide(cell.sheet)) + "!" + cellName(cell.row, cell.column);
}

// ---- loading ----

namespace {

// The field as UTF-16 in `buffer`; the 0-based byte where it is not UTF-8, if it is not.
std::optional<std::size_t> widenField(std::string_view field, Text& buffer) {
  if (std::all_of(field.begin(), field.end(), [](char c) { return (c & 0x80) == 0; })) {
    buffer.assign(field.begin(), field.end());
    return std::nullopt;
  }
  std::size_t bad = 0;
  std::optional<Text> text = utf8ToUtf16Strict(field, &bad);
  if (!text) return bad;
  buffer = std::move(*text);
  return std::nullopt;
}

std::size_t cellTextLength(std::u16string_view input) {  // the apostrophe not counted
  return input.size() - (input[0] == u'\'' ? 1 : 0);
}

}  // namespace

// Reads `csv` in `parts` parts side by side into `sheet`, which must be empty. The
// parts begin at record starts guessed from the parity of the quote marks before them
// (counted side by side too). Each part is read twice, by a thread of its own: first
// to check its fields and count its cells and formulas column by column, then, once
// every part has stopped exactly where the next began (and so holds what one pass
// would read there), to write its cells and formulas in place, into slots of their
// own in columns and a list of formulas made at their final size: nothing is moved
// afterwards, and no column grows by doubling. False, with the sheet untouched, when a
// part does not join up with the next (a quote inside an unquoted field misled the
// guess) or anything is amiss in one (a bad field, a limit passed, no memory): one
// pass then reads it all, and says what is wrong exactly as it would have alone.
bool readCsvInParts(Workbook& workbook, IDSHEET sheet, std::string_view csv, std::size_t parts,
                    unsigned threads, bool sideBySide) {
  // Parts read one after the other read the same: for checking the parts' joins on small
  // texts without a thread's start-up for each.
  auto each = [sideBySide, threads](std::size_t count, const auto& read) {
    if (sideBySide) {
      runPiecesSideBySide(count, threads, read);
    } else {
      for (std::size_t k = 0; k < count; ++k) read(k);
    }
  };
  using Cell = Workbook::Cell;
  using FormulaId = Workbook::FormulaId;
  const std::size_t first = csv.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  const std::size_t n = csv.size();
  std::vector<std::size_t> cut(parts + 1);
  for (std::size_t k = 0; k <= parts; ++k) cut[k] = first + (n - first) / parts * k;
  cut[parts] = n;
  phases::mark("load: file");
  std::vector<uint8_t> oddQuotes(parts);
  each(parts, [&](std::size_t k) {
    std::size_t quotes = 0;
    for (std::size_t i = cut[k]; i < cut[k + 1]; ++i) quotes += csv[i] == '"';
    oddQuotes[k] = static_cast<uint8_t>(quotes & 1);
  });
  std::vector<std::size_t> begin(parts + 1);
  begin[0] = first;
  begin[parts] = n;
  bool quoted = false;
  for (std::size_t k = 1; k < parts; ++k) {
    quoted = quoted != (oddQuotes[k - 1] != 0);
    begin[k] = std::max(begin[k - 1], nextCsvRecordStart(csv, cut[k], quoted));
  }
  struct Part {
    CsvStop stop;
    int64_t lastRow = -1;  // of a cell it holds
    bool failed = false;
    std::vector<std::size_t> cells;     // by column: its cells, then its first slot
    std::vector<std::size_t> formulas;  // by column: its formulas, then its first slot
    std::vector<std::size_t> cellEnd, formulaEnd;  // by column: the slot after its last
    std::size_t formulaCount = 0;
    std::size_t formulaUnits = 0;  // its formulas' texts with their lengths (FormulaText)
    char16_t* texts = nullptr;     // a block of formulaUnits, the workbook's
    FormulaId firstFormula = 0;
    int32_t firstRow = 0;
  };
  struct Amiss {};  // a field one pass would refuse
  std::vector<Part> part(parts);
  each(parts, [&](std::size_t k) {
    Part& p = part[k];
    try {
      p.stop = readCsvRecords(csv, begin[k], begin[k + 1],
                              [&](int64_t row, int64_t column, std::string_view field) {
                                if (field.empty()) return;
                                if (row >= kMaxRows || column >= kMaxColumns) throw Amiss{};
                                std::size_t units = field.size();
                                if (!std::all_of(field.begin(), field.end(),
                                                 [](char c) { return (c & 0x80) == 0; })) {
                                  std::optional<Text> wide = utf8ToUtf16Strict(field);
                                  if (!wide) throw Amiss{};
                                  units = wide->size();
                                }
                                if (units - (field[0] == '\'' ? 1 : 0) > kMaxCellText)
                                  throw Amiss{};
                                const auto c = static_cast<std::size_t>(column);
                                if (p.cells.size() <= c) {
                                  p.cells.resize(c + 1);
                                  p.formulas.resize(c + 1);
                                }
                                ++p.cells[c];
                                if (field[0] == '=') {
                                  ++p.formulas[c];
                                  ++p.formulaCount;
                                  p.formulaUnits += units + 1;
                                }
                                p.lastRow = row;
                              });
    } catch (...) {  // on a thread: nothing may leave it; one pass says what it was
      p.failed = true;
    }
  });
  phases::mark("load: count");
  int64_t row = 0;
  std::size_t columns = 0;
  for (std::size_t k = 0; k < parts; ++k) {
    Part& p = part[k];
    if (p.failed || (k + 1 < parts && p.stop.at != begin[k + 1])) return false;
    if (p.lastRow >= 0 && row + p.lastRow >= kMaxRows) return false;
    p.firstRow = static_cast<int32_t>(std::min<int64_t>(row, kMaxRows));
    row += p.stop.records;
    columns = std::max(columns, p.cells.size());
  }
  // The slots: each column's cells part after part, the formulas likewise.
  Workbook::Sheet& s = workbook.mustFind(sheet);
  std::vector<std::size_t> cellTotal(columns, 0), formulaTotal(columns, 0);
  auto nextFormula = static_cast<FormulaId>(workbook.formulas_.size());
  for (Part& p : part) {
    p.cells.resize(columns, 0);
    p.formulas.resize(columns, 0);
    for (std::size_t c = 0; c < columns; ++c) {
      std::swap(p.cells[c], cellTotal[c]);
      cellTotal[c] += p.cells[c];
      std::swap(p.formulas[c], formulaTotal[c]);
      formulaTotal[c] += p.formulas[c];
    }
    p.firstFormula = nextFormula;
    nextFormula += static_cast<FormulaId>(p.formulaCount);
  }
  std::vector<SparseGrid<Cell>::Column*> cellColumn(columns, nullptr);
  std::vector<SparseGrid<FormulaId>::Column*> formulaColumn(columns, nullptr);
  std::vector<int32_t> filled;  // the columns that get cells
  for (std::size_t c = 0; c < columns; ++c) {
    if (cellTotal[c] == 0) continue;
    const auto column = static_cast<int32_t>(c);
    filled.push_back(column);
    cellColumn[c] = &s.cells.storage(column);
    if (formulaTotal[c] != 0) formulaColumn[c] = &s.formulas.storage(column);
  }
  // The formula list is made at its size by the calling thread while the others make
  // the columns.
  const std::size_t sizers = std::clamp<std::size_t>(filled.size() + 1, 2, parts);
  each(sizers, [&](std::size_t r) {
    if (r == 0) {
      reserveSideBySide(workbook.formulas_, nextFormula, threads);
      workbook.formulas_.resize(nextFormula);
      return;
    }
    for (std::size_t f = r - 1; f < filled.size(); f += sizers - 1) {
      const auto c = static_cast<std::size_t>(filled[f]);
      cellColumn[c]->resize(cellTotal[c]);
      if (formulaColumn[c] != nullptr) formulaColumn[c]->resize(formulaTotal[c]);
    }
  });
  std::size_t cellsAdded = 0, formulasAdded = 0;
  for (std::size_t c = 0; c < columns; ++c) {
    cellsAdded += cellTotal[c];
    formulasAdded += formulaTotal[c];
  }
  s.cells.added(cellsAdded);
  s.formulas.added(formulasAdded);
  for (int32_t column : filled) {
    workbook.columnReshaped(sheet, column);
  }
  phases::mark("load: slots");
  // Where each part's slots end (the next part's begin): the second reading must fill
  // them exactly, or it says so (it cannot read otherwise than the first, but a slot
  // written twice or left empty would be a wrong cell no one sees).
  for (std::size_t k = 0; k < parts; ++k) {
    part[k].cellEnd = k + 1 < parts ? part[k + 1].cells : cellTotal;
    part[k].formulaEnd = k + 1 < parts ? part[k + 1].formulas : formulaTotal;
  }
  // Each part's formula texts one after another in a block of its own, the workbook's
  // before any text is written there (its pages are first written by the part's thread).
  for (Part& p : part) {
    const std::size_t units = std::max<std::size_t>(p.formulaUnits, 1);
    workbook.textBlocks_.blocks.push_back(
        {std::make_unique_for_overwrite<char16_t[]>(units), units});
    p.texts = workbook.textBlocks_.blocks.back().units.get();
  }
  std::atomic<bool> miscounted{false};
  auto miscount = [] { return std::logic_error("a CSV part read a second time read otherwise"); };
  each(parts, [&](std::size_t k) {
    Part& p = part[k];
    Text buffer;
    FormulaId id = p.firstFormula;
    std::size_t textAt = 0;
    readCsvRecords(csv, begin[k], begin[k + 1],
                   [&](int64_t localRow, int64_t column, std::string_view field) {
                     if (field.empty()) return;
                     widenField(field, buffer);
                     const auto c = static_cast<std::size_t>(column);
                     const int32_t at = p.firstRow + static_cast<int32_t>(localRow);
                     if (c >= columns || p.cells[c] >= p.cellEnd[c]) throw miscount();
                     auto& [cellRow, cell] = (*cellColumn[c])[p.cells[c]++];
                     cellRow = at;
                     if (buffer[0] == u'=') {
                       if (p.formulas[c] >= p.formulaEnd[c] ||
                           id >= p.firstFormula + p.formulaCount ||
                           textAt + buffer.size() + 1 > p.formulaUnits)
                         throw miscount();
                       workbook.formulas_[id] =
                           Workbook::Formula(CellAddress{sheet, at, static_cast<int32_t>(column)},
                                             buffer, p.texts + textAt);
                       textAt += buffer.size() + 1;
                       (*formulaColumn[c])[p.formulas[c]++] = {at, id++};
                       return;
                     }
                     cell = Cell(readInput(buffer).value);
                   });
    if (id != p.firstFormula + p.formulaCount || p.cells != p.cellEnd ||
        p.formulas != p.formulaEnd)
      miscounted = true;
  });
  if (miscounted) throw miscount();
  return true;
}

IDSHEET addCsvSheet(Workbook& workbook, std::string_view sheetName, std::string_view csv,
                    std::string_view source, const CsvReading& reading) {
  IDSHEET sheet = 0;
  try {
    sheet = workbook.addSheet(sheetName);
  } catch (const WorkbookError& e) {
    throw WorkbookError(std::string(source) + ": " + e.what());
  }
  // A few parts a thread, each thread taking the next part left (runPiecesSideBySide):
  // fifteen parts on fifteen threads waited for the slowest, a third of the fill's time.
  constexpr std::size_t kPartsPerThread = 4;
  const unsigned threads = std::max(reading.threads, 1u);
  const std::size_t parts =
      threads == 1
          ? 1
          : std::clamp<std::size_t>(csv.size() / std::max<std::size_t>(reading.minPartBytes, 1), 1,
                                    kPartsPerThread * threads);
  if (parts > 1 && readCsvInParts(workbook, sheet, csv, parts, threads, reading.sideBySide)) {
    if (reading.partsRead != nullptr) *reading.partsRead = parts;
    return sheet;
  }
  if (reading.partsRead != nullptr) *reading.partsRead = 1;
  auto fail = [&](int64_t row, int64_t column, const std::string& what) {
    throw WorkbookError(std::string(source) + ": " + position(row, column) + ": " + what);
  };
  // Upper bounds of the rows and the formulas, from the line ends and the `=` signs.
  workbook.expect(sheet, static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')) + 1,
                  static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '=')));
  try {
    Text buffer;  // each field widened, in one buffer for them all
    readCsv(csv, [&](int64_t row, int64_t column, std::string_view field) {
      if (field.empty()) return;
      if (row >= kMaxRows) fail(row, column, "beyond the sheet's last row (1,048,576)");
      if (column >= kMaxColumns) fail(row, column, "beyond the sheet's last column (16,384, XFD)");
      if (std::optional<std::size_t> bad = widenField(field, buffer))
        fail(row, column, "invalid UTF-8 at byte " + std::to_string(*bad + 1) + " of the field");
      if (cellTextLength(buffer) > kMaxCellText)
        fail(row, column, "more than 32,767 characters in one cell");
      workbook.setInput(sheet, static_cast<int32_t>(row), static_cast<int32_t>(column),
                        std::u16string_view(buffer));
    });
  } catch (const CsvError& e) {
    fail(e.row(), e.column(), e.what());
  }
  workbook.expect(sheet, 0, 0);  // the guess was this file's
  return sheet;
}

IDSHEET addCsvFile(Workbook& workbook, const std::filesystem::path& file,
                   const CsvReading& reading) {
  std::string name = pathText(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw WorkbookError(name + ": cannot open the file");
  std::error_code size_error;
  const auto size = std::filesystem::file_size(file, size_error);
  std::string sheetName = pathText(file.filename());
  if (sheetName.size() >= 4 &&
      equalsIgnoreCase(utf8ToUtf16(sheetName.substr(sheetName.size() - 4)), u".csv")) {
    sheetName.resize(sheetName.size() - 4);
  }
  // A large file is read in parts side by side, each by a stream of its own, into one
  // block of the file's size (not cleared first: every byte is read into it). Where a
  // part comes back short or the file has grown, it is read again in one piece.
  const std::size_t parts =
      size_error ? 1
                 : std::clamp<std::size_t>(static_cast<std::size_t>(size) /
                                               std::max<std::size_t>(reading.minPartBytes, 1),
                                           1, std::max(reading.threads, 1u));
  if (parts > 1) {
    const auto bytes = static_cast<std::size_t>(size);
    auto block = std::make_unique_for_overwrite<char[]>(bytes);
    std::vector<uint8_t> whole(parts, 0);
    runSideBySide(parts, [&](std::size_t k) {
      const std::size_t from = bytes / parts * k;
      const std::size_t to = k + 1 == parts ? bytes : bytes / parts * (k + 1);
      std::ifstream part(file, std::ios::binary);
      if (!part.seekg(static_cast<std::streamoff>(from))) return;
      part.read(block.get() + from, static_cast<std::streamsize>(to - from));
      whole[k] = static_cast<uint8_t>(part.gcount() == static_cast<std::streamsize>(to - from));
    });
    const bool read = std::all_of(whole.begin(), whole.end(), [](uint8_t w) { return w != 0; });
    if (read && in.seekg(static_cast<std::streamoff>(bytes)) &&
        in.peek() == std::char_traits<char>::eof()) {
      const IDSHEET sheet =
          addCsvSheet(workbook, sheetName, std::string_view(block.get(), bytes), name, reading);
      // Read: its pages go back side by side before the block is freed (one thread
      // unmapping them held the others for 0.05 s at a million rows).
      givePagesBackSideBySide({{block.get(), bytes}}, reading.threads);
      return sheet;
    }
    in.clear();
    in.seekg(0);
  }
  // Read in one piece into a block of the file's size: a stream that grows would
  // hold up to twice the file at its peak.
  std::string data;
  if (!size_error) {
    data.resize(static_cast<std::size_t>(size));
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (in.peek() != std::char_traits<char>::eof()) {  // grew meanwhile, or no size known
    std::ostringstream rest;
    rest << in.rdbuf();
    data += rest.view();
  }
  if (in.bad()) throw WorkbookError(name + ": cannot read the file");
  return addCsvSheet(workbook, sheetName, data, name, reading);
}

Workbook loadWorkbook(const std::vector<std::filesystem::path>& inputs,
                      const CsvReading& reading) {
  Workbook workbook;
  if (inputs.empty()) {
    workbook.addSheet("Sheet1");
    return workbook;
  }
  for (const std::filesystem::path& input : inputs) {
    std::error_code ec;
    if (std::filesystem::is_directory(input, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(input, ec)) {
        std::string ext = pathText(entry.path().extension());
        if (entry.is_regular_file(ec) && equalsIgnoreCase(utf8ToUtf16(ext), u".csv")) {
          files.push_back(entry.path());
        }
      }
      if (ec) throw WorkbookError(pathText(input) + ": cannot list the folder");
      if (files.empty()) throw WorkbookError(pathText(input) + ": the folder holds no .csv file");
      std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return pathText(a.filename()) < pathText(b.filename());
      });
      for (const auto& f : files) addCsvFile(workbook, f, reading);
    } else if (std::filesystem::exists(input, ec)) {
      if (isWorkbookFile(input)) {
        addWorkbookFile(workbook, input);
      } else {
        addCsvFile(workbook, input, reading);
      }
    } else {
      throw WorkbookError(pathText(input) + ": no such file or folder");
    }
  }
  return workbook;
}

}  // namespace xllhost
