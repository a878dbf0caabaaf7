#include "evaluator.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <numeric>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "coerce.h"
#include "operators.h"
#include "side_by_side.h"
#include "phase_times.h"
#include "output.h"
#include "sheet_limits.h"
#include "utf.h"
#include "workbook_file.h"

namespace xllhost {

namespace {

constexpr std::size_t kCycleNamesShown = 8;  // longer cycles are shortened in messages

bool isLet(const std::string& name);

// Beyond this many dependencies in all, a workbook is computed on one thread: the
// graph of several threads would cost more memory than the computation.
constexpr std::size_t kMaxParallelEdges = std::size_t{1} << 26;
// Fewer formulas than this are not worth a thread of their own when the graph is made.
constexpr std::size_t kMinFormulasPerPart = 1024;

std::string at(const Expr& e) { return " at column " + std::to_string(e.column); }

// The functions whose arguments Excel computes as arrays in a formula of before dynamic
// arrays without Ctrl+Shift+Enter: those that take arrays as they are (SUMPRODUCT's
// products, LOOKUP's vectors, INDEX(...,0), MMULT, the regressions, AGGREGATE's array
// form). Everywhere else an operator over a range intersects there.
bool legacyArrayFunction(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "AGGREGATE", "CHISQ.TEST", "CHITEST",  "CORREL",   "COVAR",    "COVARIANCE.P",
      "COVARIANCE.S", "F.TEST", "FORECAST", "FORECAST.LINEAR", "FREQUENCY", "FTEST",
      "GROWTH",    "INDEX",    "INTERCEPT", "LINEST",   "LOGEST",   "LOOKUP",
      "MDETERM",   "MINVERSE", "MMULT",    "PEARSON",  "PROB",     "RSQ",
      "SLOPE",     "STEYX",    "SUMPRODUCT", "SUMX2MY2", "SUMX2PY2", "SUMXMY2",
      "T.TEST",    "TRANSPOSE", "TREND",   "TTEST"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}


std::string shape(int64_t rows, int64_t columns) {  // "3 rows and 1 column"
  return std::to_string(rows) + (rows == 1 ? " row and " : " rows and ") + std::to_string(columns) +
         (columns == 1 ? " column" : " columns");
}

// A spill from `cell` of rows x columns would run past the sheet's last row or column.
bool PastTheEdge(const CellAddress& cell, int64_t rows, int64_t columns) {
  return int64_t{cell.row} + rows > kMaxRows || int64_t{cell.column} + columns > kMaxColumns;
}

// A spill of more cells than the calculation allows (EvaluatorOptions::maxSpillCells).
std::string TooLargeText(const std::string& what, int64_t limit) {
  return what + " is larger than this calculation spills (at most " + std::to_string(limit) +
         " cells)";
}

// Excel's #SPILL! of a spill range that "extends beyond the edge of the worksheet".
std::string PastTheEdgeText(int64_t rows, int64_t columns, const std::string& from) {
  return "the array of " + shape(rows, columns) + " does not fit in the sheet from " + from +
         ": its spill range would extend beyond the edge of the worksheet";
}

// Where the callbacks of the call this thread is making note what they answered
// xlretUncalced for; null outside the evaluator's calls.
thread_local std::vector<Reference>* t_uncalculated = nullptr;
thread_local std::optional<uint32_t> t_callingFormula;  // CallingFormula()
thread_local const EvaluatorOptions* t_calculation = nullptr;  // CalculationClock()

// Set while this thread computes a cell of a round on several threads (computeQueued):
// a formula given alone then (xlfEvaluate from a function) demands no cells either.
thread_local bool t_queuedCell = false;

// Calls nest (an add-in's function evaluates a formula through xlfEvaluate, which calls
// another function): each restores what the call around it had.
struct NotingUncalculated {
  NotingUncalculated(std::vector<Reference>* into, std::optional<uint32_t> formula,
                     const EvaluatorOptions& options)
      : outerList_(t_uncalculated), outerFormula_(t_callingFormula), outerCalculation_(t_calculation) {
    t_uncalculated = into;
    t_callingFormula = formula;
    t_calculation = &options;
  }
  ~NotingUncalculated() {
    t_uncalculated = outerList_;
    t_callingFormula = outerFormula_;
    t_calculation = outerCalculation_;
  }
  std::vector<Reference>* outerList_;
  std::optional<uint32_t> outerFormula_;
  const EvaluatorOptions* outerCalculation_;
  NotingUncalculated(const NotingUncalculated&) = delete;
  NotingUncalculated& operator=(const NotingUncalculated&) = delete;
};

// True if every function the formula calls is known and may run on a worker.
template <class Safe>
bool AllThreadSafe(const Expr& e, const Safe& safe) {
  if (std::holds_alternative<NameExpr>(e.node)) return false;  // the calling thread says so
  if (const OpExpr* o = std::get_if<OpExpr>(&e.node)) {
    return std::all_of(o->operands.begin(), o->operands.end(),
                       [&](const Expr& a) { return AllThreadSafe(a, safe); });
  }
  const CallExpr* c = std::get_if<CallExpr>(&e.node);
  if (c == nullptr) return true;
  if (!safe(c->name)) return false;
  return std::all_of(c->args.begin(), c->args.end(),
                     [&](const Expr& a) { return AllThreadSafe(a, safe); });
}

}  // namespace

double ClockSerialNow() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  local = *std::localtime(&t);  // the C runtime's buffer is per thread on Windows
#else
  localtime_r(&t, &local);
#endif
  // Days from 1970-01-01 of the local calendar date, by the civil-from-days inverse.
  const int y = local.tm_year + 1900 - (local.tm_mon < 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int m = local.tm_mon + 1;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + local.tm_mday - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const double days = era * 146097.0 + doe - 719468.0;
  const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
  return days + 25569.0 + seconds / 86400.0;
}

namespace {

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// What xlfCaller answers while the formula computes: an array formula entered over
// several cells calls from its whole range (Excel's xlfCaller page: "a multi-cell array
// formula"); any other formula from its own cell, a spilling one included, since it is
// entered in one cell and its spill is known only once it has returned.
CallSite SiteOf(const Workbook::Formula& f) {
  if (f.arrayFormula() && f.spill()) {
    const Area& a = *f.spill();
    return CallSite{f.cell.sheet, a.rwFirst, a.colFirst, static_cast<int32_t>(a.rows()),
                    static_cast<int32_t>(a.columns())};
  }
  return CallSite{f.cell.sheet, f.cell.row, f.cell.column, 1, 1};
}

}  // namespace

namespace {

// One value is wanted at `e` (wantsValue); see ComputesOtherwiseBeforeDynamicArrays.
bool Differs(const Expr& e, bool wantsValue, const std::function<bool(const std::string&)>& isAddin) {
  if (const RefExpr* r = std::get_if<RefExpr>(&e.node)) {
    if (!wantsValue) return false;
    return r->spill || r->areas.size() != 1 || r->areas.front().rows() != 1 ||
           r->areas.front().columns() != 1;
  }
  if (std::holds_alternative<NameExpr>(e.node)) return wantsValue;
  if (const OpExpr* o = std::get_if<OpExpr>(&e.node)) {
    if (o->form == OpExpr::Form::Prefix && o->ops.front() == "@") return false;
    if (o->ops.front() == " ") return wantsValue;
    return std::any_of(o->operands.begin(), o->operands.end(),
                       [&](const Expr& x) { return Differs(x, true, isAddin); });
  }
  const CallExpr* c = std::get_if<CallExpr>(&e.node);
  if (c == nullptr) return false;
  const fn::FunctionInfo* f = isAddin && isAddin(c->name) ? nullptr : fn::FindFunction(c->name);
  if (f == nullptr) {  // an add-in's: its arguments as they are
    return std::any_of(c->args.begin(), c->args.end(),
                       [&](const Expr& x) { return Differs(x, false, isAddin); });
  }
  const bool branches = (f->flags & fn::ReturnsReference) != 0 &&
                        f->params.find('L') != std::string_view::npos;  // IF, CHOOSE...
  if (wantsValue && (f->flags & fn::ReturnsReference) != 0 && !branches) return true;  // OFFSET...
  if (legacyArrayFunction(f->name)) return false;  // arrays both ways
  for (std::size_t i = 0; i < c->args.size(); ++i) {
    const char letter = f->params.empty() ? 'R' : f->params[std::min(i, f->params.size() - 1)];
    const bool wanted = letter == 'V' || (letter == 'L' && branches && wantsValue);
    if (Differs(c->args[i], wanted, isAddin)) return true;
  }
  return false;
}

}  // namespace

bool ComputesOtherwiseBeforeDynamicArrays(const Expr& formula,
                                          const std::function<bool(const std::string&)>& isAddin) {
  return Differs(formula, true, isAddin);
}

void NoteUncalculated(const Reference& cells) {
  if (t_uncalculated != nullptr) t_uncalculated->push_back(cells);
}

std::optional<uint32_t> CallingFormula() { return t_callingFormula; }

std::optional<CalculationClock> CurrentCalculationClock() {
  if (t_calculation == nullptr || !t_calculation->now) return std::nullopt;
  return CalculationClock{*t_calculation->now, t_calculation->seed};
}

thread_local std::vector<Evaluator::Finished>* Evaluator::t_finished = nullptr;

// The dependencies of a calculation on several threads, and the queues of the cells
// ready to be computed. Everything but the parts written once by prepare() is
// guarded by the evaluator's lock_.
struct Evaluator::Graph {
  SideBySideVector<uint32_t> waiting;       // by FormulaId: dependencies not computed yet
  std::vector<std::size_t> firstDependent;  // by FormulaId, one more, into dependents; or none
  std::vector<FormulaId> dependents;        // the cells whose references cover each cell
  SideBySideVector<uint8_t> threadSafe;     // by FormulaId: may go to a worker
  SideBySideVector<uint8_t> volatileInput;  // by FormulaId: a cell it depends on is volatile
  std::size_t workerCalls = 0;              // thread-safe cells that call a function
  unsigned threads = 1;                     // computing: the workers and the calling thread
  ReadyQueue mainQueue;                     // for the calling thread only
  ReadyQueue workerQueue;                   // for any thread
  std::vector<FormulaId> putAside;          // for the calling thread alone, later
  std::size_t running = 0;                  // cells being computed
  bool mainWaiting = false;                 // the calling thread waits for wakeMain_
  std::size_t workersWaiting = 0;           // workers waiting for wakeWorkers_
  bool paused = true;                       // the calling thread computes alone
  bool finished = false;                    // the workers end
};

Evaluator::Evaluator(Workbook& workbook, FunctionCaller& functions, EvaluatorOptions options)
    : workbook_(workbook), functions_(functions), options_(options) {
  threads_ = options.threads != 0 ? options.threads
                                  : std::max(1u, std::thread::hardware_concurrency());
  if (!options_.now) options_.now = ClockSerialNow();  // one instant for the whole calculation
  if (!options_.seeded) options_.seed = std::random_device{}();
}

Evaluator::Callee Evaluator::callee(const CallExpr& call) const {
  if (auto it = callees_.find(&call); it != callees_.end()) return it->second;
  Callee c;
  c.addin = functions_.knows(call.name);
  if (!c.addin) {
    c.let = isLet(call.name);
    c.library = fn::FindFunction(call.name);
  }
  return c;
}

void Evaluator::resolveCalls(const Expr& e) {
  if (const CallExpr* c = std::get_if<CallExpr>(&e.node)) {
    callees_.emplace(c, callee(*c));
    for (const Expr& a : c->args) resolveCalls(a);
  } else if (const OpExpr* o = std::get_if<OpExpr>(&e.node)) {
    for (const Expr& a : o->operands) resolveCalls(a);
  }
}

bool Evaluator::knownFunction(const std::string& name) const {
  return functions_.knows(name) || fn::FindFunction(name) != nullptr;
}

bool Evaluator::threadSafeFunction(const std::string& name) const {
  if (functions_.knows(name)) return functions_.threadSafe(name);
  const fn::FunctionInfo* f = fn::FindFunction(name);
  return f != nullptr && (f->flags & fn::NotThreadSafe) == 0;
}

Evaluator::~Evaluator() = default;

// The formulas there are (a slot whose cell was overwritten holds none), counted in
// parts side by side.
std::size_t Evaluator::countFormulas() const {
  const std::size_t n = slots_.size();
  const std::size_t parts = std::clamp<std::size_t>(n / (64 * kMinFormulasPerPart), 1, threads_);
  std::vector<std::size_t> counted(parts, 0);
  runSideBySide(parts, [&](std::size_t k) {
    for (std::size_t id = n * k / parts; id < n * (k + 1) / parts; ++id)
      counted[k] += workbook_.formula(static_cast<FormulaId>(id)) ? 1 : 0;
  });
  return std::accumulate(counted.begin(), counted.end(), std::size_t{0});
}

void Evaluator::syncSlots() {
  if (slots_.size() < workbook_.formulaSlots()) slots_.resize(workbook_.formulaSlots());
}

EvaluationProgress Evaluator::progress() const { return {done_.load(), total_.load()}; }

void Evaluator::stop(std::string reason) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!stopped_) {
    stopReason_ = std::move(reason);
    stopped_ = true;
  }
  wakeMain_.notify_all();
  wakeWorkers_.notify_all();
}

void Evaluator::abandon() {
  std::unique_lock<std::shared_mutex> writing(writing_);  // no batch is setting values
  std::lock_guard<std::mutex> guard(lock_);
  if (abandoned_) return;
  if (!stopped_) {
    stopReason_ = "the calculation was abandoned";
    stopped_ = true;
  }
  markNotComputed();
  abandoned_ = true;
  wakeMain_.notify_all();
  wakeWorkers_.notify_all();
}

void Evaluator::evaluateAll() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (abandoned_) return;
    workbook_.placeArrayFormulas();
    parsed_.build(workbook_, threads_);
    phases::mark("forms");
    callees_.clear();
    for (uint32_t g = 0; g < parsed_.groups(); ++g) resolveCalls(*parsed_.groupTree(g).expr);
    copiesRead_.clear();
    ++layout_;
    assignSideBySide(slots_, workbook_.formulaSlots(), Slot{}, threads_);
    findCycles();
    phases::mark("cycles");
    stack_.clear();
    deps_.clear();
    layoutChanged_ = false;
    wishes_.clear();
    unsettled_.clear();
    workbook_.beginCalculation();
    workbook_.clearMessages();
    total_ = countFormulas();
    done_ = 0;
    phases::mark("begin");
  }
  std::size_t countedFrom = 0;  // the rounds allowed are counted from this one
  for (std::size_t round = 1;; ++round) {
    spilledAtOnce_.clear();
    if (threads_ > 1) {
      parallel(threads_);
    } else {
      sequential();
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (abandoned_) return;  // it has said what was not computed
    if (stopped_ || !layoutChanged_) break;
    // The formulas whose spill this round asked for another area than the layout gave.
    std::vector<FormulaId> moving = spilledAtOnce_;
    for (const auto& [id, wish] : wishes_) {
      auto lost = lost_.find(id);
      const bool stillLost = wish && lost != lost_.end() && lost->second.area == *wish;
      if (workbook_.formula(id)->spill() != wish && !stillLost) moving.push_back(id);
    }
    if (!layOutSpills() && spilledAtOnce_.empty()) break;
    // A chain of spills, each sized by the one before, settles one link a round at worst
    // (on several threads, where spills take effect between rounds): a round more than
    // there are spilling formulas. Beyond that they move one another without end: the
    // formulas whose spill still moves show #SPILL! with the reason from the next round
    // on, and the others are computed again over what is left, so that no cell keeps a
    // value or a message of a layout that is not the last (one thread and several reach
    // a layout that moves at different rounds). The others then have rounds again.
    if (round - countedFrom >= std::max<std::size_t>(kMaxSpillRounds, wishes_.size() + 2)) {
      std::sort(moving.begin(), moving.end());
      moving.erase(std::unique(moving.begin(), moving.end()), moving.end());
      std::size_t added = 0;
      for (FormulaId id : moving) {
        if (unsettled_.emplace(id, round).second) ++added;
        setSpillArea(id, std::nullopt);
      }
      if (added == 0) break;
      countedFrom = round;
    }
    // Another round over the new layout: every formula computed again, those that read
    // spilled cells after the formulas that spill there.
    layoutChanged_ = false;
    wishes_.clear();
    ++layout_;
    assignSideBySide(slots_, workbook_.formulaSlots(), Slot{}, threads_);
    findCycles();  // references through spilled cells may have moved
    stack_.clear();
    workbook_.beginCalculation();
    workbook_.clearMessages();
    done_ = 0;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (abandoned_) return;
  phases::mark("cells");
  parsed_.clear();
  callees_.clear();
  copiesRead_.clear();
  markNotComputed();
  workbook_.endCalculation();
  phases::mark("messages");
}

// Gives the cells left their message (after a stop), then puts the messages in the
// order of the cells, not of the computation. Under lock_.
void Evaluator::markNotComputed() {
  if (stopped_) {
    for (FormulaId id = 0; id < slots_.size(); ++id) {
      const Workbook::Formula* f = workbook_.formula(id);
      if (f != nullptr && slots_[id].state != State::Done)
        workbook_.addMessage(f->cell, "not computed: " + stopReason_, MessageKind::Warning);
    }
  }
  std::vector<CellMessage> messages = workbook_.messages();
  std::stable_sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) {
    return std::tie(a.cell.sheet, a.cell.row, a.cell.column) <
           std::tie(b.cell.sheet, b.cell.row, b.cell.column);
  });
  workbook_.clearMessages();
  for (CellMessage& m : messages) workbook_.addMessage(m.cell, std::move(m.text), m.kind);
}

void Evaluator::sequential() {
  for (FormulaId id = 0; id < slots_.size() && !stopped_; ++id) {
    if (!workbook_.formula(id) || slots_[id].state == State::Done) continue;
    pushFrame(id);
    run(0);
  }
}

// The formula cells and the cells each depends on; the cells that wait for nothing
// are queued. False when the graph would be too large (then one thread computes).
// Finding the dependencies walks every formula's tree: the formulas are split into as many
// parts as there are threads, each part read by a thread of its own, and the parts'
// dependencies joined in the order of the formulas, as one thread would list them.
bool Evaluator::prepare(Graph& g, unsigned threads) {
  const std::size_t n = slots_.size();
  assignSideBySide(g.waiting, n, uint32_t{0}, threads);
  assignSideBySide(g.threadSafe, n, uint8_t{0}, threads);
  assignSideBySide(g.volatileInput, n, uint8_t{0}, threads);
  struct Part {
    FormulaId begin = 0, end = 0;
    std::vector<FormulaId> dependencies;  // of its formulas, in their order
    std::size_t workerCalls = 0;
    std::vector<CopiesRead> copiesRead;  // by group (see copiesReadNoFormula)
    std::vector<FormulaId> mainReady, workerReady;  // waiting for nothing, in order
  };
  const std::size_t parts =
      std::clamp<std::size_t>(n / kMinFormulasPerPart, 1, std::max(1u, threads));
  std::vector<Part> part(parts);
  std::atomic<std::size_t> edges{0};
  std::atomic<bool> tooLarge{false};
  // The copies of a formula call alike: each group's answer, once any reader has it.
  std::vector<std::atomic<int8_t>> groupSafe(parsed_.groups());
  for (std::atomic<int8_t>& known : groupSafe) known.store(-1, std::memory_order_relaxed);
  auto read = [&](Part& p) {
    std::size_t unreported = 0;  // edges not yet added to `edges`
    auto report = [&] {
      if (edges.fetch_add(unreported, std::memory_order_relaxed) + unreported > kMaxParallelEdges)
        tooLarge = true;
      unreported = 0;
    };
    for (FormulaId id = p.begin; id < p.end && !tooLarge.load(std::memory_order_relaxed); ++id) {
      const Workbook::Formula* f = workbook_.formula(id);
      if (f == nullptr) continue;
      const ParsedFormulas::Form form = parsed_.form(workbook_, id);
      const ParseResult& parsed = form.parsed();
      if (!parsed.ok()) {
        g.threadSafe[id] = 1;  // it shows #NAME? and calls nothing
        continue;
      }
      const std::size_t before = p.dependencies.size();
      // The copies of a form moved along their column read the same columns: where none
      // of those holds a formula or a spill on any row, none of the copies depends on
      // anything, and their references need not be looked up one by one.
      if (!copiesReadNoFormula(form, f->cell.sheet, p.copiesRead))
        collectDependencies(*parsed.expr, f->cell, form.shift(), p.dependencies);
      g.waiting[id] = static_cast<uint32_t>(p.dependencies.size() - before);
      std::atomic<int8_t>* known = form.group() ? &groupSafe[*form.group()] : nullptr;
      int8_t safe = known != nullptr ? known->load(std::memory_order_relaxed) : -1;
      if (safe < 0) {
        safe = AllThreadSafe(*parsed.expr,
                             [&](const std::string& name) { return threadSafeFunction(name); })
                   ? 1
                   : 0;
        if (known != nullptr) known->store(safe, std::memory_order_relaxed);
      }
      g.threadSafe[id] = static_cast<uint8_t>(safe);
      if (g.threadSafe[id] != 0 && (std::holds_alternative<CallExpr>(parsed.expr->node) ||
                                    std::holds_alternative<OpExpr>(parsed.expr->node)))
        ++p.workerCalls;
      unreported += g.waiting[id];
      if (unreported >= 4096) report();
    }
    report();
    // Then the cells that wait for nothing (the dependencies of the part's formulas are
    // all counted): queued in order, the thread-safe ones for any thread.
    for (FormulaId id = p.begin; id < p.end && !tooLarge.load(std::memory_order_relaxed); ++id) {
      if (g.waiting[id] != 0 || workbook_.formula(id) == nullptr) continue;
      slots_[id].state.store(State::Queued, std::memory_order_relaxed);
      (g.threadSafe[id] != 0 ? p.workerReady : p.mainReady).push_back(id);
    }
  };
  for (std::size_t k = 0; k < parts; ++k) {
    part[k].begin = static_cast<FormulaId>(n * k / parts);
    part[k].end = static_cast<FormulaId>(n * (k + 1) / parts);
  }
  runSideBySide(parts, [&](std::size_t k) { read(part[k]); });
  if (tooLarge) return false;
  std::vector<FormulaId> dependencies;
  dependencies.reserve(edges.load());
  for (Part& p : part) {
    dependencies.insert(dependencies.end(), p.dependencies.begin(), p.dependencies.end());
    std::vector<FormulaId>().swap(p.dependencies);
    g.workerCalls += p.workerCalls;
  }
  // Formulas on constants alone (rows on a table) have no dependents: no index at all
  // (8 bytes a formula).
  if (!dependencies.empty()) {
    g.firstDependent.assign(n + 1, 0);
    for (FormulaId d : dependencies) ++g.firstDependent[d + 1];
    for (std::size_t k = 0; k < n; ++k) g.firstDependent[k + 1] += g.firstDependent[k];
    g.dependents.resize(dependencies.size());
    std::vector<std::size_t> fill(g.firstDependent.begin(), g.firstDependent.end() - 1);
    std::size_t next = 0;
    for (FormulaId id = 0; id < n; ++id) {
      for (uint32_t k = 0; k < g.waiting[id]; ++k) g.dependents[fill[dependencies[next++]]++] = id;
    }
  }
  auto queueAll = [&](ReadyQueue& queue, std::vector<FormulaId> Part::*ready) {
    std::size_t total = 0;
    for (const Part& p : part) total += (p.*ready).size();
    reserveSideBySide(queue.ids, total, threads);
    for (Part& p : part) {
      queue.ids.insert(queue.ids.end(), (p.*ready).begin(), (p.*ready).end());
      std::vector<FormulaId>().swap(p.*ready);
    }
  };
  queueAll(g.mainQueue, &Part::mainReady);
  queueAll(g.workerQueue, &Part::workerReady);
  return true;
}

// Rounds of: every thread computes the queued cells as they become ready; then,
// the workers waiting, the calling thread computes the cells put aside, or (when
// there are none) starts from the first cell left, which is on a cycle or waits
// for one, as one thread would.
void Evaluator::parallel(unsigned threads) {
  auto graph = std::make_unique<Graph>();
  // Without a thread-safe call there is nothing for a worker: starting threads would
  // only cost (under Wine each start is a round trip to its server).
  const bool prepared = prepare(*graph, threads);
  phases::mark("graph");
  if (!prepared || graph->workerCalls == 0) {
    for (Slot& slot : slots_) slot.state = State::Unvisited;
    sequential();
    return;
  }
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, graph->workerCalls + 1));
  graph->threads = threads;
  std::unique_lock<std::mutex> lock(lock_);
  graph_ = std::move(graph);
  std::vector<std::thread> workers;
  lock.unlock();
  try {
    for (unsigned k = 1; k < threads; ++k) workers.emplace_back([this] { worker(); });
  } catch (const std::system_error&) {
    // fewer workers than asked: the calculation goes on with those there are
  }
  lock.lock();
  graph_->threads = static_cast<unsigned>(workers.size() + 1);
  FormulaId cursor = 0;
  while (!stopped_) {
    runQueued(lock);
    if (stopped_) break;
    std::vector<FormulaId> aside;
    aside.swap(graph_->putAside);
    std::sort(aside.begin(), aside.end());
    if (aside.empty()) {
      while (cursor < slots_.size() &&
             (slots_[cursor].state == State::Done || workbook_.formula(cursor) == nullptr)) {
        ++cursor;
      }
      if (cursor == slots_.size()) break;
      aside.push_back(cursor);
    }
    lock.unlock();
    for (FormulaId id : aside) {
      if (stopped_) break;
      if (slots_[id].state == State::Done) continue;
      pushFrame(id);
      run(0);
    }
    lock.lock();
  }
  graph_->finished = true;
  wakeWorkers_.notify_all();
  lock.unlock();
  for (std::thread& w : workers) w.join();
  lock.lock();
  graph_.reset();
}

// The calling thread's part of a round: the queued cells, its own first, until
// nothing is queued or being computed (or the calculation is stopped and the
// cells under way are done). Called and returns with `lock` held.
void Evaluator::runQueued(std::unique_lock<std::mutex>& lock) {
  Graph& g = *graph_;
  g.paused = false;
  wakeWorkers_.notify_all();
  while (!stopped_) {
    ReadyQueue* queue = !g.mainQueue.empty()     ? &g.mainQueue
                        : !g.workerQueue.empty() ? &g.workerQueue
                                                 : nullptr;
    if (queue == nullptr) {
      if (g.running == 0) break;
      g.mainWaiting = true;
      wakeMain_.wait(lock);
      g.mainWaiting = false;
      continue;
    }
    runBatch(*queue, lock);
  }
  g.paused = true;
  while (g.running > 0) {
    g.mainWaiting = true;
    wakeMain_.wait(lock);
    g.mainWaiting = false;
  }
}

// Cells taken from `queue` at once and computed without the lock, then published
// together: a thread takes the lock twice per batch, not per cell (with the lock
// taken three times per cell, fifteen threads on cells of a few microseconds waited
// for it more than they computed). A batch is a share of the queue small enough that
// every thread gets one: the last cells of a round are not left to one thread. A cell
// that needs a cell not computed yet is put aside for the calling thread. Called and
// returns with `lock` held.
void Evaluator::runBatch(ReadyQueue& queue, std::unique_lock<std::mutex>& lock) {
  Graph& g = *graph_;
  const std::size_t share = std::clamp<std::size_t>(queue.size() / (2 * std::size_t{g.threads}),
                                                    1, kMaxBatch);
  std::vector<FormulaId> batch;
  batch.reserve(share);
  while (batch.size() < share && !queue.empty()) {
    const FormulaId id = queue.front();
    queue.pop_front();
    if (slots_[id].state != State::Queued) continue;
    slots_[id].state = State::Running;
    batch.push_back(id);
  }
  if (batch.empty()) return;
  g.running += batch.size();
  lock.unlock();
  std::vector<Finished> finished;
  finished.reserve(batch.size());
  std::vector<FormulaId> aside;
  std::size_t started = 0;
  t_finished = &finished;
  for (; started < batch.size() && !stopped_; ++started) {
    if (computeQueued(batch[started]) == Outcome::PutAside) aside.push_back(batch[started]);
  }
  t_finished = nullptr;
  // The values that spill nothing go into the workbook before the lock is taken (the
  // workbook takes results of distinct cells from several threads at once); abandon()
  // waits for those being set, and nothing is set after it. A cell with nothing more
  // to publish (no message, not volatile, and no cell depends on any) is done there
  // too: the lock is then taken once for the batch's count, where fifteen threads
  // publishing cell by cell held it more than half the time.
  enum : uint8_t { kToPublish, kValueSet, kDone };
  std::vector<uint8_t> set(finished.size(), kToPublish);
  std::size_t doneHere = 0;
  {
    std::shared_lock<std::shared_mutex> writing(writing_);
    const bool noDependents = g.firstDependent.empty();
    for (std::size_t k = 0; k < finished.size() && !abandoned_; ++k) {
      const FormulaId id = finished[k].id;
      const Workbook::Formula* f = workbook_.formula(id);
      if (f->arrayFormula() || f->spill() || finished[k].value.is<Array>() ||
          unsettled_.contains(id))
        continue;  // for spill(), under the lock
      workbook_.setResult(id, std::move(finished[k].value));
      set[k] = kValueSet;
      if (noDependents && finished[k].messages.empty() && !finished[k].isVolatile &&
          g.volatileInput[id] == 0) {
        slots_[id].state = State::Done;
        set[k] = kDone;
        ++doneHere;
      }
    }
  }
  lock.lock();
  done_ += doneHere;
  bool selfTakes = true;
  for (std::size_t k = 0; k < finished.size(); ++k) {
    Finished& f = finished[k];
    if (set[k] == kDone) continue;
    publish(f.id, std::move(f.value), f.messages, f.isVolatile, selfTakes, set[k] == kValueSet);
  }
  for (FormulaId id : aside) {
    slots_[id].state = State::PutAside;
    g.putAside.push_back(id);
  }
  // Not started, the calculation stopped: left without a value, as queued cells are.
  for (std::size_t k = started; k < batch.size(); ++k) slots_[batch[k]].state = State::Queued;
  g.running -= batch.size();
}

void Evaluator::worker() {
  std::unique_lock<std::mutex> lock(lock_);
  Graph& g = *graph_;
  while (!g.finished) {
    if (g.paused || stopped_ || g.workerQueue.empty()) {
      ++g.workersWaiting;
      wakeWorkers_.wait(lock);
      --g.workersWaiting;
      continue;
    }
    runBatch(g.workerQueue, lock);
    if (g.running == 0 && g.mainWaiting) wakeMain_.notify_one();
  }
}

// A queued cell, on any thread: its references are computed; a cell not computed
// that they do not cover puts it aside for the calling thread.
Evaluator::Outcome Evaluator::computeQueued(FormulaId id) {
  struct Queued {
    Queued() { t_queuedCell = true; }
    ~Queued() { t_queuedCell = false; }
  } queued;
  const Workbook::Formula* f = workbook_.formula(id);
  Context ctx(f->cell.sheet, id);
  ctx.legacy = workbook_.legacyFormula(id);
  ctx.parallel = true;
  ctx.known = graph_->threadSafe[id] != 0;
  ctx.referencesComputed = true;  // queued once every cell it depends on was computed
  Value result;
  try {
    const ParsedFormulas::Form form = parsed_.form(workbook_, id);
    const ParseResult& parsed = form.parsed();
    ctx.shift = form.shift();
    if (!parsed.ok() && f->saved()) {  // a file's formula the parser cannot read: its saved value
      keepSaved(id, "a formula it cannot read (" + describe(parsed.error) + ")", {});
      return Outcome::Done;
    } else if (!parsed.ok()) {
      result = ErrorValue{xlerrName};
      ctx.messages.push_back({MessageKind::Error, describe(parsed.error)});
    } else if (std::string why = f->saved() ? uncomputable(*parsed.expr, f->cell) : std::string();
               !why.empty()) {
      std::vector<FormulaId> deps;
      collectDependencies(*parsed.expr, f->cell, form.shift(), deps);
      keepSaved(id, why, deps);
      return Outcome::Done;
    } else {
      CallSiteScope site(SiteOf(*f));
      for (bool whole : {false, true}) {
        if (whole && !ctx.reshape) break;
        if (whole) {  // an array shaped by ranges cut to the used range: its whole shape
          Context again(f->cell.sheet, id);
          again.legacy = ctx.legacy;
          again.parallel = true;
          again.known = ctx.known;
          again.shift = ctx.shift;
          again.whole = true;
          again.referencesComputed = true;
          ctx = std::move(again);
        }
        result = evaluate(*parsed.expr, ctx);
        if (ctx.putAside || !ctx.uncalculated.empty()) return Outcome::PutAside;
        result = toCellValue(std::move(result), ctx);
        if (ctx.putAside) return Outcome::PutAside;
      }
      noteTrimmed(ctx);
    }
  } catch (const std::exception& ex) {
    result = ErrorValue{xlerrValue};
    ctx.messages.assign(1, Note{MessageKind::Error, std::string("the host failed: ") + ex.what()});
  }
  complete(id, std::move(result), ctx.messages, ctx.volatileCall);
  return Outcome::Done;
}

// A cell's value and messages go into the workbook; the cells waiting for it may
// become ready. Within a batch (runBatch) that waits for the batch's end.
void Evaluator::complete(FormulaId id, Value&& value, std::vector<Note>& messages,
                         bool isVolatile) {
  if (t_finished != nullptr) {
    t_finished->push_back({id, std::move(value), std::move(messages), isVolatile});
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  bool selfTakes = false;
  publish(id, std::move(value), messages, isVolatile, selfTakes);
}

// Under lock_. `selfTakes`: this thread takes the queue's next cells once it has
// published what it computed, so the first cell readied needs no other thread woken.
void Evaluator::publish(FormulaId id, Value&& value, std::vector<Note>& messages, bool isVolatile,
                        bool& selfTakes, bool valueSet) {
  if (isVolatile || (graph_ && graph_->volatileInput[id] != 0)) slots_[id].origin = Origin::Volatile;
  slots_[id].state = State::Done;
  ++done_;
  if (!abandoned_) {
    if (!valueSet) workbook_.setResult(id, spill(id, std::move(value), messages));
    for (Note& m : messages)
      workbook_.addMessage(workbook_.formula(id)->cell, std::move(m.text), m.kind);
  }
  if (!graph_) return;
  Graph& g = *graph_;
  bool forMain = false;
  // The first cell this one readies is left for this thread, which takes the queue's
  // next cells as soon as it is done: waking another thread for it would only hand the
  // work over (a chain of cells went from thread to thread, slower than one thread).
  if (g.paused) selfTakes = false;
  if (g.firstDependent.empty()) return;  // nothing waits for any cell
  for (std::size_t k = g.firstDependent[id]; k < g.firstDependent[id + 1]; ++k) {
    const FormulaId d = g.dependents[k];
    if (slots_[id].origin == Origin::Volatile) g.volatileInput[d] = 1;
    if (--g.waiting[d] == 0 && slots_[d].state == State::Unvisited) {
      slots_[d].state = State::Queued;
      if (g.threadSafe[d] == 0) {
        g.mainQueue.push_back(d);
        forMain = true;
      } else {
        g.workerQueue.push_back(d);
        if (selfTakes) {
          selfTakes = false;
        } else if (g.workersWaiting > 0 && !g.paused) {
          wakeWorkers_.notify_one();
        } else {
          forMain = true;  // it takes the workers' cells too
        }
      }
    }
  }
  if (forMain && g.mainWaiting) wakeMain_.notify_one();
}

// Under lock_. An array result spills into the cells right of and below its formula
// when the spill area the last layout gave the formula is that array's: its other cells
// get the elements, the formula's own cell the top-left. An array formula of a file
// fills its range instead. What the formula asks for is noted in wishes_; a different
// area than its current one asks for another round (evaluateAll).
Value Evaluator::spill(FormulaId id, Value value, std::vector<Note>& messages) {
  const Workbook::Formula* f = workbook_.formula(id);
  const Array* arr = std::get_if<Array>(&value.v);
  if (f->arrayFormula()) {
    const Area range = *f->spill();
    const Value na = ErrorValue{xlerrNA};
    auto element = [&](int64_t r, int64_t c) -> Value {
      if (arr == nullptr) return value;
      const int64_t rr = arr->rows == 1 ? 0 : r;
      const int64_t cc = arr->columns == 1 ? 0 : c;
      if (rr >= arr->rows || cc >= arr->columns) return na;
      return arr->cells[static_cast<std::size_t>(rr * arr->columns + cc)];
    };
    for (int64_t r = 0; r < range.rows(); ++r) {
      for (int64_t c = 0; c < range.columns(); ++c) {
        if (r == 0 && c == 0) continue;
        workbook_.setSpilledValue(f->cell.sheet, static_cast<int32_t>(range.rwFirst + r),
                                  static_cast<int32_t>(range.colFirst + c), element(r, c));
      }
    }
    return element(0, 0);
  }
  if (auto pinned = unsettled_.find(id); pinned != unsettled_.end()) {
    messages.assign(1, Note{MessageKind::Error,
                            "its spill did not settle after " + std::to_string(pinned->second) +
                                " rounds of calculation (spills that move one another)"});
    return ErrorValue{xlerrSpill};
  }
  std::optional<Area> wish;
  Value shown = value;
  if (arr != nullptr) {
    const Area area{f->cell.row, static_cast<int32_t>(int64_t{f->cell.row} + arr->rows - 1),
                    f->cell.column,
                    static_cast<int32_t>(int64_t{f->cell.column} + arr->columns - 1)};
    const std::string what = "the array of " + shape(arr->rows, arr->columns);
    if (PastTheEdge(f->cell, arr->rows, arr->columns)) {
      messages.push_back({MessageKind::Info,
                          PastTheEdgeText(arr->rows, arr->columns, workbook_.describe(f->cell))});
      shown = ErrorValue{xlerrSpill};
    } else if (int64_t{arr->rows} * arr->columns > options_.maxSpillCells) {
      messages.push_back({MessageKind::Info, TooLargeText(what, options_.maxSpillCells)});
      shown = ErrorValue{xlerrSpill};
    } else if (std::optional<CellAddress> blocker =
                   workbook_.firstOccupied(f->cell.sheet, area, f->cell)) {
      messages.push_back({MessageKind::Info, what + " would spill into " +
                                                 quoteSheetName(workbook_.sheetNameWide(f->cell.sheet)) +
                                                 "!" + areaName(area) + ", but " +
                                                 workbook_.describe(*blocker) + " is not empty"});
      shown = ErrorValue{xlerrSpill};
    } else if (std::optional<Area> read = readsOwnSpill(id, area)) {
      // Excel calls a spill over the cells its formula reads a circular reference.
      messages.push_back(
          {MessageKind::Error, "circular reference: its spill " +
                                   quoteSheetName(workbook_.sheetNameWide(f->cell.sheet)) + "!" +
                                   areaName(area) + " would cover " + areaName(*read) +
                                   ", which it reads"});
      shown = ErrorValue{kCycleError};
    } else {
      wish = area;
      auto lost = lost_.find(id);
      if (lost != lost_.end() && lost->second.area == area) {
        messages.push_back({MessageKind::Info, what + " would spill into " +
                                                   quoteSheetName(workbook_.sheetNameWide(f->cell.sheet)) +
                                                   "!" + areaName(area) + ", but " +
                                                   workbook_.describe(lost->second.by) +
                                                   " spills there first"});
        shown = ErrorValue{xlerrSpill};
      } else {
        shown = arr->cells.front();
        // On one thread a spill whose cells are free takes them at once, so that the
        // formulas computed after it read its values this round (A1# of a formula just
        // computed is its new spill); those computed before it that read its cells are
        // computed again in the next round, which the change asks for.
        if (threads_ == 1 && f->spill() != area) {
          bool taken = false;
          workbook_.forEachSpillAnchor(f->cell.sheet, area, [&](FormulaId other) { taken |= other != id; });
          if (!taken) {
            setSpillArea(id, area);
            layoutChanged_ = true;
            spilledAtOnce_.push_back(id);
          }
        }
        if (f->spill() == area) {
          for (int64_t r = 0; r < arr->rows; ++r) {
            for (int64_t c = 0; c < arr->columns; ++c) {
              if (r == 0 && c == 0) continue;
              workbook_.setSpilledValue(f->cell.sheet, static_cast<int32_t>(area.rwFirst + r),
                                        static_cast<int32_t>(area.colFirst + c),
                                        arr->cells[static_cast<std::size_t>(r * arr->columns + c)]);
            }
          }
        }
      }
    }
  }
  if (wish || f->spill()) {
    if (wish != f->spill()) layoutChanged_ = true;  // (its old spill goes between rounds)
    wishes_[id] = wish;
  }
  return shown;
}

std::optional<Area> Evaluator::readsOwnSpill(FormulaId id, const Area& area) const {
  const ParsedFormulas::Form form = parsed_.form(workbook_, id);
  const ParseResult& parsed = form.parsed();
  if (!parsed.ok()) return std::nullopt;
  return readsInto(*parsed.expr, workbook_.formula(id)->cell, form.shift(), area);
}

std::optional<Area> Evaluator::readsInto(const Expr& e, const CellAddress& cell, Shift shift,
                                         const Area& area) const {
  if (const RefExpr* r = std::get_if<RefExpr>(&e.node)) {
    if (r->spill || r->lastSheet) return std::nullopt;  // A1# moves with its spill
    if (r->sheet && workbook_.sheetByName(std::u16string_view(*r->sheet)) != cell.sheet)
      return std::nullopt;
    const std::vector<Area> shifted{ShiftedArea(*r, shift)};
    for (const Area& a : r->moves != 0 && !shift.none() ? shifted : r->areas) {
      const Area both{std::max(a.rwFirst, area.rwFirst), std::min(a.rwLast, area.rwLast),
                      std::max(a.colFirst, area.colFirst), std::min(a.colLast, area.colLast)};
      if (both.rwFirst > both.rwLast || both.colFirst > both.colLast) continue;
      if (both == Area{cell.row, cell.row, cell.column, cell.column}) continue;  // itself: a cycle
      return both;
    }
    return std::nullopt;
  }
  const std::vector<Expr>* inner = nullptr;
  if (const CallExpr* c = std::get_if<CallExpr>(&e.node)) inner = &c->args;
  if (const OpExpr* o = std::get_if<OpExpr>(&e.node)) inner = &o->operands;
  if (inner == nullptr) return std::nullopt;
  for (const Expr& x : *inner) {
    if (std::optional<Area> read = readsInto(x, cell, shift, area)) return read;
  }
  return std::nullopt;
}

// Between rounds: every formula's wish, in the order of the formulas, gets its area
// unless an earlier one took a cell of it; the workbook's spill areas follow. True when
// anything changed, so that another round computes with the new layout.
bool Evaluator::layOutSpills() {
  std::vector<std::pair<FormulaId, std::optional<Area>>> wishes(wishes_.begin(), wishes_.end());
  std::sort(wishes.begin(), wishes.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::pair<FormulaId, Area>> taken;
  std::unordered_map<FormulaId, Lost> lost;
  std::vector<std::pair<FormulaId, std::optional<Area>>> layout;
  for (const auto& [id, wish] : wishes) {
    const Workbook::Formula* f = workbook_.formula(id);
    std::optional<Area> area = wish;
    if (area) {
      for (const auto& [other, a] : taken) {
        const CellAddress& o = workbook_.formula(other)->cell;
        if (o.sheet == f->cell.sheet && a.rwFirst <= area->rwLast && area->rwFirst <= a.rwLast &&
            a.colFirst <= area->colLast && area->colFirst <= a.colLast) {
          lost[id] = Lost{*area, o};
          area.reset();
          break;
        }
      }
    }
    if (area) taken.emplace_back(id, *area);
    layout.emplace_back(id, area);
  }
  bool changed = false;
  for (const auto& [id, l] : lost) {
    auto before = lost_.find(id);
    if (before == lost_.end() || !(before->second.area == l.area)) changed = true;
  }
  if (lost.size() != lost_.size()) changed = true;
  lost_ = std::move(lost);
  // Areas given up first, so that a new one may take their cells.
  for (const auto& [id, area] : layout) {
    if (workbook_.formula(id)->spill() != area && workbook_.formula(id)->spill()) {
      setSpillArea(id, std::nullopt);
      changed = true;
    }
  }
  for (const auto& [id, area] : layout) {
    if (workbook_.formula(id)->spill() != area) {
      setSpillArea(id, area);
      changed = true;
    }
  }
  return changed;
}

FormulaResult Evaluator::evaluateFormula(std::string_view utf8Formula) {
  return evaluateFormula(std::u16string_view(utf8ToUtf16(utf8Formula)));
}

std::string Evaluator::firstNotThreadSafe(const Expr& e) const {
  if (const CallExpr* c = std::get_if<CallExpr>(&e.node)) {
    if (!threadSafeFunction(c->name) && knownFunction(c->name)) return c->name;
    for (const Expr& a : c->args) {
      if (std::string name = firstNotThreadSafe(a); !name.empty()) return name;
    }
  } else if (const OpExpr* o = std::get_if<OpExpr>(&e.node)) {
    for (const Expr& a : o->operands) {
      if (std::string name = firstNotThreadSafe(a); !name.empty()) return name;
    }
  }
  return {};
}

FormulaResult Evaluator::evaluateFormula(std::u16string_view formula, bool threadSafeOnly) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) return {Nil{}, {"not computed: " + stopReason_}, {MessageKind::Warning}};
    syncSlots();
    if (workbook_.iteration().enabled != !cycleOf_.empty() || (!cycleOf_.empty() && cycleOf_.size() != slots_.size()))
      findCycles();
  }
  ParseResult parsed = parseFormula(formula);
  if (!parsed.ok()) return {ErrorValue{xlerrName}, {describe(parsed.error)}, {MessageKind::Error}};
  FormulaResult out;
  if (threadSafeOnly) {
    out.notThreadSafe = firstNotThreadSafe(*parsed.expr);
    if (!out.notThreadSafe.empty()) {
      out.value = ErrorValue{xlerrValue};
      return out;
    }
  }
  Context ctx(workbook_.activeSheet(), std::nullopt);
  Value v;
  if (t_queuedCell) {
    // A cell of a round on several threads is computing: no demands here (they are the
    // calling thread's, between rounds). A cell not computed yet makes the call around
    // it answer xlretUncalced; its cell is then computed again after those cells.
    ctx.parallel = true;
    v = evaluate(*parsed.expr, ctx);
    if (!ctx.putAside && ctx.uncalculated.empty()) v = toCellValue(std::move(v), ctx);
    if (ctx.putAside || !ctx.uncalculated.empty()) {
      for (const Reference& r : ctx.uncalculated) NoteUncalculated(r);
      out.value = Nil{};
      out.uncalculated = true;
      return out;
    }
  } else {
    v = computeFormula(*parsed.expr, ctx);
  }
  if (ctx.stopped) {
    std::lock_guard<std::mutex> guard(lock_);
    return {Nil{}, {"not computed: " + stopReason_}, {MessageKind::Warning}};
  }
  out.value = std::move(v);
  for (Note& n : ctx.messages) {
    out.messages.push_back(std::move(n.text));
    out.kinds.push_back(n.kind);
  }
  return out;
}

// One formula on the calling thread, with demands on the fly; computed again, once
// they are, while its callbacks find cells not computed yet.
Value Evaluator::computeFormula(const Expr& expr, Context& ctx) {
  std::optional<CallSiteScope> site;  // what xlfCaller answers, and where faults are named
  if (ctx.self) {
    if (const Workbook::Formula* f = workbook_.formula(*ctx.self))
      site.emplace(SiteOf(*f));
  }
  bool whole = false;  // every range read at its whole size (Context::reshape)
  for (int attempt = 1;; ++attempt) {
    Context c(ctx.sheet, ctx.self);
    c.legacy = ctx.self && workbook_.legacyFormula(*ctx.self);
    c.shift = ctx.shift;
    c.whole = whole;
    c.referencesComputed = ctx.referencesComputed;
    Value v = evaluate(expr, c);
    const bool again = !c.aborted && !c.stopped && !c.uncalculated.empty();
    if (!again) {
      if (!c.aborted && !c.stopped) v = toCellValue(std::move(v), c);
      if (c.reshape && !whole && !c.aborted && !c.stopped) {
        whole = true;
        continue;
      }
      if (!c.aborted && !c.stopped) noteTrimmed(c);
      ctx = std::move(c);
      return v;
    }
    if (attempt == kMaxNestedDemands) {
      c.messages.push_back({MessageKind::Error,
                            "its functions still asked for cells not computed yet after " +
                                std::to_string(kMaxNestedDemands) + " attempts"});
      ctx = std::move(c);
      return ErrorValue{kCycleError};
    }
    for (const Reference& r : c.uncalculated) {
      if (!demand(r, c)) {
        ctx = std::move(c);
        return ErrorValue{kCycleError};
      }
    }
  }
}

// The note of a formula whose ranges to the sheet's edge were read only as far as the
// sheet is used (Context::trimmed), on every road a formula is computed by.
void Evaluator::noteTrimmed(Context& ctx) {
  if (!ctx.trimmed || ctx.whole) return;
  ctx.messages.push_back(
      {MessageKind::Info, "read " + ctx.trimmedRange +
                              ", as far as the sheet is used: a sum or a lookup of it is the "
                              "same, a count of its blank cells or of its size is not"});
}

// Runs the frames above `base` to completion: a frame's dependencies first (pushed
// one at a time), then the frame itself.
void Evaluator::run(std::size_t base) {
  while (stack_.size() > base) {
    if (stopped_) {  // the frames' cells are left without a value
      popFrames(base);
      return;
    }
    Frame& frame = stack_.back();
    FormulaId id = frame.id;
    if (slots_[id].state == State::Done) {
      popFrames(stack_.size() - 1);
      continue;
    }
    if (!frame.started) start(frame);
    bool pushed = false;
    while (frame.next < frame.depsEnd - frame.depsBegin) {
      FormulaId dep = deps_[frame.depsBegin + frame.next];
      if (available(dep)) {
        ++frame.next;
        continue;
      }
      if (slots_[dep].state == State::Visiting) {
        markCycle(slots_[dep].stackIndex);  // marks this frame's cell too
        break;
      }
      ++frame.next;
      pushFrame(dep);  // `frame` is not used after this
      pushed = true;
      break;
    }
    if (pushed || slots_[id].state == State::Done) continue;
    evaluateTop();
  }
}

void Evaluator::popFrames(std::size_t base) {
  deps_.resize(stack_[base].depsBegin);
  stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end());
}

// The frame on top of the stack: its cell is being visited, its dependencies go on deps_.
void Evaluator::start(Frame& frame) {
  frame.started = true;
  slots_[frame.id].state = State::Visiting;
  slots_[frame.id].stackIndex = static_cast<uint32_t>(stack_.size() - 1);
  frame.depsBegin = static_cast<uint32_t>(deps_.size());
  auto collect = [&](FormulaId id) {
    const Workbook::Formula* f = workbook_.formula(id);
    const ParsedFormulas::Form form = parsed_.form(workbook_, id);
    const ParseResult& parsed = form.parsed();
    if (parsed.ok() && !copiesReadNoFormula(form, f->cell.sheet, copiesRead_))
      collectDependencies(*parsed.expr, f->cell, form.shift(), deps_);
  };
  // A cell of a cycle that iterates waits for everything its cycle refers to outside it.
  const uint32_t cycle = cycleOf_.empty() ? kNoCycle : cycleOf_[frame.id];
  if (cycle == kNoCycle) {
    collect(frame.id);
  } else {
    for (FormulaId id : cycles_[cycle]) {
      const std::size_t from = deps_.size();
      collect(id);
      deps_.erase(std::remove_if(deps_.begin() + static_cast<std::ptrdiff_t>(from), deps_.end(),
                                 [&](FormulaId d) { return cycleOf_[d] == cycle; }),
                  deps_.end());
    }
  }
  if (deps_.size() > UINT32_MAX) throw std::length_error("more than 2^32 dependencies waiting");
  frame.depsEnd = static_cast<uint32_t>(deps_.size());
}

namespace {

// "takes 1 to 3 arguments" for an argument count out of a library function's range.
std::string arity(const fn::FunctionInfo& f) {
  const auto count = [](int n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); };
  if (f.minArgs == f.maxArgs) return "takes " + count(f.minArgs);
  if (f.maxArgs >= kMaxArguments) return "takes at least " + count(f.minArgs);
  return "takes " + std::to_string(f.minArgs) + " to " + count(f.maxArgs);
}

bool arityFits(const fn::FunctionInfo& f, std::size_t n) {
  return n >= f.minArgs && n <= f.maxArgs;
}

}  // namespace

namespace {
// The functions Excel gives a range of sheets (Sheet1:Sheet3!A1) to, each sheet's
// cells as one more argument.
bool takesSheetRanges(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "SUM",    "AVERAGE", "AVERAGEA", "COUNT",   "COUNTA",  "MAX",    "MAXA",   "MIN",
      "MINA",   "PRODUCT", "STDEV",    "STDEVA",  "STDEVP",  "STDEVPA", "VAR",   "VARA",
      "VARP",   "VARPA",   "STDEV.S",  "STDEV.P", "VAR.S",   "VAR.P"};
  for (std::string_view n : kNames) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return a == (b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : b);
        }))
      return true;
  }
  return false;
}

// LET(name, value, [name, value, ...], calculation), unless an add-in took the name.
bool isLet(const std::string& name) {
  return name.size() == 3 && (name[0] == 'L' || name[0] == 'l') && (name[1] == 'E' || name[1] == 'e') &&
         (name[2] == 'T' || name[2] == 't');
}
}  // namespace

std::string Evaluator::uncomputable(const Expr& e, const CellAddress& cell) const {
  std::vector<Text> letNames;
  return uncomputable(e, letNames, cell, 0);
}

std::string Evaluator::uncomputable(const Expr& e, std::vector<Text>& letNames,
                                    const CellAddress& cell, int nameDepth) const {
  if (const CallExpr* c = std::get_if<CallExpr>(&e.node); c != nullptr && isLet(c->name) &&
                                                          !functions_.knows(c->name)) {
    const std::size_t before = letNames.size();
    std::string why;
    for (std::size_t i = 0; i < c->args.size() && why.empty(); ++i) {
      const NameExpr* n = std::get_if<NameExpr>(&c->args[i].node);
      if (i % 2 == 0 && i + 1 < c->args.size()) {
        if (n == nullptr) why = "LET" + at(e) + " with an argument " + std::to_string(i + 1) + " that is no name";
        else letNames.push_back(n->name);
      } else {
        why = uncomputable(c->args[i], letNames, cell, nameDepth);
      }
    }
    if (why.empty() && c->args.size() % 2 == 0) why = "LET" + at(e) + " without its calculation";
    letNames.resize(before);
    return why;
  }
  if (const CallExpr* c = std::get_if<CallExpr>(&e.node)) {
    if (!functions_.knows(c->name)) {
      const fn::FunctionInfo* f = fn::FindFunction(c->name);
      if (f == nullptr) return "the function " + c->name + at(e) + " (neither the add-in's nor the host's)";
      if (!arityFits(*f, c->args.size())) {
        return "the call of " + c->name + at(e) + " with " + std::to_string(c->args.size()) +
               " arguments (" + std::string(f->name) + " " + arity(*f) + ")";
      }
    }
    for (const Expr& arg : c->args) {
      std::string why = uncomputable(arg, letNames, cell, nameDepth);
      if (!why.empty()) return why;
    }
    return {};
  }
  if (const OpExpr* o = std::get_if<OpExpr>(&e.node)) {
    for (const Expr& operand : o->operands) {
      std::string why = uncomputable(operand, letNames, cell, nameDepth);
      if (!why.empty()) return why;
    }
    return {};
  }
  if (const NameExpr* n = std::get_if<NameExpr>(&e.node)) {
    for (const Text& bound : letNames) {
      if (!n->sheet && EqualsIgnoreCase(bound, n->name)) return {};
    }
    const std::string name = "the name '" + utf16ToUtf8(n->name) + "'" + at(e);
    if (n->sheet && n->sheet->find(u'[') != Text::npos) return name + ", of another workbook";
    std::optional<ParseResult> definition = nameDefinition(*n, cell);
    if (!definition && !n->sheet && workbook_.tableByName(n->name) != nullptr) return {};  // a table's data
    if (!definition) return name + " (the workbook does not define it)";
    if (!definition->ok()) return name + ", whose formula it cannot read (" + describe(definition->error) + ")";
    if (nameDepth >= kMaxNameDepth) return name + ", through more than 32 names";
    std::vector<Text> inner;  // LET's names do not reach into a name's formula
    std::string why = uncomputable(*definition->expr, inner, cell, nameDepth + 1);
    if (!why.empty()) return name + ", for " + why;
    return {};
  }
  if (const RefExpr* r = std::get_if<RefExpr>(&e.node)) {
    for (const std::optional<Text>* sheet : {&r->sheet, &r->lastSheet}) {
      if (*sheet && (*sheet)->find(u'[') != Text::npos) {
        return "the link to another workbook " + utf16ToUtf8(**sheet) + at(e);
      }
    }
    return {};
  }
  if (const TableRefExpr* t = std::get_if<TableRefExpr>(&e.node)) {
    if (t->table.empty() ? workbook_.tableAt(cell.sheet, cell.row, cell.column) == nullptr
                         : workbook_.tableByName(t->table) == nullptr) {
      return "the structured reference" + at(e) +
             (t->table.empty() ? " outside a table" : " to the table '" + utf16ToUtf8(t->table) + "', which the workbook does not have");
    }
    return {};
  }
  return {};
}

std::optional<CellAddress> Evaluator::cellOf(const Context& ctx) const {
  if (!ctx.self) return std::nullopt;
  if (const Workbook::Formula* f = workbook_.formula(*ctx.self)) return f->cell;
  return std::nullopt;
}

std::optional<ParseResult> Evaluator::nameDefinition(const NameExpr& n, const CellAddress& at) const {
  IDSHEET scope = at.sheet;
  if (n.sheet) {
    scope = workbook_.sheetByName(std::u16string_view(*n.sheet));
    if (scope == 0) return std::nullopt;
  }
  const Workbook::DefinedName* d = workbook_.findName(n.name, scope);
  if (d == nullptr) return std::nullopt;
  // Its relative references are written as seen from A1: they move with the cell, and
  // wrap around the sheet's edges as Excel's do.
  Text text = at.row == 0 && at.column == 0 ? d->formula : shiftFormula(d->formula, at.row, at.column, true);
  ParseResult parsed = parseFormula(text);
  if (!parsed.ok() && text.size() > 1) {
    // A name of several areas is written as a bare union (=Sheet1!$A$1,Sheet1!$C$1).
    Text united = u"=(" + text.substr(1) + u")";
    if (ParseResult u = parseFormula(united); u.ok() && std::holds_alternative<RefExpr>(u.expr->node)) return u;
  }
  return parsed;
}

// A name's formula computed where it is used; the LET names around it do not reach in.
Value Evaluator::evaluateName(const Expr& e, const NameExpr& n, Context& ctx) {
  const std::string name = "the name '" + utf16ToUtf8(n.name) + "'" + at(e);
  const CellAddress here = cellOf(ctx).value_or(CellAddress{ctx.sheet, 0, 0});
  std::optional<ParseResult> definition = nameDefinition(n, here);
  if (!definition && !n.sheet && workbook_.tableByName(n.name) != nullptr) {  // Sales: its data rows
    return evaluate(Expr{TableRefExpr{n.name, 0, {}, {}}, e.column}, ctx);
  }
  if (!definition) {
    ctx.messages.push_back({MessageKind::Error, "unknown name '" + utf16ToUtf8(n.name) + "'" + at(e)});
    return ErrorValue{xlerrName};
  }
  if (!definition->ok()) {
    ctx.messages.push_back({MessageKind::Error, name + ": its formula cannot be read: " + describe(definition->error)});
    return ErrorValue{xlerrName};
  }
  if (ctx.nameDepth >= kMaxNameDepth) {
    ctx.messages.push_back({MessageKind::Error, name + ": names refer to one another more than 32 deep "
                                                       "(a name whose formula uses itself is a circular reference)"});
    return ErrorValue{kCycleError};
  }
  std::vector<std::pair<Text, Value>> outer;
  outer.swap(ctx.letNames);
  ++ctx.nameDepth;
  const Shift shift = ctx.shift;
  ctx.shift = {};  // the definition was parsed for this cell
  Value v = evaluate(*definition->expr, ctx);
  ctx.shift = shift;
  --ctx.nameDepth;
  outer.swap(ctx.letNames);
  return v;
}

std::vector<IDSHEET> Evaluator::sheetsOf(const RefExpr& r) const {
  const std::vector<IDSHEET>& order = workbook_.sheets();
  const IDSHEET first = workbook_.sheetByName(std::u16string_view(*r.sheet));
  const IDSHEET last = workbook_.sheetByName(std::u16string_view(*r.lastSheet));
  auto i = std::find(order.begin(), order.end(), first);
  auto j = std::find(order.begin(), order.end(), last);
  if (first == 0 || last == 0 || i == order.end() || j == order.end()) return {};
  if (j < i) std::swap(i, j);  // Excel keeps them in the sheets' order
  return std::vector<IDSHEET>(i, j + 1);
}

Evaluator::TableCells Evaluator::tableCells(const TableRefExpr& t,
                                            const std::optional<CellAddress>& at) const {
  const Workbook::Table* table = nullptr;
  if (!t.table.empty()) {
    table = workbook_.tableByName(t.table);
    if (table == nullptr) return {std::nullopt, xlerrRef, "no table '" + utf16ToUtf8(t.table) + "' in the workbook"};
  } else if (at) {
    table = workbook_.tableAt(at->sheet, at->row, at->column);
  }
  if (table == nullptr) return {std::nullopt, xlerrRef, "a structured reference without its table outside any table"};
  const std::string tableName = "the table '" + utf16ToUtf8(table->name) + "'";
  const Area& r = table->range;
  Area area = r;
  auto column = [&](const Text& name) -> std::optional<int32_t> {
    for (std::size_t k = 0; k < table->columns.size(); ++k) {
      if (EqualsIgnoreCase(table->columns[k], name)) return r.colFirst + static_cast<int32_t>(k);
    }
    return std::nullopt;
  };
  if (!t.firstColumn.empty()) {
    std::optional<int32_t> a = column(t.firstColumn);
    std::optional<int32_t> b = t.lastColumn.empty() ? a : column(t.lastColumn);
    if (!a || !b) {
      return {std::nullopt, xlerrRef, tableName + " has no column '" +
                                          utf16ToUtf8(!a ? t.firstColumn : t.lastColumn) + "'"};
    }
    area.colFirst = std::min(*a, *b);
    area.colLast = std::max(*a, *b);
  }
  const int32_t dataFirst = r.rwFirst + table->headerRows;
  const int32_t dataLast = r.rwLast - table->totalsRows;
  const uint8_t items = t.items == 0 ? uint8_t{TableRefExpr::Data} : t.items;
  if ((items & TableRefExpr::All) != 0) return {Reference{table->sheet, {area}}, 0, {}};
  int32_t first = INT32_MAX, last = INT32_MIN;
  auto take = [&](int32_t from, int32_t to) {
    first = std::min(first, from);
    last = std::max(last, to);
  };
  if ((items & TableRefExpr::Headers) != 0) {
    if (table->headerRows == 0) return {std::nullopt, xlerrRef, tableName + " has no header row"};
    take(r.rwFirst, dataFirst - 1);
  }
  if ((items & TableRefExpr::Totals) != 0) {
    if (table->totalsRows == 0) return {std::nullopt, xlerrRef, tableName + " has no totals row"};
    take(dataLast + 1, r.rwLast);
  }
  if ((items & TableRefExpr::Data) != 0) {
    if (dataFirst > dataLast) return {std::nullopt, xlerrRef, tableName + " has no data rows"};
    take(dataFirst, dataLast);
  }
  if ((items & TableRefExpr::ThisRow) != 0) {
    // The formula's own row, wherever the formula stands (Excel's implicit intersection).
    if (!at || at->row < dataFirst || at->row > dataLast) {
      return {std::nullopt, xlerrValue, "[#This Row] of " + tableName + " from a row outside its data"};
    }
    take(at->row, at->row);
  }
  area.rwFirst = first;
  area.rwLast = last;
  return {Reference{table->sheet, {area}}, 0, {}};
}

void Evaluator::keepSaved(FormulaId id, const std::string& reason,
                          std::span<const FormulaId> deps) {
  const Workbook::Formula* f = workbook_.formula(id);
  std::vector<Note> notes{
      {MessageKind::Info, "kept the value saved in the file: the host does not compute " + reason}};
  Origin origin = Origin::Kept;
  for (FormulaId dep : deps) {
    if (slots_[dep].origin == Origin::Kept) continue;
    const Workbook::Formula* d = workbook_.formula(dep);
    origin = Origin::Stale;
    notes.push_back({MessageKind::Warning, "possibly stale: it depends on " +
                                               workbook_.describe(d->cell) +
                                               (slots_[dep].origin == Origin::Stale
                                                    ? ", which is possibly stale"
                                                    : ", which the host computed")});
    break;
  }
  slots_[id].origin = origin;
  complete(id, Value(*f->saved()), notes);
}

void Evaluator::collectDependencies(const Expr& e, const CellAddress& cell, Shift shift,
                                    std::vector<FormulaId>& out, int nameDepth) const {
  auto cover = [&](IDSHEET target, const Area& a) {
    workbook_.forEachFormula(target, a, [&](FormulaId id) { out.push_back(id); });
    workbook_.forEachSpillAnchor(target, a, [&](FormulaId id) { out.push_back(id); });
  };
  if (const RefExpr* r = std::get_if<RefExpr>(&e.node)) {
    auto coverAll = [&](IDSHEET target) {
      if (target == 0) return;
      if (r->moves != 0 && !shift.none()) {
        cover(target, ShiftedArea(*r, shift));
      } else {
        for (const Area& a : r->areas) cover(target, a);
      }
    };
    if (r->lastSheet) {
      for (IDSHEET target : sheetsOf(*r)) coverAll(target);
    } else {
      coverAll(r->sheet ? workbook_.sheetByName(std::u16string_view(*r->sheet)) : cell.sheet);
    }
  } else if (const CallExpr* c = std::get_if<CallExpr>(&e.node)) {
    for (const Expr& arg : c->args) collectDependencies(arg, cell, shift, out, nameDepth);
  } else if (const OpExpr* o = std::get_if<OpExpr>(&e.node)) {
    for (const Expr& operand : o->operands) collectDependencies(operand, cell, shift, out, nameDepth);
  } else if (const NameExpr* n = std::get_if<NameExpr>(&e.node)) {
    // A LET's name of the same spelling only adds dependencies, never loses one.
    if (nameDepth >= kMaxNameDepth) return;
    if (std::optional<ParseResult> d = nameDefinition(*n, cell); d && d->ok()) {
      collectDependencies(*d->expr, cell, Shift{}, out, nameDepth + 1);  // parsed for `cell`
    } else if (!n->sheet && workbook_.tableByName(n->name) != nullptr) {
      collectDependencies(Expr{TableRefExpr{n->name, 0, {}, {}}, e.column}, cell, shift, out, nameDepth);
    }
  } else if (const TableRefExpr* t = std::get_if<TableRefExpr>(&e.node)) {
    if (TableCells cells = tableCells(*t, cell); cells.ref) cover(cells.ref->sheet, cells.ref->areas.front());
  }
}

// True when no column `e` reads, `columnShift` columns right of where its tree was
// written, holds a formula or a spilled value on any row of `sheet`: then
// collectDependencies finds nothing for it at any row. False for anything it cannot
// say so cheaply (names, tables, other sheets, spill references).
bool Evaluator::readsNoFormulaColumn(const Expr& e, IDSHEET sheet, int32_t columnShift) const {
  if (const RefExpr* r = std::get_if<RefExpr>(&e.node)) {
    if (r->sheet || r->lastSheet || r->spill) return false;
    auto clear = [&](Area a) {
      a.rwFirst = 0;
      a.rwLast = kMaxRows - 1;
      bool none = true;
      workbook_.forEachFormula(sheet, a, [&](FormulaId) { none = false; });
      workbook_.forEachSpillAnchor(sheet, a, [&](FormulaId) { none = false; });
      return none;
    };
    if (r->moves != 0 && columnShift != 0) return clear(ShiftedArea(*r, Shift{0, columnShift}));
    for (const Area& a : r->areas) {
      if (!clear(a)) return false;
    }
    return true;
  }
  if (const CallExpr* c = std::get_if<CallExpr>(&e.node)) {
    for (const Expr& arg : c->args) {
      if (!readsNoFormulaColumn(arg, sheet, columnShift)) return false;
    }
    return true;
  }
  if (const OpExpr* o = std::get_if<OpExpr>(&e.node)) {
    for (const Expr& operand : o->operands) {
      if (!readsNoFormulaColumn(operand, sheet, columnShift)) return false;
    }
    return true;
  }
  return std::holds_alternative<Value>(e.node);  // a constant reads nothing
}

bool Evaluator::copiesReadNoFormula(const ParsedFormulas::Form& form, IDSHEET sheet,
                                    std::vector<CopiesRead>& known) const {
  if (!form.group()) return false;
  if (known.size() < parsed_.groups()) known.resize(parsed_.groups());
  CopiesRead& k = known[*form.group()];
  const int32_t columnShift = form.shift().columns;
  if (k.layout != layout_ || k.columnShift != columnShift || k.sheet != sheet) {
    k = {layout_, columnShift, sheet,
         readsNoFormulaColumn(*form.parsed().expr, sheet, columnShift)};
  }
  return k.none;
}

void Evaluator::setSpillArea(FormulaId id, std::optional<Area> area) {
  workbook_.setSpillArea(id, area);
  ++layout_;
}

// Computes the frame on top of the stack, whose dependencies are all computed.
void Evaluator::evaluateTop() {
  const std::size_t top = stack_.size() - 1;
  const FormulaId id = stack_[top].id;
  if (!cycleOf_.empty() && cycleOf_[id] != kNoCycle) {
    iterate(cycleOf_[id]);
    popFrames(top);
    return;
  }
  const Workbook::Formula* f = workbook_.formula(id);
  const CellAddress cell = f->cell;
  const ParsedFormulas::Form form = parsed_.form(workbook_, id);
  const ParseResult& parsed = form.parsed();
  if (f->saved()) {
    std::string why = parsed.ok()
                          ? uncomputable(*parsed.expr, cell)
                          : "a formula it cannot read (" + describe(parsed.error) + ")";
    if (!why.empty()) {
      const Frame& frame = stack_[top];
      const std::span<const FormulaId> deps(deps_.data() + frame.depsBegin,
                                            frame.depsEnd - frame.depsBegin);
      if (slots_[id].state != State::Done) keepSaved(id, why, deps);
      popFrames(top);
      return;
    }
  }
  Context ctx(cell.sheet, id);
  ctx.shift = form.shift();
  ctx.referencesComputed = true;  // off any cycle (handled above), its dependencies done
  Value result;
  if (!parsed.ok()) {
    result = ErrorValue{xlerrName};
    ctx.messages.push_back({MessageKind::Error, describe(parsed.error)});
  } else {
    result = computeFormula(*parsed.expr, ctx);  // nested demands may grow the stack
  }
  bool isVolatile = ctx.volatileCall;
  const Frame& frame = stack_[top];
  for (std::size_t k = frame.depsBegin; k < frame.depsEnd && !isVolatile; ++k) {
    isVolatile = slots_[deps_[k]].origin == Origin::Volatile;
  }
  // Not marked as part of a cycle meanwhile, nor stopped while a demand ran.
  if (!ctx.stopped && slots_[id].state != State::Done)
    complete(id, std::move(result), ctx.messages, isVolatile);
  popFrames(top);
}

// stack_[fromIndex..top] is a cycle: each depends on the next, the top on the first.
void Evaluator::markCycle(std::size_t fromIndex) {
  std::vector<CellAddress> cells;
  for (std::size_t k = fromIndex; k < stack_.size(); ++k) {
    cells.push_back(workbook_.formula(stack_[k].id)->cell);
  }
  const std::size_t n = cells.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::string chain = "circular reference: ";
    for (std::size_t step = 0; step <= n; ++step) {
      if (n > kCycleNamesShown && step == kCycleNamesShown - 2) {
        chain += "... (" + std::to_string(n - kCycleNamesShown + 1) + " more) -> ";
        step = n - 1;
      }
      chain += workbook_.describe(cells[(k + step) % n]);
      if (step < n) chain += " -> ";
    }
    std::vector<Note> messages{{MessageKind::Error, std::move(chain)}};
    complete(stack_[fromIndex + k].id, ErrorValue{kCycleError}, messages);
  }
}

// The cycles of the formulas' references, when the workbook iterates: the strongly
// connected parts of the graph of written references (Tarjan's, with a stack of its
// own) of more than one cell, or of one that refers to itself. A cell's references are
// listed only while it is on the path, never all at once: a column of formulas each
// summing a column of formulas has more references than memory holds.
void Evaluator::findCycles() {
  cycleOf_.clear();
  cycles_.clear();
  if (!workbook_.iteration().enabled) return;
  const std::size_t n = slots_.size();
  cycleOf_.assign(n, kNoCycle);
  std::unordered_map<IDSHEET, std::size_t> sheetAt;  // the sheets' positions
  for (std::size_t k = 0; k < workbook_.sheets().size(); ++k) sheetAt[workbook_.sheets()[k]] = k;
  constexpr uint32_t kUnseen = UINT32_MAX;
  std::vector<uint32_t> index(n, kUnseen), low(n, 0);
  std::vector<uint8_t> onStack(n, 0), selfLoop(n, 0);
  std::vector<FormulaId> stack;
  struct Step {
    FormulaId id;
    std::vector<FormulaId> edges;  // the formula cells its references cover
    std::size_t next = 0;
  };
  std::vector<Step> path;
  uint32_t next = 0;
  auto visit = [&](FormulaId v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    onStack[v] = 1;
    Step step{v, {}, 0};
    const Workbook::Formula* f = workbook_.formula(v);
    const ParsedFormulas::Form form = parsed_.form(workbook_, v);
    const ParseResult& parsed = form.parsed();
    if (parsed.ok()) collectDependencies(*parsed.expr, f->cell, form.shift(), step.edges);
    path.push_back(std::move(step));
  };
  for (FormulaId root = 0; root < n && !stopped_; ++root) {
    if (index[root] != kUnseen || workbook_.formula(root) == nullptr) continue;
    visit(root);
    while (!path.empty()) {
      Step& top = path.back();
      const FormulaId v = top.id;
      if (top.next < top.edges.size()) {
        const FormulaId w = top.edges[top.next++];
        if (w == v) selfLoop[v] = 1;
        if (index[w] == kUnseen) {
          visit(w);  // `top` is not used after this
        } else if (onStack[w] != 0) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      path.pop_back();
      if (!path.empty()) low[path.back().id] = std::min(low[path.back().id], low[v]);
      if (low[v] != index[v]) continue;
      std::vector<FormulaId> part;
      FormulaId w = 0;
      do {
        w = stack.back();
        stack.pop_back();
        onStack[w] = 0;
        part.push_back(w);
      } while (w != v);
      if (part.size() == 1 && selfLoop[v] == 0) continue;  // one cell, not on a cycle
      auto place = [&](FormulaId id) {
        const CellAddress& a = workbook_.formula(id)->cell;
        return std::make_tuple(sheetAt[a.sheet], a.row, a.column);
      };
      std::sort(part.begin(), part.end(),
                [&](FormulaId x, FormulaId y) { return place(x) < place(y); });
      for (FormulaId id : part) cycleOf_[id] = static_cast<uint32_t>(cycles_.size());
      cycles_.push_back(std::move(part));
    }
  }
}

namespace {

std::string roundsText(int n) { return std::to_string(n) + (n == 1 ? " round" : " rounds"); }

}  // namespace

// A cycle, once all it refers to outside itself is computed: rounds over its cells in
// the workbook's order, each cell with the others' latest values, until a round changes
// no value by more than the workbook's maximum change or the rounds allowed are done.
void Evaluator::iterate(uint32_t cycle) {
  const Workbook::Iteration settings = workbook_.iteration();
  const int allowed = std::max(1, settings.count);
  const double maxChange = std::max(0.0, settings.change);
  struct Member {
    FormulaId id;
    Expr expr;
    Value shown;  // what other cells read of it, from its last round
    Value result;
    std::vector<Note> messages;
  };
  std::vector<Member> members;
  for (FormulaId id : cycles_[cycle]) {
    if (slots_[id].state == State::Done) continue;
    const Workbook::Formula* f = workbook_.formula(id);
    ParseResult parsed = parseFormula(f->text);
    if (f->saved()) {
      const std::string why = parsed.ok() ? uncomputable(*parsed.expr, f->cell)
                                          : "a formula it cannot read (" + describe(parsed.error) + ")";
      if (!why.empty()) {
        keepSaved(id, why, {});
        continue;
      }
    }
    if (!parsed.ok()) {
      std::vector<Note> notes{{MessageKind::Error, describe(parsed.error)}};
      complete(id, ErrorValue{xlerrName}, notes);
      continue;
    }
    // Where Excel's iteration starts: what the cell holds, the file's value.
    Value start = f->saved() ? *f->saved() : Value(0.0);
    members.push_back({id, std::move(*parsed.expr), start, start, {}});
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (Member& m : members) {
      slots_[m.id].state = State::Iterating;
      workbook_.setResult(m.id, m.shown);
    }
  }
  int rounds = 0;
  bool settled = false;
  double largest = 0;    // the last round's largest change of a number
  bool numbers = true;   // and only numbers changed
  while (!settled && rounds < allowed && !stopped_) {
    ++rounds;
    settled = true;
    largest = 0;
    numbers = true;
    for (Member& m : members) {
      if (slots_[m.id].state != State::Iterating) continue;  // a cycle through a result took it
      Context ctx(workbook_.formula(m.id)->cell.sheet, m.id);
      Value v = computeFormula(m.expr, ctx);
      if (ctx.stopped || stopped_) break;
      if (slots_[m.id].state != State::Iterating) continue;
      const Array* arr = std::get_if<Array>(&v.v);
      Value shown = arr != nullptr ? arr->cells.front() : v;
      if (shown.is<double>() && m.shown.is<double>()) {
        const double d = std::fabs(shown.as<double>() - m.shown.as<double>());
        largest = std::max(largest, d);
        if (!(d <= maxChange)) settled = false;
      } else if (!(shown == m.shown)) {
        settled = false;
        numbers = false;
      }
      m.shown = shown;
      m.result = std::move(v);
      m.messages = std::move(ctx.messages);
      std::lock_guard<std::mutex> guard(lock_);
      workbook_.setResult(m.id, m.shown);
    }
  }
  if (stopped_) {  // not computed: no value, as every other cell left
    std::lock_guard<std::mutex> guard(lock_);
    for (Member& m : members) {
      if (slots_[m.id].state == State::Iterating) workbook_.setResult(m.id, Nil{});
    }
    return;
  }
  const std::string change = formatValue(Value(maxChange));
  Note note{MessageKind::Info, "on a cycle, computed by iteration: no value changed by more than " +
                                   change + " in round " + std::to_string(rounds)};
  if (!settled) {
    note = {MessageKind::Warning,
            "on a cycle, computed by iteration: still changing after " + roundsText(rounds) +
                ", the most the workbook allows (" +
                (numbers ? "by up to " + formatValue(Value(largest)) + ", more than " + change
                         : "a value other than a number changed") +
                ")"};
  }
  for (Member& m : members) {
    if (slots_[m.id].state != State::Iterating) continue;
    m.messages.push_back(note);
    complete(m.id, std::move(m.result), m.messages, true);
  }
}

// Makes sure the formula cells under `ref` are computed before something reads them.
bool Evaluator::demand(const Reference& ref, Context& ctx) {
  if (ctx.parallel) {  // no demands on the fly here: the calling thread does those
    for (const Area& a : ref.areas) {
      if (!workbook_.calculated(ref.sheet, a)) {
        ctx.putAside = true;
        if (!ctx.self) ctx.uncalculated.push_back(ref);  // a formula given alone: its caller's to wait for
        return false;
      }
    }
    return true;
  }
  std::vector<FormulaId> pending;
  for (const Area& a : ref.areas) {
    auto add = [&](FormulaId id) {
      if (id < slots_.size() && !available(id)) pending.push_back(id);
    };
    workbook_.forEachFormula(ref.sheet, a, add);
    workbook_.forEachSpillAnchor(ref.sheet, a, add);
  }
  for (FormulaId id : pending) {
    if (available(id)) continue;
    if (slots_[id].state == State::Visiting) {
      markCycle(slots_[id].stackIndex);
    } else if (nestedDemands_ >= kMaxNestedDemands) {
      ctx.messages.push_back(
          {MessageKind::Error, "references through function results nest more than " +
                                   std::to_string(kMaxNestedDemands) + " deep"});
      ctx.aborted = true;
      return false;
    } else {
      ++nestedDemands_;
      std::size_t base = stack_.size();
      pushFrame(id);
      run(base);
      --nestedDemands_;
      if (stopped_) {
        ctx.stopped = true;
        return false;
      }
    }
    if (ctx.self && slots_[*ctx.self].state == State::Done) {  // on a cycle after all
      ctx.aborted = true;
      return false;
    }
  }
  return true;
}

class Evaluator::CellEnv final : public fn::Env {
 public:
  CellEnv(Evaluator& ev, Context& ctx, const std::string& function, int32_t column)
      : ev_(ev), ctx_(ctx), function_(function), column_(column) {}
  const CellSource& cells() const override { return ev_.workbook_; }
  IDSHEET sheet() const override { return ctx_.sheet; }
  std::optional<Cell> caller() const override {
    if (!ctx_.self) return std::nullopt;
    const CellAddress& a = ev_.workbook_.formula(*ctx_.self)->cell;
    return Cell{a.sheet, a.row, a.column};
  }
  bool demand(const Reference& ref) override {
    return !ev_.failed(ctx_) && ev_.demand(ref, ctx_) && !ev_.failed(ctx_);
  }
  IDSHEET sheetNamed(std::u16string_view name) const override {
    return ev_.workbook_.sheetByName(name);
  }
  std::u16string sheetName(IDSHEET sheet) const override {
    return ev_.workbook_.sheetNameWide(sheet);
  }
  std::optional<std::u16string> formulaText(IDSHEET sheet, int32_t row,
                                            int32_t column) const override {
    if (!ev_.workbook_.hasSheet(sheet)) return std::nullopt;
    const auto* t = ev_.workbook_.formulaAt(sheet, row, column);
    if (t == nullptr) return std::nullopt;
    return t->text();
  }
  double now() const override { return *ev_.options_.now; }
  double random() override {
    // Each cell its own sequence: the same numbers whatever thread computes it.
    const uint64_t cell = ctx_.self ? uint64_t{*ctx_.self} + 1 : 0;
    const uint64_t x = SplitMix(ev_.options_.seed ^ SplitMix(cell * 0x100000001B3ull + ctx_.draws++));
    return static_cast<double>(x >> 11) * 0x1.0p-53;
  }
  void note(MessageKind kind, std::string text) override {
    ctx_.messages.push_back({kind, function_ + " at column " + std::to_string(column_) + ": " +
                                       std::move(text)});
  }
  std::optional<Reference> namedReference(std::u16string_view text) override {
    ParseResult parsed = parseFormula(text);
    if (!parsed.ok()) return std::nullopt;
    std::vector<Note> kept;  // the name's own messages are INDIRECT's #REF!, not the cell's
    kept.swap(ctx_.messages);
    Value v = ev_.evaluate(*parsed.expr, ctx_);
    kept.swap(ctx_.messages);
    if (Reference* r = std::get_if<Reference>(&v.v)) return std::move(*r);
    return std::nullopt;
  }

 private:
  Evaluator& ev_;
  Context& ctx_;
  const std::string& function_;
  int32_t column_;
};

class Evaluator::LazyArgs final : public fn::Args {
 public:
  LazyArgs(Evaluator& ev, Context& ctx, const std::vector<Expr>& exprs, std::string_view params)
      : ev_(ev), ctx_(ctx), exprs_(exprs), params_(params) {
    if (exprs.size() > kInline) spilled_.resize(exprs.size());
  }
  std::size_t size() const override { return exprs_.size(); }
  const Value& operator[](std::size_t i) override {
    std::optional<Value>& v = exprs_.size() > kInline ? spilled_[i] : inline_[i];
    if (!v) {
      if (ev_.failed(ctx_)) {
        v = ErrorValue{kCycleError};
      } else {
        v = ev_.evaluate(exprs_[i], ctx_);
        if (ctx_.legacy && !params_.empty() && params_[std::min(i, params_.size() - 1)] == 'V') {
          v = ev_.oneValue(std::move(*v), exprs_[i], ctx_);
        }
        if (ev_.failed(ctx_) || (v->is<Reference>() && needsDemand(exprs_[i], ctx_) &&
                                 !ev_.demand(v->as<Reference>(), ctx_))) {
          v = ErrorValue{kCycleError};
        }
      }
    }
    return *v;
  }

 private:
  Evaluator& ev_;
  Context& ctx_;
  const std::vector<Expr>& exprs_;
  std::string_view params_;
  // The values computed so far: most calls have a few arguments, kept here without a
  // heap block for each call; more go into spilled_.
  static constexpr std::size_t kInline = 4;
  std::array<std::optional<Value>, kInline> inline_;
  std::vector<std::optional<Value>> spilled_;
};

Value Evaluator::callLibrary(const Expr& e, const CallExpr& call, const fn::FunctionInfo& f,
                             Context& ctx) {
  if (!arityFits(f, call.args.size())) {
    ctx.messages.push_back({MessageKind::Error, call.name + at(e) + ": " +
                                                    std::to_string(call.args.size()) +
                                                    (call.args.size() == 1 ? " argument, but " : " arguments, but ") +
                                                    std::string(f.name) + " " + arity(f)});
    return ErrorValue{xlerrValue};
  }
  if ((f.flags & fn::Volatile) != 0) ctx.volatileCall = true;
  CellEnv env(*this, ctx, call.name, e.column);
  // A 3-D reference, where Excel takes one, is its areas on each sheet in turn.
  std::vector<Expr> perSheet;
  if (std::any_of(call.args.begin(), call.args.end(),
                  [](const Expr& a) {
                    const RefExpr* r = std::get_if<RefExpr>(&a.node);
                    return r != nullptr && r->lastSheet;
                  }) &&
      takesSheetRanges(f.name)) {
    for (const Expr& a : call.args) {
      const RefExpr* r = std::get_if<RefExpr>(&a.node);
      std::vector<IDSHEET> sheets = r != nullptr && r->lastSheet ? sheetsOf(*r) : std::vector<IDSHEET>();
      if (sheets.empty()) {
        perSheet.push_back(a);
        continue;
      }
      for (IDSHEET sheet : sheets) {
        RefExpr one = *r;
        one.sheet = workbook_.sheetNameWide(sheet);
        one.lastSheet.reset();
        perSheet.push_back(Expr{std::move(one), a.column});
      }
    }
  }
  LazyArgs args(*this, ctx, perSheet.empty() ? call.args : perSheet, f.params);
  const bool arrays = ctx.legacy && legacyArrayFunction(f.name);
  if (arrays) ++ctx.arrayArguments;
  Value result;
  try {
    result = fn::Invoke(f, env, args);
  } catch (const std::bad_alloc&) {
    ctx.messages.push_back({MessageKind::Error, call.name + at(e) + ": out of memory"});
    result = ErrorValue{xlerrValue};
  }
  if (arrays) --ctx.arrayArguments;
  if (failed(ctx)) return ErrorValue{kCycleError};
  return result;
}

// LET(name1, value1, [name2, value2, ...], calculation): each value computed once, in
// order, with the names before it in scope, then the calculation with all of them.
Value Evaluator::evaluateLet(const Expr& e, const CallExpr& call, Context& ctx) {
  const std::size_t n = call.args.size();
  if (n < 3 || n % 2 == 0) {
    ctx.messages.push_back({MessageKind::Error, "LET" + at(e) + ": " + std::to_string(n) +
                                                    " arguments, but LET takes pairs of a name and "
                                                    "a value, then the calculation"});
    return ErrorValue{xlerrValue};
  }
  const std::size_t before = ctx.letNames.size();
  Value result;
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const NameExpr* name = std::get_if<NameExpr>(&call.args[i].node);
    if (name == nullptr) {
      ctx.messages.push_back({MessageKind::Error, "LET" + at(e) + ": argument " +
                                                      std::to_string(i + 1) + " is no name"});
      ctx.letNames.resize(before);
      return ErrorValue{xlerrValue};
    }
    Value v = evaluate(call.args[i + 1], ctx);
    if (failed(ctx) || (v.is<Reference>() && !demand(v.as<Reference>(), ctx))) {
      ctx.letNames.resize(before);
      return ErrorValue{kCycleError};
    }
    ctx.letNames.emplace_back(name->name, std::move(v));
  }
  result = evaluate(call.args[n - 1], ctx);
  ctx.letNames.resize(before);
  return result;
}

bool Evaluator::needsDemand(const Expr& e, const Context& ctx) {
  if (!ctx.referencesComputed) return true;
  const RefExpr* r = std::get_if<RefExpr>(&e.node);
  return r == nullptr || r->spill;
}

// `demanded`: its cells are known to be computed already.
Value Evaluator::dereference(Value v, Context& ctx, bool demanded) {
  const Reference* r = std::get_if<Reference>(&v.v);
  if (r == nullptr) return v;
  if (r->areas.size() != 1) return ErrorValue{xlerrValue};
  if (!workbook_.hasSheet(r->sheet)) return ErrorValue{xlerrRef};
  if ((!demanded && !demand(*r, ctx)) || failed(ctx)) return ErrorValue{kCycleError};
  const Area& a = r->areas.front();
  if (a.rows() == 1 && a.columns() == 1) return workbook_.cell(r->sheet, a.rwFirst, a.colFirst);
  // Ranges that run to the sheet's last row or column (A:A, A2:A1048576, 1:1) read
  // only as far as the sheet is used: beyond it every cell is empty, and an operator
  // on a million blanks helps nobody. The array is then smaller than the range
  // (Context::trimmed), which the cell's note says. A range that ends within the
  // sheet is read whole: its size and its blanks count (ROWS(A1:A100*1),
  // SUMPRODUCT(--(A1:A100=0)), INDEX(A1:A100*1,50)).
  Area read = a;
  if (std::optional<Area> used = workbook_.usedRange(r->sheet); used && !ctx.whole) {
    if (read.rwLast == kWideRows - 1 && read.rwLast > used->rwLast)
      read.rwLast = std::max(read.rwFirst, used->rwLast);
    if (read.colLast == kWideColumns - 1 && read.colLast > used->colLast)
      read.colLast = std::max(read.colFirst, used->colLast);
    if (!(read == a)) {
      if (!ctx.trimmed) ctx.trimmedRange = areaName(a) + " as " + areaName(read);
      ctx.trimmed = true;
      ctx.trimmedCells = std::max(ctx.trimmedCells, a.rows() * a.columns());
    }
  }
  if (read.rows() * read.columns() > kMaxArrayCells) {
    ctx.messages.push_back({MessageKind::Error, "the block " + areaName(a) + " has more than " +
                                                    std::to_string(kMaxArrayCells) +
                                                    " cells, more than the host reads as one array"});
    return ErrorValue{xlerrValue};
  }
  Array out;
  out.rows = static_cast<int32_t>(read.rows());
  out.columns = static_cast<int32_t>(read.columns());
  out.cells.reserve(static_cast<std::size_t>(read.rows() * read.columns()));
  Value spare;
  for (int32_t row = read.rwFirst; row <= read.rwLast; ++row) {
    for (int32_t col = read.colFirst; col <= read.colLast; ++col) {
      out.cells.push_back(workbook_.cellView(r->sheet, row, col, spare));
    }
  }
  return out;
}

// A1#: the spill area of the formula in A1 as the layout has it (A1 alone when it
// spills nothing); #REF! when A1 holds no formula.
Value Evaluator::spillRange(const Expr& e, IDSHEET sheet, const Area& cell, Context& ctx) {
  std::optional<FormulaId> id = workbook_.formulaIdAt(sheet, cell.rwFirst, cell.colFirst);
  if (!id) {
    ctx.messages.push_back({MessageKind::Error, "the spill range " + areaName(cell) + "#" + at(e) +
                                                    ": " + areaName(cell) + " holds no formula"});
    return ErrorValue{xlerrRef};
  }
  Reference anchor{sheet, {cell}};
  if (!demand(anchor, ctx) || failed(ctx)) return ErrorValue{kCycleError};
  const Workbook::Formula* f = workbook_.formula(*id);
  Value spare;
  const Value& shown = workbook_.cellView(sheet, cell.rwFirst, cell.colFirst, spare);
  if (shown.is<ErrorValue>() && shown.as<ErrorValue>().code == xlerrSpill) {
    return ErrorValue{xlerrRef};  // as Excel: a spill that is blocked has no range
  }
  if (f->spill() && !f->arrayFormula()) return Reference{sheet, {*f->spill()}};
  return anchor;
}

Value Evaluator::oneValue(Value v, const Expr& e, Context& ctx) {
  if (!ctx.legacy || ctx.arrayArguments > 0) return v;
  const Reference* r = std::get_if<Reference>(&v.v);
  if (r == nullptr || r->areas.size() != 1) return v;
  const Area& a = r->areas.front();
  if (a.rows() == 1 && a.columns() == 1) return v;
  const std::string sheet =
      r->sheet == ctx.sheet ? std::string() : quoteSheetName(workbook_.sheetNameWide(r->sheet)) + "!";
  const std::string where = e.column > 0 ? at(e) : std::string(" of the result");
  Value one = implicitIntersection(v, ctx);
  std::string note = "implicit intersection" + where + ": " + sheet + areaName(a);
  if (const Reference* cell = std::get_if<Reference>(&one.v)) {
    note += " gives " + sheet + areaName(cell->areas.front()) + ", its cell in the formula's " +
            (a.rows() > 1 && a.columns() > 1 ? "row and column" : a.rows() > 1 ? "row" : "column");
  } else {
    note += " has no cell in the formula's row or column, so #VALUE!";
  }
  note += " (a formula of before dynamic arrays; Excel 365 shows it with @)";
  if (std::none_of(ctx.messages.begin(), ctx.messages.end(), [&](const Note& n) { return n.text == note; }))
    ctx.messages.push_back({MessageKind::Info, std::move(note)});
  return one;
}

// @x: one cell of a range, the one in the formula's own row (a one-column range) or
// column (a one-row range), or where both cross; #VALUE! when the formula's cell is
// outside them. An array gives its top-left element.
Value Evaluator::implicitIntersection(Value v, Context& ctx) {
  if (const Array* a = std::get_if<Array>(&v.v)) {
    return a->cells.empty() ? Value(ErrorValue{xlerrValue}) : a->cells.front();
  }
  const Reference* r = std::get_if<Reference>(&v.v);
  if (r == nullptr) return v;
  if (r->areas.size() != 1) return ErrorValue{xlerrValue};
  const Area& a = r->areas.front();
  if (a.rows() == 1 && a.columns() == 1) return v;
  if (!ctx.self) return ErrorValue{xlerrValue};
  const CellAddress& at = workbook_.formula(*ctx.self)->cell;
  int32_t row = a.rwFirst;
  int32_t column = a.colFirst;
  if (a.rows() > 1) {
    if (at.row < a.rwFirst || at.row > a.rwLast) return ErrorValue{xlerrValue};
    row = at.row;
  }
  if (a.columns() > 1) {
    if (at.column < a.colFirst || at.column > a.colLast) return ErrorValue{xlerrValue};
    column = at.column;
  }
  return Reference{r->sheet, {Area{row, row, column, column}}};
}

// A B C (references joined by spaces): the cells they all share; #NULL! when none.
Value Evaluator::intersect(const Expr& e, const OpExpr& o, Context& ctx) {
  std::optional<Reference> acc;
  for (const Expr& operand : o.operands) {
    Value v = evaluate(operand, ctx);
    if (failed(ctx)) return ErrorValue{kCycleError};
    if (v.is<ErrorValue>()) return v;
    const Reference* r = std::get_if<Reference>(&v.v);
    if (r == nullptr) {
      ctx.messages.push_back({MessageKind::Error, "the intersection" + at(e) +
                                                      " takes references only"});
      return ErrorValue{xlerrValue};
    }
    if (!acc) {
      acc = *r;
      continue;
    }
    if (acc->sheet != r->sheet) return ErrorValue{xlerrNull};
    std::vector<Area> shared;
    for (const Area& x : acc->areas) {
      for (const Area& y : r->areas) {
        Area z{std::max(x.rwFirst, y.rwFirst), std::min(x.rwLast, y.rwLast),
               std::max(x.colFirst, y.colFirst), std::min(x.colLast, y.colLast)};
        if (z.rwFirst <= z.rwLast && z.colFirst <= z.colLast) shared.push_back(z);
      }
    }
    if (shared.empty()) return ErrorValue{xlerrNull};
    acc->areas = std::move(shared);
  }
  return *acc;
}

Value Evaluator::evaluate(const Expr& e, Context& ctx) {
  if (const Value* constant = std::get_if<Value>(&e.node)) return *constant;
  if (const RefExpr* r = std::get_if<RefExpr>(&e.node)) {
    IDSHEET sheet = ctx.sheet;
    if (r->lastSheet && sheetsOf(*r).size() != 1) {
      ctx.messages.push_back({MessageKind::Error,
                              "the 3-D reference " + quoteSheetName(*r->sheet) + ":" +
                                  quoteSheetName(*r->lastSheet) + "!" + areaName(r->areas.front()) + at(e) +
                                  (sheetsOf(*r).empty() ? ": one of its sheets is not in the workbook"
                                                        : ": only SUM, AVERAGE, COUNT, MAX, MIN and the like "
                                                          "take a range of sheets (as in Excel)")});
      return ErrorValue{xlerrRef};
    }
    if (r->sheet) {
      sheet = workbook_.sheetByName(std::u16string_view(*r->sheet));
      if (sheet == 0) {
        ctx.messages.push_back(
            {MessageKind::Error, "unknown sheet '" + utf16ToUtf8(*r->sheet) + "'" + at(e)});
        return ErrorValue{xlerrRef};
      }
    }
    if (r->moves != 0 && !ctx.shift.none()) {
      const Area moved = ShiftedArea(*r, ctx.shift);
      if (r->spill) return spillRange(e, sheet, moved, ctx);
      return Reference{sheet, {moved}};
    }
    if (r->spill) return spillRange(e, sheet, r->areas.front(), ctx);
    return Reference{sheet, r->areas};
  }
  if (const OpExpr* o = std::get_if<OpExpr>(&e.node)) {
    CellEnv env(*this, ctx, o->ops.front(), e.column);
    if (o->form == OpExpr::Form::Prefix) {
      Value v = evaluate(o->operands.front(), ctx);
      if (failed(ctx)) return ErrorValue{kCycleError};
      if (o->ops.front() == "+") return v;  // Excel's prefix + changes nothing
      if (o->ops.front() == "@") return implicitIntersection(std::move(v), ctx);
      return ApplyUnary(o->ops.front(),
                        dereference(oneValue(std::move(v), o->operands.front(), ctx), ctx,
                                    !needsDemand(o->operands.front(), ctx)),
                        env);
    }
    if (o->ops.front() == " ") return intersect(e, *o, ctx);
    // An operand's value: one value where the formula is of before dynamic arrays, and a
    // reference read (most operands are neither, and pass as they are).
    auto operand = [&](const Expr& x) {
      Value v = evaluate(x, ctx);
      if (ctx.legacy) v = oneValue(std::move(v), x, ctx);
      if (v.is<Reference>()) v = dereference(std::move(v), ctx, !needsDemand(x, ctx));
      return v;
    };
    Value acc = operand(o->operands.front());
    if (failed(ctx)) return ErrorValue{kCycleError};
    if (o->form == OpExpr::Form::Postfix) {
      for (std::size_t k = 0; k < o->ops.size(); ++k) acc = ApplyUnary("%", acc, env);
      return acc;
    }
    for (std::size_t k = 0; k < o->ops.size(); ++k) {
      Value right = operand(o->operands[k + 1]);
      if (failed(ctx)) return ErrorValue{kCycleError};
      acc = ApplyInfix(o->ops[k], acc, right, env);
    }
    return acc;
  }
  if (const NameExpr* n = std::get_if<NameExpr>(&e.node)) {
    for (auto it = ctx.letNames.rbegin(); it != ctx.letNames.rend() && !n->sheet; ++it) {
      if (EqualsIgnoreCase(it->first, n->name)) return it->second;
    }
    return evaluateName(e, *n, ctx);
  }
  if (const TableRefExpr* t = std::get_if<TableRefExpr>(&e.node)) {
    TableCells cells = tableCells(*t, cellOf(ctx));
    if (cells.ref) return std::move(*cells.ref);
    ctx.messages.push_back({MessageKind::Error, "the structured reference" + at(e) + ": " + cells.why});
    return ErrorValue{cells.error};
  }
  const CallExpr& call = std::get<CallExpr>(e.node);
  // An add-in's registration wins over the host's function of the same name.
  const Callee callee = this->callee(call);
  if (!callee.addin && callee.let) return evaluateLet(e, call, ctx);
  if (!callee.addin) {
    if (callee.library != nullptr) return callLibrary(e, call, *callee.library, ctx);
    ctx.messages.push_back({MessageKind::Error, "unknown function '" + call.name + "'" + at(e)});
    return ErrorValue{xlerrName};
  }
  std::vector<Value> args;
  args.reserve(call.args.size());
  for (const Expr& a : call.args) {
    args.push_back(evaluate(a, ctx));
    if (failed(ctx)) return ErrorValue{kCycleError};
    if (args.back().is<Reference>() && needsDemand(a, ctx) &&
        !demand(args.back().as<Reference>(), ctx)) {
      return ErrorValue{kCycleError};
    }
  }
  std::vector<Note> notes;
  Value result;
  try {
    NotingUncalculated noting(&ctx.uncalculated, ctx.self, options_);
    result = functions_.callWithNotes(call.name, args, workbook_, ctx.sheet, &notes);
  } catch (const std::exception& ex) {
    notes.push_back({MessageKind::Error, std::string("the host failed: ") + ex.what()});
    result = ErrorValue{xlerrValue};
  }
  if (!ctx.uncalculated.empty()) return ErrorValue{kCycleError};  // computed again later
  for (Note& n : notes) ctx.messages.push_back({n.kind, call.name + at(e) + ": " + n.text});
  return result;
}

namespace {

// A value as a cell shows it: an empty or missing value 0, a number that is not finite
// #NUM!, a subnormal 0; an array or reference inside an array #VALUE!.
Value cellScalar(Value v) {
  if (v.is<Nil>() || v.is<Missing>()) return 0.0;
  if (const double* x = std::get_if<double>(&v.v)) {
    if (!std::isfinite(*x)) return ErrorValue{xlerrNum};
    if (*x == 0 || std::fpclassify(*x) == FP_SUBNORMAL) return 0.0;
  }
  if (v.is<Array>() || v.is<Reference>()) return ErrorValue{xlerrValue};
  return v;
}

// A cell's array: its elements as cells show them; one element is that value.
Value FinishArray(Value v) {
  if (Array* arr = std::get_if<Array>(&v.v)) {
    if (arr->cells.empty()) return ErrorValue{xlerrValue};
    if (arr->cells.size() == 1) return cellScalar(std::move(arr->cells.front()));
    for (Value& e : arr->cells) e = cellScalar(std::move(e));
    return v;
  }
  return cellScalar(std::move(v));
}

}  // namespace

Value Evaluator::toCellValue(Value v, Context& ctx) {
  if (ctx.legacy) {
    static const Expr kResult{Value(Nil{}), 0};  // column 0: the formula's result
    v = oneValue(std::move(v), kResult, ctx);
    if (Array* arr = std::get_if<Array>(&v.v); arr != nullptr && arr->cells.size() > 1) {
      ctx.messages.push_back({MessageKind::Info, "the result is an array of " + shape(arr->rows, arr->columns) +
                                                     ": a formula of before dynamic arrays shows its "
                                                     "top-left element and spills nothing"});
      v = Value(std::move(arr->cells.front()));
    }
  }
  if (Reference* r = std::get_if<Reference>(&v.v)) {
    if (!workbook_.hasSheet(r->sheet) || r->areas.empty()) return ErrorValue{xlerrRef};
    if (r->areas.size() > 1) {
      ctx.messages.push_back({MessageKind::Info, "the result is a reference of " +
                                                      std::to_string(r->areas.size()) +
                                                      " areas, which no cell can show"});
      return ErrorValue{xlerrValue};
    }
    // A dynamic formula's range spills at its own size, however much of it is used.
    const Workbook::Formula* f = ctx.self && !ctx.legacy ? workbook_.formula(*ctx.self) : nullptr;
    const bool wasWhole = ctx.whole;
    if (f != nullptr) {
      Area& a = r->areas.front();
      if (f->arrayFormula() && f->spill()) {  // its range shows this much of it
        a.rwLast =
            static_cast<int32_t>(std::min<int64_t>(a.rwLast, a.rwFirst + f->spill()->rows() - 1));
        a.colLast = static_cast<int32_t>(
            std::min<int64_t>(a.colLast, a.colFirst + f->spill()->columns() - 1));
      } else if (a.rows() * a.columns() > 1 && PastTheEdge(f->cell, a.rows(), a.columns())) {
        ctx.messages.push_back({MessageKind::Info, PastTheEdgeText(a.rows(), a.columns(),
                                                                   workbook_.describe(f->cell))});
        return ErrorValue{xlerrSpill};
      } else if (a.rows() * a.columns() > options_.maxSpillCells) {
        ctx.messages.push_back(
            {MessageKind::Info,
             TooLargeText("the array of " + shape(a.rows(), a.columns()), options_.maxSpillCells)});
        return ErrorValue{xlerrSpill};
      }
      ctx.whole = true;
    }
    v = dereference(std::move(v), ctx);
    ctx.whole = wasWhole;
    if (failed(ctx)) return ErrorValue{kCycleError};
    if (f != nullptr) return v.is<Array>() ? FinishArray(std::move(v)) : cellScalar(std::move(v));
  }
  if (Array* arr = std::get_if<Array>(&v.v)) {
    // Shaped by ranges read only as far as the used range: a spill or an array formula's
    // range needs the whole shape, which another computation with whole ranges gives.
    if (ctx.trimmed && !ctx.whole && ctx.self && !ctx.legacy) {
      const Workbook::Formula* f = workbook_.formula(*ctx.self);
      if (!f->arrayFormula() && ctx.trimmedCells > options_.maxSpillCells) {
        ctx.messages.push_back(
            {MessageKind::Info, TooLargeText("its array, from a range of " +
                                                 std::to_string(ctx.trimmedCells) + " cells,",
                                             options_.maxSpillCells)});
        return ErrorValue{xlerrSpill};
      }
      if (!f->arrayFormula() || !f->spill() || arr->rows < f->spill()->rows() ||
          arr->columns < f->spill()->columns())
        ctx.reshape = true;
    }
    return FinishArray(std::move(v));
  }
  return cellScalar(std::move(v));
}

}  // namespace xllhost
