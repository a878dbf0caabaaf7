// evaluator.h: computes a workbook's formula cells in dependency order, calling
// the add-in's worksheet functions through a FunctionCaller.
//
// A formula depends on the formula cells inside the areas of every reference it
// writes (whole columns and rows included): the evaluator finds them in the sheet's
// index of formula cells, so a reference to A:A costs the formulas in column A, not
// a million blanks. Each formula is computed on demand after its dependencies, with
// an explicit stack rather than recursion, so long chains cannot overflow the stack.
// A function may also return a reference it was not given (one that no argument
// covers); the cells behind it are then computed on demand, nested at most
// kMaxNestedDemands deep.
//
// What a cell holds after its formula is computed:
//   - a reference result: the value of its top-left cell (one cell: that cell's value;
//     Excel would spill a block, the host shows only the top-left cell, and says so in
//     an info message); an empty cell shows as 0, as =A1 does in Excel when A1 is empty
//   - an array result (an array constant or a function's): its top-left element (with
//     an info message when it has more than one)
//   - an empty or missing result: 0
//   - a number that is not finite: #NUM!; a subnormal: 0
//   - anything else: as returned
// Argument values: constants and array constants as Values, references as Reference
// values (the sheet's identifier and the areas), omitted arguments as Missing, nested
// calls' results as returned (a Reference stays a Reference).
//
// Errors, each with a message for the cell (Workbook::messages()):
//   - a syntax error: #NAME?, "syntax error at column 7: ..."
//   - an unknown function: #NAME? where the call stands (the error then flows into
//     the calls around it as a value), "unknown function 'FOO' at column 2"
//   - an unknown sheet name: #REF! for that reference, "unknown sheet 'X' at column 2"
//   - a cycle: #REF! in every cell of the cycle, and each of them gets the message
//     "circular reference: Sheet1!A1 -> Sheet1!B1 -> Sheet1!A1" (starting at itself);
//     unless the workbook allows iterative calculation (below)
//   - a spill over a cell its own formula reads (a reference written in it): #REF!,
//     "circular reference: its spill Sheet1!A1:A3 would cover A3, which it reads"
//   - a function's own fault: what the FunctionCaller returns, with its message
//   - an operator or a defined name (which the host does not compute): #NAME?,
//     "operator '+' at column 3: ..." or "unknown name 'foo' at column 2"
//   - a cell whose calls keep asking for cells not computed yet (xlretUncalced) after
//     kMaxNestedDemands attempts: #REF!, with a message
//   - a cell not computed because the calculation was stopped (stop()): no value, and
//     "not computed: " with the reason given (a warning)
// Each message has a kind (message.h): the ones above are errors the host produced
// unless said otherwise; the FunctionCaller's notes keep the kinds it gives them (an
// explanation is "info").
//
// Threads (EvaluatorOptions::threads): with more than one, the calling thread and
// threads-1 workers compute the formula cells, each once all the formula cells its
// references cover have their values. A cell goes to a worker only when every function
// it calls is thread-safe (FunctionCaller::threadSafe); any other runs on the calling
// thread, which also takes the workers' cells when it has none of its own. A cell that
// needs a cell not computed yet that no reference of it covers (a function's result
// that is a reference, or a callback answered xlretUncalced) is put aside and computed
// again, on the calling thread alone, once the cells under way are done, with the
// demand on the fly described above; so are cycles. The results, the messages and
// the cycles found are those of one thread.
//
// xlretUncalced: during evaluateAll, a callback asked for the value of a formula cell
// not computed yet answers xlretUncalced (CellSource::calculated, NoteUncalculated);
// when the formula is done, those cells are computed and the formula is computed again.
//
// A formula read from a spreadsheet file carries the value the file saved for it.
// When the host cannot compute it (an operator, a name, a function no add-in
// registered, anywhere in it), the cell keeps that saved value, with the message
// "kept the value saved in the file: the host does not compute ..." (info); a kept cell that
// depends, directly or through other kept cells, on one the host computed gets
// "possibly stale: ..." (a warning) as well. Every other formula is computed.
//
// Formulas of before dynamic arrays (Workbook::legacyFormula: a file's formula without
// the dynamic-array mark): where one value is wanted and a range is given, the formula
// takes the range's cell in its own row (a one-column range) or column (a one-row
// range), as Excel computed such formulas and Excel 365 still does (it shows them with
// `@`); #VALUE! when it has none there. One value is wanted by an operator's operand,
// a library function's value argument ('V', library.h) and the formula's result (an
// array result shows its top-left element: such a formula never spills). The
// arguments of the functions that take arrays as they are (SUMPRODUCT, LOOKUP, INDEX,
// MMULT, AGGREGATE...: legacyArrayFunction) are computed as arrays, as Excel computes
// them without Ctrl+Shift+Enter. Each intersection gets a note naming the range and the
// cell. Formulas typed in (CSV, --eval) and marked ones are dynamic: ranges lift and spill.
//
// Iterative calculation (Workbook::iteration() enabled, as a file's calculation
// settings or --iterate say): before a calculation the formulas' references are taken
// apart into their strongly connected parts; each part of more than one cell, or of a
// cell that refers to itself, is a cycle. Its cells start from the values the file
// saved for them (0 without one), as Excel's do from what the cells hold. Once every
// cell the cycle refers to outside itself is computed, its cells are computed in the
// workbook's order (sheet by sheet, row by row, left to right), each with the latest
// values of the others, and again, up to `count` times, until no value changed by more
// than `change` in one round (a text, boolean or error changed at all is a change).
// The cells then hold the last round's values, with a note of how many rounds it took
// (a warning when the values were still changing). Their values and those computed
// from them depend on where the iteration started, so --compare-saved does not compare
// them (Origin::Volatile). A cycle that only a function's result closes (INDIRECT,
// OFFSET: no written reference shows it) still gets the cycle error.
//
// Ownership: the evaluator owns its work stack and, in it, the parsed tree of every
// formula being computed (freed when the formula is done), and its worker threads,
// which end before evaluateAll returns; the workbook and the functions belong to
// whoever made the evaluator.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formula.h"
#include "function_caller.h"
#include "library.h"
#include "parsed_formulas.h"
#include "sheet_limits.h"
#include "side_by_side.h"
#include "workbook.h"

namespace xllhost {

inline constexpr int32_t kCycleError = xlerrRef;
inline constexpr int kMaxNestedDemands = 256;
// Defined names computed one inside another (a name whose formula uses a name...).
inline constexpr int kMaxNameDepth = 32;
// A workbook whose spills move one another is computed at most this many times, or a
// round more than it has spilling formulas if that is more.
inline constexpr std::size_t kMaxSpillRounds = 8;

struct EvaluatorOptions {
  EvaluatorOptions() = default;
  explicit EvaluatorOptions(unsigned threadCount) : threads(threadCount) {}
  // Calculation threads, the calling one included; 0: as many as the machine has
  // (std::thread::hardware_concurrency). 1 computes everything on the calling thread.
  unsigned threads = 0;
  // NOW and TODAY: this serial date-time (local time) when set, else the clock's.
  std::optional<double> now;
  // RAND, RANDBETWEEN, RANDARRAY: each cell draws its own sequence from this seed and
  // its position, so the values do not depend on the threads or the order of work.
  uint64_t seed = 0;
  bool seeded = false;  // false: a seed from the clock
  // The most cells a spill takes: a larger one is #SPILL!, saying so. A whole column that
  // spills from row 1 is a million cells, as in Excel; a fuzzer keeps its books small.
  int64_t maxSpillCells = kMaxArrayCells;
};

// Now as a serial date-time of the 1900 date system in local time (the clock's).
double ClockSerialNow();

// Whether a formula as typed into Excel 365 would compute otherwise as one of before
// dynamic arrays: a range, a name or a reference a function returns where one value is
// wanted (outside the arguments of the functions that take arrays), a spill reference
// among them. A file must mark such a formula as a dynamic array one, or a program
// reading it (this host too) intersects where it lifted. `isAddin` names the add-in's
// functions (their arguments are passed as they are); it may be empty. It may say yes
// where both would agree (a range that happens to be one cell by a name), never no
// where they differ.
bool ComputesOtherwiseBeforeDynamicArrays(const Expr& formula,
                                          const std::function<bool(const std::string&)>& isAddin);

struct EvaluationProgress {
  std::size_t done = 0;   // formula cells computed
  std::size_t total = 0;  // formula cells of the workbook
};

struct FormulaResult {
  Value value;                        // as a cell holding the formula would show it
  std::vector<std::string> messages;  // UTF-8, one line each
  std::vector<MessageKind> kinds;     // kinds[i] is messages[i]'s
  // Asked for thread-safe functions only: the first function it calls that is not one
  // (then it is not computed).
  std::string notThreadSafe = {};
  // Given while a cell of a round on several threads computes: it reads cells not
  // computed yet (noted for the call around it, NoteUncalculated), so has no value.
  bool uncalculated = false;
};

class Evaluator {
 public:
  // Both must outlive the evaluator.
  Evaluator(Workbook& workbook, FunctionCaller& functions, EvaluatorOptions options = {});
  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  unsigned threads() const { return threads_; }  // as resolved from the options

  // Computes every formula cell; the workbook's results and messages are replaced.
  // Call it again after changing cells.
  void evaluateAll();

  // A formula given on its own (with or without its `=`), in the context of the
  // active sheet. Formula cells it refers to are computed first if they are not yet;
  // from a function a cell of a round on several threads is computing (on any thread),
  // those cells are its caller's to wait for instead (FormulaResult::uncalculated).
  // With threadSafeOnly (a thread-safe function's xlfEvaluate: Excel evaluates only
  // thread-safe functions there), a formula calling another is not computed.
  FormulaResult evaluateFormula(std::u16string_view formula, bool threadSafeOnly = false);
  FormulaResult evaluateFormula(std::string_view utf8Formula);

  // After evaluateAll: how the cell got its value (NotComputed: the calculation was
  // stopped first).
  // Volatile: computed, with a volatile function (NOW, RAND, OFFSET, INDIRECT...) or an
  // iterated cycle in it or in a cell it depends on, so no saved value can be compared
  // with it.
  enum class Origin : uint8_t { Computed, Kept, Stale, NotComputed, Volatile };
  Origin origin(Workbook::FormulaId id) const {
    if (id >= slots_.size()) return Origin::Computed;
    return slots_[id].state == State::Done ? slots_[id].origin : Origin::NotComputed;
  }

  // ---- from any thread ----
  EvaluationProgress progress() const;
  // No formula starts after this (those under way finish); the cells left get no value
  // and the message "not computed: <reason>", formulas given afterwards too.
  void stop(std::string reason);
  bool stopped() const { return stopped_.load(); }
  // For a caller that gives up waiting on a function that does not return: the cells
  // not computed get their message now, and the evaluator writes nothing into the
  // workbook after this returns, so the workbook may be read while it still runs.
  void abandon();

 private:
  using FormulaId = Workbook::FormulaId;
  // Unvisited: waits for its dependencies; Queued, Running, PutAside: the workers'
  // states; Visiting, Done: the sequential computation's (which takes a Queued or
  // PutAside cell as Unvisited).
  // Iterating: on the cycle being iterated; its value so far reads as computed.
  enum class State : uint8_t { Unvisited, Queued, Running, PutAside, Visiting, Iterating, Done };
  // A slot's state, which several threads read and write: a store releases what its
  // thread wrote before it (a cell's value, then Done) and a load acquires that; nothing
  // needs a total order beyond it (each store was a locked exchange, twice per cell).
  class SlotState {
   public:
    SlotState(State s = State::Unvisited) : s_(s) {}  // NOLINT: set as a State
    SlotState& operator=(State s) {
      s_.store(s, std::memory_order_release);
      return *this;
    }
    operator State() const { return s_.load(std::memory_order_acquire); }  // NOLINT
    State load() const { return s_.load(std::memory_order_acquire); }
    void store(State s, std::memory_order order = std::memory_order_release) { s_.store(s, order); }

   private:
    std::atomic<State> s_;
  };
  struct Slot {
    SlotState state{State::Unvisited};
    Origin origin = Origin::Computed;
    uint32_t stackIndex = 0;  // while Visiting
    Slot() = default;
    Slot(const Slot& o) : state(o.state.load()), origin(o.origin), stackIndex(o.stackIndex) {}
    Slot& operator=(const Slot& o) {
      state.store(o.state.load());
      origin = o.origin;
      stackIndex = o.stackIndex;
      return *this;
    }
  };
  // A cell on the work stack. A chain of a million formulas, each needing the next,
  // stacks a million frames: a frame keeps no tree (the formula is parsed again when
  // its turn comes), and its dependencies lie in deps_, a stack of its own, at
  // [depsBegin, depsEnd). 16 bytes: deps_ stays below 2^32 entries (start() checks).
  struct Frame {
    Frame(FormulaId formula, uint32_t depsAt)
        : id(formula), depsBegin(depsAt), depsEnd(depsAt) {}
    FormulaId id;
    uint32_t next : 31 = 0;  // deps[0..next) are computed
    uint32_t started : 1 = 0;
    uint32_t depsBegin, depsEnd;
  };
  static_assert(sizeof(Frame) == 16);
  struct Context {
    Context(IDSHEET calculated, std::optional<FormulaId> cell) : sheet(calculated), self(cell) {}
    IDSHEET sheet;                      // the sheet being calculated
    std::optional<FormulaId> self;      // the formula cell being computed, if any
    std::vector<Note> messages;         // for that cell
    bool aborted = false;               // the cell turned out to be on a cycle
    bool volatileCall = false;          // it called a volatile function
    bool parallel = false;  // on the workers' road: no demand, a cell not computed puts it aside
    bool known = false;     // every function it calls is known (checked before it was queued)
    bool putAside = false;  // (parallel) it needs a cell not computed yet
    bool stopped = false;   // the calculation was stopped while a demand ran
    std::vector<Reference> uncalculated;  // what callbacks answered xlretUncalced for
    uint64_t draws = 0;                   // random numbers drawn for this cell so far
    std::vector<std::pair<Text, Value>> letNames;  // LET's names in scope, innermost last
    int nameDepth = 0;  // defined names being computed, one inside another
    bool legacy = false;  // a formula of before dynamic arrays (Workbook::legacyFormula)
    int arrayArguments = 0;  // (legacy) within the arguments of a function that takes arrays
    Shift shift;  // how far the tree's relative references move for this cell
    // An operand's range read only as far as the sheet is used (dereference): its array
    // is smaller than the range. A formula whose result then is an array is computed
    // again with `whole` set, every range read at its own size, for its spill's shape
    // must not hang on the used range (a spill that widens the used range would widen
    // itself round after round).
    bool trimmed = false;
    int64_t trimmedCells = 0;  // the largest such range's own size
    std::string trimmedRange;  // the first such range and what of it was read, for the note
    bool whole = false;
    bool reshape = false;  // (set by toCellValue) compute it again with `whole`
    // The cells its written references cover were computed before it (a cell off any
    // cycle, its dependencies done): those references need no demand.
    bool referencesComputed = false;
  };
  enum class Outcome : uint8_t { Done, PutAside };
  // Most cells one thread takes from a queue at once.
  static constexpr std::size_t kMaxBatch = 1024;
  // A cell computed in a batch, waiting for the batch's end to be published.
  struct Finished {
    FormulaId id;
    Value value;
    std::vector<Note> messages;
    bool isVolatile;
  };
  // Set while this thread computes a batch it took from a queue: the cells finished
  // wait here to be published together, under one taking of the lock.
  static thread_local std::vector<Finished>* t_finished;
  // Cells ready to be computed, taken from the front (under lock_). A sheet of
  // independent formulas queues them all at once, copied in whole, not one by one.
  struct ReadyQueue {
    SideBySideVector<FormulaId> ids;
    std::size_t head = 0;  // ids before it are taken
    bool empty() const { return head == ids.size(); }
    std::size_t size() const { return ids.size() - head; }
    FormulaId front() const { return ids[head]; }
    void pop_front() {
      if (++head == ids.size()) {
        ids.clear();
        head = 0;
      }
    }
    void push_back(FormulaId id) { ids.push_back(id); }
  };
  struct Graph;  // the dependencies of a calculation on several threads
  class CellEnv;   // a library function's view of the cell being computed
  class LazyArgs;  // its arguments, evaluated as the function asks for them
  friend class CellEnv;
  friend class LazyArgs;  // the dependencies of a calculation on several threads

  void syncSlots();
  std::size_t countFormulas() const;
  void sequential();
  void parallel(unsigned threads);
  bool prepare(Graph& g, unsigned threads);
  void worker();
  void runQueued(std::unique_lock<std::mutex>& lock);
  Outcome computeQueued(FormulaId id);
  void runBatch(ReadyQueue& queue, std::unique_lock<std::mutex>& lock);
  void complete(FormulaId id, Value&& value, std::vector<Note>& messages, bool isVolatile = false);
  void publish(FormulaId id, Value&& value, std::vector<Note>& messages, bool isVolatile,
               bool& selfTakes, bool valueSet = false);
  void markNotComputed();
  Value computeFormula(const Expr& expr, Context& ctx);
  void run(std::size_t base);
  void start(Frame& frame);
  void evaluateTop();
  void markCycle(std::size_t fromIndex);
  void findCycles();
  void iterate(uint32_t cycle);
  bool available(FormulaId id) const {  // its value may be read
    const State st = slots_[id].state;
    return st == State::Done || st == State::Iterating;
  }
  bool demand(const Reference& ref, Context& ctx);  // false: stop, a cycle was hit
  // Whether no column `e` reads, `columnShift` columns right of where its tree was
  // written, holds a formula or a spill on `sheet` (see evaluator.cpp).
  bool readsNoFormulaColumn(const Expr& e, IDSHEET sheet, int32_t columnShift) const;
  // readsNoFormulaColumn's answer for a group of copies (CopiesRead), kept in `known`
  // (by group) while the spills stay as they are: one thread lays out a spill in the
  // middle of a round; the graph's readers each keep their own.
  struct CopiesRead {
    uint64_t layout = 0;  // layout_ when it was found
    int32_t columnShift = 0;
    IDSHEET sheet = 0;
    bool none = false;
  };
  bool copiesReadNoFormula(const ParsedFormulas::Form& form, IDSHEET sheet,
                           std::vector<CopiesRead>& known) const;
  void setSpillArea(FormulaId id, std::optional<Area> area);  // the workbook's, noted
  // The formula cells `e` refers to, as the formula in `cell` sees them (through the
  // defined names and tables it uses too).
  // `shift`: how far the relative references of `e` move (a tree shared by copies).
  void collectDependencies(const Expr& e, const CellAddress& cell, Shift shift,
                           std::vector<FormulaId>& out, int nameDepth = 0) const;
  // What in `e`, the formula of `cell`, the host cannot compute ("the function FOO at
  // column 3"); empty if nothing.
  std::string uncomputable(const Expr& e, const CellAddress& cell) const;
  std::string uncomputable(const Expr& e, std::vector<Text>& letNames, const CellAddress& cell,
                           int nameDepth) const;
  // A defined name's formula as the formula in `at` sees it (its relative references
  // moved there); none when the workbook has no such name.
  std::optional<ParseResult> nameDefinition(const NameExpr& n, const CellAddress& at) const;
  Value evaluateName(const Expr& e, const NameExpr& n, Context& ctx);
  // The cells of a structured reference made in `at` (none: a formula given alone), or
  // the error it gives with the reason.
  struct TableCells {
    std::optional<Reference> ref;
    int32_t error = xlerrRef;
    std::string why;
  };
  TableCells tableCells(const TableRefExpr& t, const std::optional<CellAddress>& at) const;
  // The sheets of a 3-D reference, first to last in workbook order; empty when one of
  // its ends is no sheet of the workbook.
  std::vector<IDSHEET> sheetsOf(const RefExpr& r) const;
  std::optional<CellAddress> cellOf(const Context& ctx) const;
  Value evaluateLet(const Expr& e, const CallExpr& call, Context& ctx);
  // The saved value of formula `id`, which the host cannot compute for `reason`; its
  // dependencies `deps`, all computed, say whether it is possibly stale.
  void keepSaved(FormulaId id, const std::string& reason, std::span<const FormulaId> deps);
  void pushFrame(FormulaId id) { stack_.emplace_back(id, static_cast<uint32_t>(deps_.size())); }
  void popFrames(std::size_t base);  // the frames from stack_[base] up, with their deps
  Value evaluate(const Expr& e, Context& ctx);
  // The computation of ctx's cell cannot go on now (a cycle, put aside, stopped, or
  // waiting for cells a callback found uncalculated): what is left returns at once.
  static bool failed(const Context& ctx) {
    return ctx.aborted || ctx.putAside || ctx.stopped || !ctx.uncalculated.empty();
  }
  Value callLibrary(const Expr& e, const CallExpr& call, const fn::FunctionInfo& f, Context& ctx);
  // A value where one value or an array of values is wanted (an operator's operand): a
  // reference read (its cells demanded first), anything else as it is.
  Value dereference(Value v, Context& ctx, bool demanded = false);
  static void noteTrimmed(Context& ctx);
  // Whether the reference `e` gives must be demanded (see Context::referencesComputed):
  // false for one written in the formula (not a spill's #) once its cells are computed.
  static bool needsDemand(const Expr& e, const Context& ctx);
  // What a call's name stands for: the add-in's function, else the host's (LET among
  // them), else nothing.
  struct Callee {
    bool addin = false;
    const fn::FunctionInfo* library = nullptr;
    bool let = false;
  };
  Callee callee(const CallExpr& call) const;
  void resolveCalls(const Expr& e);
  // Whether a call of `name` can be computed, and on the workers.
  bool knownFunction(const std::string& name) const;
  bool threadSafeFunction(const std::string& name) const;
  std::string firstNotThreadSafe(const Expr& e) const;  // "" when every known one is
  // A result as its cell shows it. A dynamic formula's reference result is read at its
  // whole size (an array formula's as far as its range shows), and one whose spill would
  // run past the sheet's edge is #SPILL! at once; an array result shaped by ranges read
  // only as far as the used range sets ctx.reshape.
  Value toCellValue(Value v, Context& ctx);
  Value spill(FormulaId id, Value value, std::vector<Note>& messages);
  // A cell of `area` other than `cell` that a reference written in `e` reads (on the
  // formula's own sheet): the part of the area it reads, else none.
  std::optional<Area> readsOwnSpill(FormulaId id, const Area& area) const;
  std::optional<Area> readsInto(const Expr& e, const CellAddress& cell, Shift shift,
                                const Area& area) const;
  bool layOutSpills();
  Value spillRange(const Expr& e, IDSHEET sheet, const Area& cell, Context& ctx);
  Value implicitIntersection(Value v, Context& ctx);
  // Where one value is wanted: in a formula of before dynamic arrays, a range gives its
  // cell in the formula's row or column (with a note naming both); else `v` as it is.
  Value oneValue(Value v, const Expr& e, Context& ctx);
  Value intersect(const Expr& e, const OpExpr& o, Context& ctx);

  Workbook& workbook_;
  FunctionCaller& functions_;
  EvaluatorOptions options_;
  unsigned threads_ = 1;
  SideBySideVector<Slot> slots_;  // by FormulaId
  ParsedFormulas parsed_;    // during evaluateAll: every formula's tree
  std::vector<CopiesRead> copiesRead_;  // by group, for one thread's frames
  uint64_t layout_ = 1;                 // changed with every spill area set and every round
  // During evaluateAll: the callee of every call in parsed_'s shared trees, looked up
  // once (the add-in's registrations do not change while the workbook is computed).
  std::unordered_map<const CallExpr*, Callee> callees_;
  std::vector<Frame> stack_;
  std::vector<FormulaId> deps_;  // the frames' dependencies, in the frames' order
  int nestedDemands_ = 0;
  // Iterative calculation: cycleOf_[id] indexes cycles_ (kNoCycle: on none; empty when
  // the workbook does not iterate); each cycle's cells in the order a round computes them.
  static constexpr uint32_t kNoCycle = UINT32_MAX;
  std::vector<uint32_t> cycleOf_;
  std::vector<std::vector<FormulaId>> cycles_;

  // Guards the workbook's results and messages while a calculation runs, the
  // workers' queues and the counts below.
  mutable std::mutex lock_;
  // Held shared while a batch sets its values without lock_, uniquely by abandon();
  // taken before lock_, never while holding it.
  std::shared_mutex writing_;
  std::condition_variable wakeMain_;     // the calling thread, when it waits
  std::condition_variable wakeWorkers_;  // the workers
  std::unique_ptr<Graph> graph_;  // while a calculation on several threads runs
  std::atomic<std::size_t> done_{0};
  std::atomic<std::size_t> total_{0};
  // Read for every cell by every thread: on a cache line of its own, away from the
  // locks and counts the threads write (beside done_, its reads missed the cache so
  // often that a fifth of the batches' own time went to them).
  alignas(64) std::atomic<bool> stopped_{false};
  char stoppedAlone_[63] = {};
  // Spills (under lock_): the area each formula's array asked for this round (none:
  // it spills nothing now, but it did), whether any differs from the layout, and the
  // formulas whose wish an earlier formula's spill took (their area, and that formula).
  struct Lost {
    Area area;
    CellAddress by;
  };
  std::unordered_map<FormulaId, std::optional<Area>> wishes_;
  std::unordered_map<FormulaId, Lost> lost_;
  bool layoutChanged_ = false;
  std::vector<FormulaId> spilledAtOnce_;  // the spills that took their cells this round (one thread)
  // The formulas whose spill still moved when the rounds ran out, and the round that
  // found it: from then on each shows #SPILL! and spills nothing, so that a last round
  // computes the others over a layout that no longer moves.
  std::unordered_map<FormulaId, std::size_t> unsettled_;
  std::string stopReason_;
  bool abandoned_ = false;
};

}  // namespace xllhost
