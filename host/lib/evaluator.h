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
//     "circular reference: Sheet1!A1 -> Sheet1!B1 -> Sheet1!A1" (starting at itself)
//   - a function's own fault: what the FunctionCaller returns, with its message
//   - an operator or a defined name (which the host does not compute): #NAME?,
//     "operator '+' at column 3: ..." or "unknown name 'foo' at column 2"
//
// Each message has a kind (message.h): the ones above are errors the host produced;
// the FunctionCaller's notes keep the kinds it gives them (an explanation is "info").
//
// A formula read from a spreadsheet file carries the value the file saved for it.
// When the host cannot compute it (an operator, a name, a function no add-in
// registered, anywhere in it), the cell keeps that saved value, with the message
// "kept the value saved in the file: the host does not compute ..." (info); a kept cell that
// depends, directly or through other kept cells, on one the host computed gets
// "possibly stale: ..." (a warning) as well. Every other formula is computed.
//
// Ownership: the evaluator owns its work stack and, in it, the parsed tree of every
// formula being computed (freed when the formula is done); the workbook and the
// functions belong to whoever made the evaluator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formula.h"
#include "function_caller.h"
#include "workbook.h"

namespace xllhost {

inline constexpr int32_t kCycleError = xlerrRef;
inline constexpr int kMaxNestedDemands = 256;

struct FormulaResult {
  Value value;                        // as a cell holding the formula would show it
  std::vector<std::string> messages;  // UTF-8, one line each
  std::vector<MessageKind> kinds;     // kinds[i] is messages[i]'s
};

class Evaluator {
 public:
  // Both must outlive the evaluator.
  Evaluator(Workbook& workbook, FunctionCaller& functions);

  // Computes every formula cell; the workbook's results and messages are replaced.
  // Call it again after changing cells.
  void evaluateAll();

  // A formula given on its own (with or without its `=`), in the context of the
  // active sheet. Formula cells it refers to are computed first if they are not yet.
  FormulaResult evaluateFormula(std::u16string_view formula);
  FormulaResult evaluateFormula(std::string_view utf8Formula);

  // After evaluateAll: how the cell got its value.
  enum class Origin : uint8_t { Computed, Kept, Stale };
  Origin origin(Workbook::FormulaId id) const {
    return id < slots_.size() ? slots_[id].origin : Origin::Computed;
  }

 private:
  using FormulaId = Workbook::FormulaId;
  enum class State : uint8_t { Unvisited, Visiting, Done };
  struct Slot {
    State state = State::Unvisited;
    Origin origin = Origin::Computed;
    uint32_t stackIndex = 0;  // while Visiting
  };
  struct Frame {
    explicit Frame(FormulaId formula) : id(formula) {}
    FormulaId id;
    bool started = false;
    std::optional<Expr> expr;  // the parsed formula; none after a syntax error
    std::string syntaxError;
    std::string keepReason;  // set: keep the saved value, the host cannot compute this
    std::vector<FormulaId> deps;
    std::size_t next = 0;  // deps[0..next) are computed
  };
  struct Context {
    IDSHEET sheet;                  // the sheet being calculated
    std::optional<FormulaId> self;  // the formula cell being computed, if any
    std::vector<Note> messages;     // for that cell
    bool aborted = false;           // the cell turned out to be on a cycle
  };

  void syncSlots();
  void run(std::size_t base);
  void start(Frame& frame);
  void evaluateTop();
  void markCycle(std::size_t fromIndex);
  bool demand(const Reference& ref, Context& ctx);  // false: stop, a cycle was hit
  void collectDependencies(const Expr& e, IDSHEET sheet, std::vector<FormulaId>& out) const;
  // What in `e` the host cannot compute ("the operator '+' at column 3"); empty if nothing.
  std::string uncomputable(const Expr& e) const;
  void keepSaved(Frame& frame, CellAddress cell);
  Value evaluate(const Expr& e, Context& ctx);
  Value toCellValue(Value v, Context& ctx);

  Workbook& workbook_;
  FunctionCaller& functions_;
  std::vector<Slot> slots_;  // by FormulaId
  std::vector<Frame> stack_;
  int nestedDemands_ = 0;
};

}  // namespace xllhost
