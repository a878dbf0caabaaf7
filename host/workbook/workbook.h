// workbook.h: the host's workbook: named sheets of sparse cells that hold
// constants or formulas, with the formulas' results once the evaluator has run.
//
// What a cell's input text means (a CSV field, or setInput):
//   empty                      a blank cell
//   =...                       a formula (see formula.h); "=" alone is a formula too
//   'anything                  the text after the apostrophe, taken as it is:
//                              '123 is the text 123, '=x the text =x, 'TRUE the text
//                              TRUE, '' the text ', and ' alone the empty text
//   TRUE, FALSE (any case)     booleans
//   #NULL! #DIV/0! #VALUE! #REF! #NAME? #NUM! #N/A (any case)   error values
//   [+|-]digits[.digits][(e|E)[+|-]digits], or .digits          a number
//                              (1, -2.5, .5, 1., 1e3, 2.5E-3); a magnitude too small
//                              for a double reads as 0, one too large reads as text
//   anything else              text, as it is (spaces included: " 12" is a text)
// CSV quoting only delimits fields: "123" in a CSV file is the number 123 and
// "'123" the text 123, exactly as unquoted.
//
// Limits, as Excel's: 1,048,576 rows, 16,384 columns, 32,767 UTF-16 units of text
// per cell (the leading apostrophe not counted).
//
// Storage: per sheet, a sorted map from column to that column's non-empty cells
// sorted by row. A column of a million rows with a few cells costs a few entries;
// forEachCell visits only the non-empty cells of an area. A second index of the same
// shape lists the formula cells, so the evaluator finds the formulas inside a
// whole-column reference without looking at its constants.
//
// A cell's value is kept in 16 bytes (Workbook::Cell), a long text on the heap: a
// load of 1,048,576 rows of three cells peaks at half LibreOffice's memory.
// A formula's record is 32 bytes besides its text (Workbook::Formula): a chain of a
// million formulas stays under 200 MB.
//
// Ownership: the workbook owns its sheets, cells, formula texts, results and messages
// (in standard containers, long texts in blocks each cell owns, a formula's text and
// its rarer parts in blocks its record owns). cell(), cellView()
// (into its `spare`), walkLine() and forEachCell() hand out copies of the values.
// The pointers and references accessors return stay valid until the workbook next
// changes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "criteria_cache.h"
#include "match_cache.h"
#include "message.h"
#include "side_by_side.h"
#include "value.h"

namespace xllhost {

inline constexpr std::size_t kMaxCellText = 32'767;  // UTF-16 units

// A bad workbook: "file.csv: row 3, column 2: ..." (what() is one line, UTF-8).
class WorkbookError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CellAddress {
  IDSHEET sheet = 0;
  int32_t row = 0;     // 0-based
  int32_t column = 0;  // 0-based
  bool operator==(const CellAddress&) const = default;
};

struct CellMessage {
  CellAddress cell;
  std::string text;  // UTF-8, one line
  MessageKind kind = MessageKind::Error;
};

// What an input text means: a constant (Nil for a blank) or a formula.
struct CellInput {
  Value value;                  // the constant; Nil for a formula or a blank
  std::optional<Text> formula;  // the formula's text, with its `=`
};
CellInput readInput(std::u16string_view text);
// The input text that reads back as `value` (the inverse of readInput for constants):
// texts that would read as something else get the apostrophe. Nil gives the empty text.
Text inputFor(const Value& value);

// Non-empty cells of one kind, by column then row; see the header comment.
template <class T>
class SparseGrid {
 public:
  using Column = std::vector<std::pair<int32_t, T>>;  // sorted by row

  const T* find(int32_t row, int32_t column) const {
    auto c = columns_.find(column);
    if (c == columns_.end()) return nullptr;
    auto it = lowerBound(c->second, row);
    return it != c->second.end() && it->first == row ? &it->second : nullptr;
  }
  T* find(int32_t row, int32_t column) {
    return const_cast<T*>(static_cast<const SparseGrid&>(*this).find(row, column));
  }
  template <class Visit>
  void forEachColumnStorage(Visit visit) const {  // visit(const Column&)
    for (const auto& [column, cells] : columns_) visit(cells);
  }
  T& insert(int32_t row, int32_t column, T value) {  // replaces an existing entry
    Column& c = columns_[column];
    if (c.empty() || c.back().first < row) {  // the common case: loading row by row
      // A column past a few thousand cells as it is loaded takes the rows expected
      // at once instead of doubling its way there (each doubling a copy of it all and
      // new pages to fault in).
      if (c.size() == c.capacity() && c.size() >= kGrowsAtOnce && expectedRows_ > c.size())
        c.reserve(expectedRows_);
      c.emplace_back(row, std::move(value));
      ++size_;
      return c.back().second;
    }
    auto it = lowerBound(c, row);
    if (it != c.end() && it->first == row) {
      it->second = std::move(value);
      return it->second;
    }
    ++size_;
    return c.insert(it, {row, std::move(value)})->second;
  }
  bool erase(int32_t row, int32_t column) {
    auto c = columns_.find(column);
    if (c == columns_.end()) return false;
    auto it = lowerBound(c->second, row);
    if (it == c->second.end() || it->first != row) return false;
    c->second.erase(it);
    if (c->second.empty()) columns_.erase(c);
    --size_;
    return true;
  }
  // Erases the entries inside `area` for which drop(row, column, const T&) is true, in
  // one pass per column (erasing them one by one moves the rest of the column each time).
  template <class F>
  void eraseIf(const Area& area, F&& drop) {
    for (auto c = columns_.lower_bound(area.colFirst);
         c != columns_.end() && c->first <= area.colLast;) {
      Column& cells = c->second;
      auto first = lowerBound(cells, area.rwFirst);
      auto last = std::upper_bound(first, cells.end(), area.rwLast,
                                   [](int32_t r, const auto& e) { return r < e.first; });
      const int32_t column = c->first;
      auto kept = std::remove_if(first, last, [&](const auto& e) {
        return drop(e.first, column, static_cast<const T&>(e.second));
      });
      size_ -= static_cast<std::size_t>(last - kept);
      cells.erase(kept, last);
      c = cells.empty() ? columns_.erase(c) : std::next(c);
    }
  }
  // f(row, column, const T&) for the entries inside `area`, column by column, each
  // column top to bottom. Costs the entries visited plus a search per stored column.
  // The same until f returns false.
  template <class F>
  void forEachWhile(const Area& area, F&& f) const {
    for (auto c = columns_.lower_bound(area.colFirst);
         c != columns_.end() && c->first <= area.colLast; ++c) {
      for (auto it = lowerBound(c->second, area.rwFirst);
           it != c->second.end() && it->first <= area.rwLast; ++it) {
        if (!f(it->first, c->first, it->second)) return;
      }
    }
  }
  template <class F>
  void forEach(const Area& area, F&& f) const {
    for (auto c = columns_.lower_bound(area.colFirst);
         c != columns_.end() && c->first <= area.colLast; ++c) {
      for (auto it = lowerBound(c->second, area.rwFirst);
           it != c->second.end() && it->first <= area.rwLast; ++it) {
        f(it->first, c->first, it->second);
      }
    }
  }
  std::size_t size() const { return size_; }
  // How many rows a column being loaded is expected to reach (see insert); 0: no guess.
  void expectRows(std::size_t rows) { expectedRows_ = rows; }
  // For writers that fill entries in place (side by side, each in slots of its own):
  // the column's storage, made if need be. They must leave it sorted by row, and tell
  // the grid how many entries they added.
  Column& storage(int32_t column) { return columns_[column]; }
  void added(std::size_t entries) { size_ += entries; }
  std::optional<Area> bounds() const {
    if (size_ == 0) return std::nullopt;
    Area a{INT32_MAX, INT32_MIN, columns_.begin()->first, columns_.rbegin()->first};
    for (const auto& [col, cells] : columns_) {
      a.rwFirst = std::min(a.rwFirst, cells.front().first);
      a.rwLast = std::max(a.rwLast, cells.back().first);
    }
    return a;
  }

 private:
  // A column filled without gaps from its first row (most columns of a table) holds
  // `row` at its distance from that row: tried first, then the search. A row past the
  // last (a column being loaded) is answered at once.
  template <class C>
  static auto lowerBound(C& c, int32_t row) {
    if (c.empty() || c.back().first < row) return c.end();
    const int64_t at = int64_t{row} - c.front().first;
    if (at >= 0 && at < static_cast<int64_t>(c.size()) &&
        c[static_cast<std::size_t>(at)].first == row)
      return c.begin() + at;
    return std::lower_bound(c.begin(), c.end(), row,
                            [](const auto& e, int32_t r) { return e.first < r; });
  }
  static constexpr std::size_t kGrowsAtOnce = 4096;
  std::map<int32_t, Column> columns_;
  std::size_t size_ = 0;
  std::size_t expectedRows_ = 0;
};

class Workbook final : public CellSource {
 public:
  using FormulaId = uint32_t;
  // A formula's text, with its `=`, in one block of its own: its length (at most
  // kMaxCellText, so one unit holds it), then its units. The record keeps 8 bytes where
  // a std::u16string takes 32 besides its block. Owns the block.
  // A formula's text: in a block of its own, or written in one of the workbook's blocks
  // of texts (a CSV file's formulas, a block for each part read side by side: millions
  // of texts without a heap block each), which outlive every text in them. Eight bytes:
  // the block's address, its lowest bit set when the block is not the text's own.
  class FormulaText {
   public:
    FormulaText() = default;
    explicit FormulaText(std::u16string_view text);  // in a block of its own
    // Written at `place` (text.size() + 1 units, in a block the workbook keeps).
    FormulaText(std::u16string_view text, char16_t* place);
    FormulaText(const FormulaText& o) : FormulaText(o.view()) {}
    FormulaText& operator=(const FormulaText& o) {
      if (this != &o) *this = FormulaText(o.view());
      return *this;
    }
    FormulaText(FormulaText&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
    FormulaText& operator=(FormulaText&& o) noexcept {
      if (this != &o) {
        release();
        bits_ = std::exchange(o.bits_, 0);
      }
      return *this;
    }
    ~FormulaText() { release(); }
    std::u16string_view view() const {
      const char16_t* block = this->block();
      return block != nullptr ? std::u16string_view(block + 1, block[0]) : std::u16string_view();
    }
    operator std::u16string_view() const { return view(); }  // NOLINT: read as a view
    Text text() const { return Text(view()); }
    bool operator==(std::u16string_view o) const { return view() == o; }

   private:
    static constexpr std::uintptr_t kKept = 1;  // the block is the workbook's
    char16_t* block() const { return reinterpret_cast<char16_t*>(bits_ & ~kKept); }
    void release() {
      if ((bits_ & kKept) == 0) delete[] block();
      bits_ = 0;
    }
    std::uintptr_t bits_ = 0;  // the block: its length, then the text
  };
  // A formula cell. A million of them is the common large workbook, so the record is
  // 32 bytes: what few formulas have (a saved value, an array range, a spill) lives in
  // `extras_`, made the first time one is set and owned by the record.
  struct Formula {
    CellAddress cell;
    FormulaText text;  // with its `=`

    // The value a workbook file cached for it, if any.
    const std::optional<Value>& saved() const { return extras_ ? extras_->saved : kNone.saved; }
    // An array formula's range as the file gave it (the formula stands in its first
    // cell; the file's cached values of the other cells stand in them as constants).
    const std::optional<Area>& array() const { return extras_ ? extras_->array : kNone.array; }
    // The cells its array result fills, its own cell first (top-left): a spill the
    // evaluator laid out, or the range of an array formula a file entered over several
    // cells (then `arrayFormula`). None: one cell.
    const std::optional<Area>& spill() const { return extras_ ? extras_->spill : kNone.spill; }
    bool arrayFormula() const { return extras_ && extras_->arrayFormula; }

    Formula() = default;
    Formula(CellAddress at, std::u16string_view formula) : cell(at), text(formula) {}
    Formula(CellAddress at, std::u16string_view formula, char16_t* place)
        : cell(at), text(formula, place) {}
    Formula(const Formula& o)
        : cell(o.cell),
          text(o.text),
          extras_(o.extras_ ? std::make_unique<Extras>(*o.extras_) : nullptr) {}
    Formula& operator=(const Formula& o) {
      if (this != &o) *this = Formula(o);
      return *this;
    }
    Formula(Formula&&) noexcept = default;
    Formula& operator=(Formula&&) noexcept = default;

   private:
    friend class Workbook;
    struct Extras {
      std::optional<Value> saved;
      std::optional<Area> array;
      std::optional<Area> spill;
      bool arrayFormula = false;
    };
    static const Extras kNone;
    Extras& extras() {
      if (!extras_) extras_ = std::make_unique<Extras>();
      return *extras_;
    }
    std::unique_ptr<Extras> extras_;
  };
  static_assert(sizeof(Formula) == 32);
  // Iterative calculation, as the file allows it (Excel's File > Options > Formulas):
  // a cycle is then computed up to `count` times, or until no value changes by more
  // than `change`. For the evaluator; a CSV workbook has it off.
  struct Iteration {
    bool enabled = false;
    int32_t count = 100;
    double change = 0.001;
    bool operator==(const Iteration&) const = default;
  };

  Workbook() = default;

  // ---- sheets ----
  // Adds a sheet at the end; the first one added becomes the active sheet. Throws
  // WorkbookError for a name Excel would refuse: empty, longer than 31 characters,
  // with one of : \ / ? * [ ], beginning or ending with ', or already taken (ignoring case).
  IDSHEET addSheet(std::string_view utf8Name);
  void setActiveSheet(IDSHEET sheet);  // must be one of the workbook's sheets
  const std::vector<IDSHEET>& sheets() const { return order_; }  // in the order added
  IDSHEET sheetByName(std::u16string_view name) const;           // ignoring case; 0 if none
  IDSHEET sheetByName(std::string_view utf8Name) const;
  const std::string& sheetName(IDSHEET sheet) const;  // UTF-8; empty for an unknown sheet
  const Text& sheetNameWide(IDSHEET sheet) const;
  // The smallest area holding every non-empty cell (formula cells included).
  std::optional<Area> usedRange(IDSHEET sheet) const override;

  // ---- cells (row and column 0-based; out-of-range positions throw WorkbookError) ----
  void setValue(IDSHEET sheet, int32_t row, int32_t column, Value value);  // Nil empties
  void setFormula(IDSHEET sheet, int32_t row, int32_t column, Text formula);
  void setInput(IDSHEET sheet, int32_t row, int32_t column, std::u16string_view input);
  void setInput(IDSHEET sheet, int32_t row, int32_t column, std::string_view utf8Input);
  void clear(IDSHEET sheet, int32_t row, int32_t column) { setValue(sheet, row, column, Nil{}); }
  // A loader's guess of what is coming, so that storage grows at once: at most `rows`
  // rows in the sheet's columns, at most `formulas` formulas more. 0: no guess. Only a
  // hint (it changes no cell; a guess that cannot be reserved is dropped).
  void expect(IDSHEET sheet, std::size_t rows, std::size_t formulas);

  // ---- CellSource ----
  IDSHEET activeSheet() const override { return active_; }
  bool hasSheet(IDSHEET sheet) const override { return find(sheet) != nullptr; }
  // A constant, a formula's result (Nil until it is computed), or Nil for an empty cell.
  Value cell(IDSHEET sheet, int32_t row, int32_t column) const override;
  // The cell's value in `spare` (an empty cell: a Nil that is not `spare`).
  const Value& cellView(IDSHEET sheet, int32_t row, int32_t column,
                        Value& spare) const override;
  void walkLine(IDSHEET sheet, const Area& line, LineVisitor visit) const override;
  void forEachCell(IDSHEET sheet, const Area& area, const CellVisitor& visit) const override;
  // Told of every change to the cells, so that it never answers from a stale index.
  MatchCache* matchCache() const override { return &matchCache_; }
  CriteriaCache* criteriaCache() const override { return &criteriaCache_; }

  // ---- formulas ----
  const FormulaText* formulaAt(IDSHEET sheet, int32_t row, int32_t column) const;
  std::optional<FormulaId> formulaIdAt(IDSHEET sheet, int32_t row, int32_t column) const;
  // Every formula cell, in the order the workbook's sheets and loading gave them; a
  // slot whose cell has since been overwritten reads nullptr.
  std::size_t formulaSlots() const { return formulas_.size(); }
  const Formula* formula(FormulaId id) const {
    return id < formulas_.size() && formulas_[id].cell.sheet != 0 ? &formulas_[id] : nullptr;
  }
  // f(FormulaId) for every formula cell inside `area` of `sheet`; cheap when it holds none.
  void forEachFormula(IDSHEET sheet, const Area& area,
                      const std::function<void(FormulaId)>& f) const;
  void setResult(FormulaId id, Value result);  // the evaluator's; what readers then see

  // ---- arrays that fill several cells ----
  // The cells of a formula's spill area other than its own hold the values it spills
  // (cell() reads them; Nil until computed) and no input of their own: a constant or
  // formula set there takes the cell, and the formula's next result is #SPILL!.
  // An array formula of a file: `formula` entered over `range` (its top-left cell holds
  // it); its result fills the range as Excel's legacy arrays do. Throws WorkbookError
  // where setFormula does.
  void setArrayFormula(IDSHEET sheet, const Area& range, Text formula);
  // The evaluator's, before a calculation: every formula given an array range
  // (setArrayRange) takes its range's other cells, their saved constants included.
  void placeArrayFormulas();
  // The evaluator's, between calculations: `area` (the formula's cell its top-left) must
  // hold no constant or formula but its own; none removes the spill.
  void setSpillArea(FormulaId id, std::optional<Area> area);
  // The anchor whose spill area covers the cell (not the anchor's own cell); none.
  std::optional<FormulaId> spilledFrom(IDSHEET sheet, int32_t row, int32_t column) const;
  // A spilled cell's value, as setResult gives a formula's (from any thread during a
  // calculation, for distinct cells). Ignored where no spill area covers the cell.
  void setSpilledValue(IDSHEET sheet, int32_t row, int32_t column, Value value);
  // f(anchor) for each formula whose spill covers a cell of `area` (other than its
  // own); an anchor may come more than once. Cheap on a sheet without spills.
  void forEachSpillAnchor(IDSHEET sheet, const Area& area,
                          const std::function<void(FormulaId)>& f) const;
  // The first cell of `area` but `except` that holds a constant or a formula (spilled
  // values do not count): what blocks a spill there. Row by row from the top-left.
  std::optional<CellAddress> firstOccupied(IDSHEET sheet, const Area& area,
                                           CellAddress except) const;
  // The value the spreadsheet computed when it saved the file (a file reader's).
  void setSavedValue(FormulaId id, Value saved);
  void setArrayRange(FormulaId id, Area range);  // a file reader's
  // A formula of a file written before dynamic arrays (or by a program without them):
  // where one value is wanted and a range is given, it takes the range's cell in its own
  // row or column (implicit intersection) and it never spills. A file reader's mark;
  // setFormula makes the cell's formula one as typed into Excel 365 again.
  void setLegacyFormula(FormulaId id);
  bool legacyFormula(FormulaId id) const { return id < legacy_.size() && legacy_[id]; }
  const Iteration& iteration() const { return iteration_; }
  void setIteration(const Iteration& iteration) { iteration_ = iteration; }
  void clearResults();

  // ---- defined names and tables (a file's; the evaluator resolves them) ----
  // A name stands for a formula: a reference ("=Sheet1!$A$1:$B$3"), a constant
  // ("=0.05") or any formula ("=Rate*2"). Its relative references are written as seen
  // from A1 and move with the cell that uses the name (as Excel stores them).
  struct DefinedName {
    Text name;            // as the file spells it
    IDSHEET scope = 0;    // the sheet it belongs to; 0: the workbook's
    Text formula;         // with its `=`
    bool hidden = false;  // not in Excel's Name Manager; computed all the same
  };
  // Replaces a name of the same scope and spelling (ignoring case).
  void defineName(DefinedName name);
  // The name as a formula on `sheet` sees it: the sheet's own first, then the
  // workbook's; null if neither has it.
  const DefinedName* findName(std::u16string_view name, IDSHEET sheet) const;
  const std::vector<DefinedName>& names() const { return names_; }
  // A table (a list object): its range with the header row and the totals row, and
  // the names of its columns, left to right. Table names are the workbook's.
  struct Table {
    Text name;
    IDSHEET sheet = 0;
    Area range;
    int32_t headerRows = 1;  // 0 or 1
    int32_t totalsRows = 0;  // 0 or 1
    std::vector<Text> columns;
  };
  void addTable(Table table);
  const Table* tableByName(std::u16string_view name) const;     // ignoring case
  const Table* tableAt(IDSHEET sheet, int32_t row, int32_t column) const;  // the one holding the cell

  // ---- a calculation under way (the evaluator's) ----
  // Between these, a formula cell counts as calculated once setResult has given it
  // its result; setResult may then be called from several threads for different
  // cells while others read cells already calculated.
  void beginCalculation();  // clears the results; every formula cell waits
  void endCalculation();    // every cell counts as calculated again
  bool calculated(IDSHEET sheet, const Area& area) const override;

  // ---- messages (explanations, faults, cycles, syntax errors), for the host to print ----
  void addMessage(CellAddress cell, std::string text, MessageKind kind = MessageKind::Error);
  const std::vector<CellMessage>& messages() const { return messages_; }
  void clearMessages() { messages_.clear(); }

  // "Sheet1!A1", "'My sheet'!B2"
  std::string describe(const CellAddress& cell) const;

  // ---- the spreadsheet file the sheets were read from, to write it back whole ----
  // Set by the file reader. The package itself is read again when it is written back;
  // its size and CRC tell whether it is still the file that was read.
  struct SourcePackage {
    std::filesystem::path file;
    uint64_t size = 0;
    uint32_t crc = 0;  // zlib's crc32 of the whole file
    // In workbook order: each sheet read and the name of its part in the package
    // ("xl/worksheets/sheet1.xml").
    std::vector<std::pair<IDSHEET, std::string>> sheetParts;
  };
  // The large blocks that hold the workbook (the formula records and texts, the cells'
  // columns), for a run that ends without putting it away: once their pages are given
  // back (givePagesBackSideBySide), nothing may use the workbook.
  std::vector<Pages> largeBlocks() const;

  void setSourcePackage(std::optional<SourcePackage> source) { source_ = std::move(source); }
  const std::optional<SourcePackage>& sourcePackage() const { return source_; }

 private:
  // A cell's value (the constant, or the formula's result; which cells hold formulas,
  // `formulas` below says) in 16 bytes, where a Value takes 40: a sheet of a million
  // rows is mostly numbers and short texts. A number, boolean or error is kept in
  // place, a text of up to 7 UTF-16 units too; a longer text, and anything else a
  // result may be, on the heap, owned by the cell.
  class Cell {
   public:
    Cell() = default;
    explicit Cell(Value v) { set(std::move(v)); }
    Cell(const Cell& o) { copyFrom(o); }
    Cell& operator=(const Cell& o) {
      if (this != &o) {
        release();
        copyFrom(o);
      }
      return *this;
    }
    Cell(Cell&& o) noexcept { steal(o); }
    Cell& operator=(Cell&& o) noexcept {
      if (this != &o) {
        release();
        steal(o);
      }
      return *this;
    }
    ~Cell() { release(); }
    Cell& operator=(Value v) {
      release();
      set(std::move(v));
      return *this;
    }
    bool isNil() const { return kind_ == Kind::Nil; }
    Value value() const;
    void valueInto(Value& out) const;  // the same, reusing out's storage

   private:
    enum class Kind : uint8_t { Nil, Number, Boolean, Error, ShortText, LongText, Other };
    static constexpr std::size_t kShort = 7;  // UTF-16 units kept in place
    void set(Value&& v);
    void release();
    void copyFrom(const Cell& o);
    void steal(Cell& o) {
      kind_ = o.kind_;
      length_ = o.length_;
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
      o.kind_ = Kind::Nil;
    }
    template <class T>
    T load() const {
      T t;
      std::memcpy(&t, bytes_, sizeof t);
      return t;
    }
    template <class T>
    void store(const T& t) {
      std::memcpy(bytes_, &t, sizeof t);
    }
    // The value, or a pointer to it: first and 8-byte aligned, so that a leak checker
    // (and anything else that scans memory for pointers) sees the pointer.
    alignas(8) unsigned char bytes_[2 * kShort] = {};
    Kind kind_ = Kind::Nil;
    uint8_t length_ = 0;  // a short text's units
  };
  static_assert(sizeof(Cell) == 16);
  struct Sheet {
    IDSHEET id = 0;
    std::string name;
    Text wideName;
    SparseGrid<Cell> cells;
    SparseGrid<FormulaId> formulas;
    SparseGrid<FormulaId> spilled;  // the cells of spill areas (not their anchors): the anchor
  };

  // A CSV text read in parts side by side, its cells written in place (workbook.cpp).
  friend bool readCsvInParts(Workbook& workbook, IDSHEET sheet, std::string_view csv,
                             std::size_t parts, unsigned threads, bool sideBySide);
  void setFormulaText(IDSHEET sheet, int32_t row, int32_t column, std::u16string_view formula);
  const Sheet* find(IDSHEET sheet) const {
    if (sheet < kFirstSheetId || sheet - kFirstSheetId >= sheetList_.size()) return nullptr;
    return &sheetList_[sheet - kFirstSheetId];
  }
  Sheet& mustFind(IDSHEET sheet);
  static void checkPosition(const Sheet& s, int32_t row, int32_t column);
  void dropFormula(Sheet& s, int32_t row, int32_t column);
  void dropSpill(FormulaId id);
  void placeArrayFormula(FormulaId id);
  void takeFromSpill(Sheet& s, int32_t row, int32_t column);  // input replaces a spilled value
  // Every change of a cell's value, or of which cells a column holds, goes through these
  // to the lookup indexes (MATCH's and the criteria functions'): a write path that skips
  // them leaves an index answering from cells that are gone.
  void cellChanged(IDSHEET sheet, int32_t row, int32_t column) const;
  void columnReshaped(IDSHEET sheet, int32_t column) const;
  void columnsReshaped(IDSHEET sheet, int32_t first, int32_t last) const;
  void lookupIndexesCleared() const;

  // Sheet identifiers are opaque to the add-in; these are non-zero, distinct per
  // sheet, and unlike small counts or row numbers an add-in might pass by mistake.
  static constexpr IDSHEET kFirstSheetId = 0x5EE70001;
  std::vector<Sheet> sheetList_;  // sheet id i + kFirstSheetId is sheetList_[i]
  std::vector<IDSHEET> order_;
  IDSHEET active_ = 0;
  // Blocks of formula texts (FormulaText), each written once; a copy of the workbook
  // has its texts in blocks of their own, and so none of these.
  struct TextBlocks {
    struct Block {
      std::unique_ptr<char16_t[]> units;
      std::size_t size = 0;
    };
    std::vector<Block> blocks;
    TextBlocks() = default;
    TextBlocks(const TextBlocks&) {}
    TextBlocks& operator=(const TextBlocks&) { return *this; }
    TextBlocks(TextBlocks&&) noexcept = default;
    TextBlocks& operator=(TextBlocks&&) noexcept = default;
  };
  TextBlocks textBlocks_;
  SideBySideVector<Formula> formulas_;  // by FormulaId; a slot whose cell was overwritten: sheet 0
  std::vector<CellMessage> messages_;
  std::optional<SourcePackage> source_;
  Iteration iteration_;
  std::vector<DefinedName> names_;
  std::unordered_map<std::u16string, std::vector<std::size_t>> nameIndex_;  // folded name -> names_
  std::vector<Table> tables_;
  std::vector<bool> legacy_;  // by FormulaId: setLegacyFormula's marks
  mutable MatchCache matchCache_;
  mutable CriteriaCache criteriaCache_;  // told of the same changes
  struct Calculation {  // by FormulaId: has its result; none outside a calculation
    std::unique_ptr<std::atomic<bool>[]> done;
    std::size_t size = 0;
    Calculation() = default;
    Calculation(const Calculation&) {}  // a copy is no calculation under way
    Calculation& operator=(const Calculation&) {
      done.reset();
      size = 0;
      return *this;
    }
  };
  Calculation calculation_;
  // False while no formula cell can hold a result (none was given one since the last
  // clearResults): the first calculation after loading then clears nothing.
  bool mayHaveResults_ = false;
  // False while no formula has an array range that is not placed: placeArrayFormulas
  // then looks at none.
  bool arraysToPlace_ = false;
};

// ---- loading CSV files ----

// How a CSV file is read: a large one in parts side by side, one thread each.
struct CsvReading {
  unsigned threads = 1;                             // threads reading parts, at most
  std::size_t minPartBytes = std::size_t{1} << 18;  // a smaller part is not worth a thread
  std::size_t* partsRead = nullptr;  // if set: the parts a file was read in (1: one pass)
  bool sideBySide = true;            // false: the parts one after the other, on this thread
};

// Adds one sheet named `sheetName` read from CSV text; `source` names it in errors.
// The cells, the formulas' order and any error are the same however it is read.
IDSHEET addCsvSheet(Workbook& workbook, std::string_view sheetName, std::string_view csv,
                    std::string_view source, const CsvReading& reading = {});
// Adds one sheet from a file, named after the file without its .csv extension.
IDSHEET addCsvFile(Workbook& workbook, const std::filesystem::path& file,
                   const CsvReading& reading = {});
// A workbook of files and folders (a folder gives its *.csv files in name order);
// the first sheet is the active one. Throws WorkbookError.
Workbook loadWorkbook(const std::vector<std::filesystem::path>& inputs,
                      const CsvReading& reading = {});

}  // namespace xllhost
