// fuzz_formula: any bytes (as UTF-8) as a formula. Parsing either gives a tree or
// an error whose column lies within the formula; the evaluator then computes it in
// a cell of a small workbook (so cycles and whole-column references come up) and
// on its own, against functions that echo, sum and build references.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "evaluator.h"
#include "formula.h"
#include "utf.h"
#include "workbook.h"

using namespace xllhost;

namespace {

class Functions : public FunctionCaller {
 public:
  bool knows(const std::string& name) const override {
    return name == "F" || name == "f" || name == "SUM" || name == "REF";
  }
  Value call(const std::string& name, const std::vector<Value>& args, const CellSource& cells,
             IDSHEET sheet, std::string* message) override {
    if (name == "SUM") {  // visits every non-empty cell it is given
      double sum = 0;
      for (const Value& a : args) {
        if (!a.is<Reference>()) continue;
        for (const Area& area : a.as<Reference>().areas) {
          cells.forEachCell(a.as<Reference>().sheet, area, [&](int32_t, int32_t, const Value& v) {
            if (v.is<double>()) sum += v.as<double>();
          });
        }
      }
      return sum;
    }
    if (name == "REF") {  // a reference no argument covers: row and column from numbers
      auto small = [&](std::size_t k) {
        double x = k < args.size() && args[k].is<double>() ? args[k].as<double>() : 0;
        return x >= 0 && x < 8 ? static_cast<int32_t>(x) : 0;
      };
      return Reference{sheet, {Area{small(0), small(0), small(1), small(1)}}};
    }
    if (args.empty()) {
      *message = "no arguments";
      return ErrorValue{xlerrValue};
    }
    return args[0];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::u16string formula = utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  ParseResult parsed = parseFormula(formula);
  if (!parsed.ok()) {
    if (parsed.error.column < 1 ||
        static_cast<std::size_t>(parsed.error.column) > codePointCount(formula) + 1) {
      std::abort();
    }
  }
  if (formula.size() > kMaxCellText - 1) return 0;
  Workbook wb;
  IDSHEET s = wb.addSheet("S");
  IDSHEET t = wb.addSheet("My sheet");
  wb.setValue(s, 0, 0, 1.0);
  wb.setValue(t, 1, 1, Text(u"x"));
  wb.setFormula(s, 1, 0, u"=F(B1)");
  wb.setFormula(s, 0, 1, u"=" + formula);
  wb.setFormula(t, 0, 0, u"=SUM(S!A:B)");
  Functions functions;
  EvaluatorOptions options;
  options.maxSpillCells = int64_t{1} << 16;  // a whole column's million cells cost seconds here
  Evaluator evaluator(wb, functions, options);
  evaluator.evaluateAll();
  FormulaResult r = evaluator.evaluateFormula(std::u16string_view(formula));
  // What a cell would show: a value, or an array it spills (of plain values).
  if (r.value.is<Reference>() || r.value.is<Nil>()) std::abort();
  if (const Array* a = std::get_if<Array>(&r.value.v)) {
    if (a->cells.size() != static_cast<std::size_t>(a->rows) * static_cast<std::size_t>(a->columns)) {
      std::abort();
    }
    for (const Value& e : a->cells) {
      if (e.is<Array>() || e.is<Reference>()) std::abort();
    }
  }
  return 0;
}
