#include "evaluator.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <tuple>

#include "utf.h"

namespace xllhost {

namespace {

constexpr std::size_t kCycleNamesShown = 8;  // longer cycles are shortened in messages

std::string at(const Expr& e) { return " at column " + std::to_string(e.column); }

std::string shape(int64_t rows, int64_t columns) {  // "3 rows and 1 column"
  return std::to_string(rows) + (rows == 1 ? " row and " : " rows and ") + std::to_string(columns) +
         (columns == 1 ? " column" : " columns");
}

}  // namespace

Evaluator::Evaluator(Workbook& workbook, FunctionCaller& functions)
    : workbook_(workbook), functions_(functions) {}

void Evaluator::syncSlots() {
  if (slots_.size() < workbook_.formulaSlots()) slots_.resize(workbook_.formulaSlots());
}

void Evaluator::evaluateAll() {
  slots_.assign(workbook_.formulaSlots(), Slot{});
  stack_.clear();
  workbook_.clearResults();
  workbook_.clearMessages();
  for (FormulaId id = 0; id < slots_.size(); ++id) {
    if (!workbook_.formula(id) || slots_[id].state == State::Done) continue;
    stack_.push_back(Frame{id});
    run(0);
  }
  // Messages in the order of the cells, not of the computation.
  std::vector<CellMessage> messages = workbook_.messages();
  std::stable_sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) {
    return std::tie(a.cell.sheet, a.cell.row, a.cell.column) <
           std::tie(b.cell.sheet, b.cell.row, b.cell.column);
  });
  workbook_.clearMessages();
  for (CellMessage& m : messages) workbook_.addMessage(m.cell, std::move(m.text), m.kind);
}

FormulaResult Evaluator::evaluateFormula(std::string_view utf8Formula) {
  return evaluateFormula(std::u16string_view(utf8ToUtf16(utf8Formula)));
}

FormulaResult Evaluator::evaluateFormula(std::u16string_view formula) {
  syncSlots();
  ParseResult parsed = parseFormula(formula);
  if (!parsed.ok()) return {ErrorValue{xlerrName}, {describe(parsed.error)}, {MessageKind::Error}};
  Context ctx{workbook_.activeSheet(), std::nullopt, {}, false};
  Value v = evaluate(*parsed.expr, ctx);
  v = toCellValue(std::move(v), ctx);
  FormulaResult out{std::move(v), {}, {}};
  for (Note& n : ctx.messages) {
    out.messages.push_back(std::move(n.text));
    out.kinds.push_back(n.kind);
  }
  return out;
}

// Runs the frames above `base` to completion: a frame's dependencies first (pushed
// one at a time), then the frame itself.
void Evaluator::run(std::size_t base) {
  while (stack_.size() > base) {
    Frame& frame = stack_.back();
    FormulaId id = frame.id;
    if (slots_[id].state == State::Done) {
      stack_.pop_back();
      continue;
    }
    if (!frame.started) start(frame);
    bool pushed = false;
    while (frame.next < frame.deps.size()) {
      FormulaId dep = frame.deps[frame.next];
      if (slots_[dep].state == State::Done) {
        ++frame.next;
        continue;
      }
      if (slots_[dep].state == State::Visiting) {
        markCycle(slots_[dep].stackIndex);  // marks this frame's cell too
        break;
      }
      ++frame.next;
      stack_.push_back(Frame{dep});  // `frame` is not used after this
      pushed = true;
      break;
    }
    if (pushed || slots_[id].state == State::Done) continue;
    evaluateTop();
  }
}

void Evaluator::start(Frame& frame) {
  frame.started = true;
  slots_[frame.id].state = State::Visiting;
  slots_[frame.id].stackIndex = static_cast<uint32_t>(stack_.size() - 1);
  const Workbook::Formula* f = workbook_.formula(frame.id);
  ParseResult parsed = parseFormula(f->text);
  if (!parsed.ok()) {
    frame.syntaxError = describe(parsed.error);
    return;
  }
  frame.expr = std::move(parsed.expr);
  collectDependencies(*frame.expr, f->cell.sheet, frame.deps);
  if (f->saved) frame.keepReason = uncomputable(*frame.expr);
}

std::string Evaluator::uncomputable(const Expr& e) const {
  if (const CallExpr* c = std::get_if<CallExpr>(&e.node)) {
    if (!functions_.knows(c->name)) return "the function " + c->name + at(e) + " (not the add-in's)";
    for (const Expr& arg : c->args) {
      std::string why = uncomputable(arg);
      if (!why.empty()) return why;
    }
    return {};
  }
  if (const OpExpr* o = std::get_if<OpExpr>(&e.node)) {
    return "the operator '" + o->ops.front() + "' at column " + std::to_string(o->columns.front());
  }
  if (const NameExpr* n = std::get_if<NameExpr>(&e.node)) {
    return "the name '" + utf16ToUtf8(n->name) + "'" + at(e);
  }
  return {};
}

void Evaluator::keepSaved(Frame& frame, CellAddress cell) {
  const Workbook::Formula* f = workbook_.formula(frame.id);
  workbook_.setResult(frame.id, *f->saved);
  Slot& slot = slots_[frame.id];
  slot.state = State::Done;
  slot.origin = Origin::Kept;
  workbook_.addMessage(cell,
                       "kept the value saved in the file: the host does not compute " +
                           frame.keepReason,
                       MessageKind::Info);
  for (FormulaId dep : frame.deps) {
    if (slots_[dep].origin == Origin::Kept) continue;
    const Workbook::Formula* d = workbook_.formula(dep);
    slot.origin = Origin::Stale;
    workbook_.addMessage(cell, "possibly stale: it depends on " + workbook_.describe(d->cell) +
                                   (slots_[dep].origin == Origin::Stale
                                        ? ", which is possibly stale"
                                        : ", which the host computed"),
                         MessageKind::Warning);
    break;
  }
}

void Evaluator::collectDependencies(const Expr& e, IDSHEET sheet,
                                    std::vector<FormulaId>& out) const {
  if (const RefExpr* r = std::get_if<RefExpr>(&e.node)) {
    IDSHEET target = r->sheet ? workbook_.sheetByName(std::u16string_view(*r->sheet)) : sheet;
    if (target == 0) return;
    for (const Area& a : r->areas) {
      workbook_.forEachFormula(target, a, [&](FormulaId id) { out.push_back(id); });
    }
  } else if (const CallExpr* c = std::get_if<CallExpr>(&e.node)) {
    for (const Expr& arg : c->args) collectDependencies(arg, sheet, out);
  } else if (const OpExpr* o = std::get_if<OpExpr>(&e.node)) {
    for (const Expr& operand : o->operands) collectDependencies(operand, sheet, out);
  }
}

// Computes the frame on top of the stack, whose dependencies are all computed.
void Evaluator::evaluateTop() {
  FormulaId id = stack_.back().id;
  const Workbook::Formula* f = workbook_.formula(id);
  CellAddress cell = f->cell;
  if (!stack_.back().keepReason.empty()) {
    if (slots_[id].state != State::Done) keepSaved(stack_.back(), cell);
    stack_.pop_back();
    return;
  }
  Context ctx{cell.sheet, id, {}, false};
  Value result;
  if (!stack_.back().expr) {
    result = ErrorValue{xlerrName};
    ctx.messages.push_back({MessageKind::Error, std::move(stack_.back().syntaxError)});
  } else {
    // Nested demands may grow the stack: keep the tree out of the frame while it runs.
    Expr expr = std::move(*stack_.back().expr);
    result = evaluate(expr, ctx);
    if (!ctx.aborted) result = toCellValue(std::move(result), ctx);
  }
  if (slots_[id].state != State::Done) {  // not marked as part of a cycle meanwhile
    workbook_.setResult(id, std::move(result));
    slots_[id].state = State::Done;
    for (Note& m : ctx.messages) workbook_.addMessage(cell, std::move(m.text), m.kind);
  }
  stack_.pop_back();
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
    FormulaId id = stack_[fromIndex + k].id;
    workbook_.setResult(id, ErrorValue{kCycleError});
    workbook_.addMessage(cells[k], std::move(chain));
    slots_[id].state = State::Done;
  }
}

// Makes sure the formula cells under `ref` are computed before something reads them.
bool Evaluator::demand(const Reference& ref, Context& ctx) {
  std::vector<FormulaId> pending;
  for (const Area& a : ref.areas) {
    workbook_.forEachFormula(ref.sheet, a, [&](FormulaId id) {
      if (id < slots_.size() && slots_[id].state != State::Done) pending.push_back(id);
    });
  }
  for (FormulaId id : pending) {
    if (slots_[id].state == State::Done) continue;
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
      stack_.push_back(Frame{id});
      run(base);
      --nestedDemands_;
    }
    if (ctx.self && slots_[*ctx.self].state == State::Done) {  // on a cycle after all
      ctx.aborted = true;
      return false;
    }
  }
  return true;
}

Value Evaluator::evaluate(const Expr& e, Context& ctx) {
  if (const Value* constant = std::get_if<Value>(&e.node)) return *constant;
  if (const RefExpr* r = std::get_if<RefExpr>(&e.node)) {
    IDSHEET sheet = ctx.sheet;
    if (r->sheet) {
      sheet = workbook_.sheetByName(std::u16string_view(*r->sheet));
      if (sheet == 0) {
        ctx.messages.push_back(
            {MessageKind::Error, "unknown sheet '" + utf16ToUtf8(*r->sheet) + "'" + at(e)});
        return ErrorValue{xlerrRef};
      }
    }
    return Reference{sheet, r->areas};
  }
  if (const OpExpr* o = std::get_if<OpExpr>(&e.node)) {
    ctx.messages.push_back({MessageKind::Error,
                            "operator '" + o->ops.front() + "' at column " +
                                std::to_string(o->columns.front()) +
                                ": the host computes calls of the add-in's functions and plain "
                                "arguments only"});
    return ErrorValue{xlerrName};
  }
  if (const NameExpr* n = std::get_if<NameExpr>(&e.node)) {
    ctx.messages.push_back({MessageKind::Error, "unknown name '" + utf16ToUtf8(n->name) + "'" + at(e)});
    return ErrorValue{xlerrName};
  }
  const CallExpr& call = std::get<CallExpr>(e.node);
  if (!functions_.knows(call.name)) {
    ctx.messages.push_back({MessageKind::Error, "unknown function '" + call.name + "'" + at(e)});
    return ErrorValue{xlerrName};
  }
  std::vector<Value> args;
  args.reserve(call.args.size());
  for (const Expr& a : call.args) {
    args.push_back(evaluate(a, ctx));
    if (ctx.aborted) return ErrorValue{kCycleError};
    if (args.back().is<Reference>() && !demand(args.back().as<Reference>(), ctx)) {
      return ErrorValue{kCycleError};
    }
  }
  std::vector<Note> notes;
  Value result;
  try {
    result = functions_.callWithNotes(call.name, args, workbook_, ctx.sheet, &notes);
  } catch (const std::exception& ex) {
    notes.push_back({MessageKind::Error, std::string("the host failed: ") + ex.what()});
    result = ErrorValue{xlerrValue};
  }
  for (Note& n : notes) ctx.messages.push_back({n.kind, call.name + at(e) + ": " + n.text});
  return result;
}

Value Evaluator::toCellValue(Value v, Context& ctx) {
  if (Reference* r = std::get_if<Reference>(&v.v)) {
    if (!workbook_.hasSheet(r->sheet) || r->areas.empty()) return ErrorValue{xlerrRef};
    const Area& a = r->areas.front();
    Reference corner{r->sheet, {Area{a.rwFirst, a.rwFirst, a.colFirst, a.colFirst}}};
    if (!demand(corner, ctx)) return ErrorValue{kCycleError};
    const std::string where = quoteSheetName(workbook_.sheetNameWide(r->sheet)) + "!";
    if (r->areas.size() > 1) {
      ctx.messages.push_back(
          {MessageKind::Info, "the result is a reference of " + std::to_string(r->areas.size()) +
                                  " areas: the cell shows the top-left value of the first, " +
                                  where + areaName(corner.areas.front())});
    } else if (a.rows() * a.columns() > 1) {
      ctx.messages.push_back({MessageKind::Info, "the result is the block " + where + areaName(a) +
                                                     " (" + shape(a.rows(), a.columns()) +
                                                     "): the cell shows its top-left value, "
                                                     "where Excel would spill the block"});
    }
    v = workbook_.cell(r->sheet, a.rwFirst, a.colFirst);
  } else if (Array* arr = std::get_if<Array>(&v.v)) {
    if (arr->cells.empty()) return ErrorValue{xlerrValue};
    Value first = std::move(arr->cells.front());
    if (first.is<Array>() || first.is<Reference>()) return ErrorValue{xlerrValue};
    if (arr->cells.size() > 1) {
      ctx.messages.push_back({MessageKind::Info, "the result is an array of " +
                                                     shape(arr->rows, arr->columns) +
                                                     ": the cell shows its top-left element, "
                                                     "where Excel would spill the array"});
    }
    v = std::move(first);
  }
  if (v.is<Nil>() || v.is<Missing>()) return 0.0;
  if (double* x = std::get_if<double>(&v.v)) {
    if (!std::isfinite(*x)) return ErrorValue{xlerrNum};
    if (*x == 0 || std::fpclassify(*x) == FP_SUBNORMAL) return 0.0;
  }
  return v;
}

}  // namespace xllhost
