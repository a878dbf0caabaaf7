// fuzz_eval: the formula engine's evaluation, not only its parser. The bytes (UTF-8)
// are up to eight formulas, one a line, put in B1:B8 of a small workbook that holds a
// constant of each kind in A1:A8, a second sheet with a space in its name, and formulas
// of its own that read the first. Stand-in functions answer as the host's add-ins do:
// thread-safe and not, one returning a reference no argument covers (computed on
// demand), one reading a cell no argument covers (answering "not computed yet" as the
// host's callbacks do, so the cell is put aside and computed again), arrays, errors
// with a message. The workbook is computed on one thread and then on two (the calling
// thread and a worker): the values and messages must be the same; every cell must hold what a cell
// can hold; and each formula given on its own must compute to a cell's value as well.
//
// Only the engine's public interface (Workbook, Evaluator, FunctionCaller) is used, so
// the target follows the engine as it grows.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "evaluator.h"
#include "output.h"
#include "utf.h"
#include "workbook.h"

using namespace xllhost;

namespace {

// A whole column spills a million cells, which costs seconds here: spills stay small.
constexpr int64_t kFuzzSpillCells = int64_t{1} << 16;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

int32_t Small(const std::vector<Value>& args, std::size_t k, int32_t limit) {
  const double x = k < args.size() && args[k].is<double>() ? args[k].as<double>() : 0;
  return x >= 0 && x < limit ? static_cast<int32_t>(x) : 0;
}

class Functions : public FunctionCaller {
 public:
  bool knows(const std::string& name) const override {
    const std::string n = Upper(name);
    return n == "ECHO" || n == "SUMR" || n == "REF" || n == "PEEK" || n == "SLOW" || n == "ARR";
  }
  bool threadSafe(const std::string& name) const override { return Upper(name) != "SLOW"; }
  Value call(const std::string& name, const std::vector<Value>& args, const CellSource& cells,
             IDSHEET sheet, std::string* message) override {
    const std::string n = Upper(name);
    if (n == "SUMR") {  // the numbers of the references it is given
      double sum = 0;
      for (const Value& a : args) {
        if (a.is<double>()) sum += a.as<double>();
        if (!a.is<Reference>()) continue;
        for (const Area& area : a.as<Reference>().areas) {
          cells.forEachCell(a.as<Reference>().sheet, area, [&](int32_t, int32_t, const Value& v) {
            if (v.is<double>()) sum += v.as<double>();
          });
        }
      }
      return sum;
    }
    if (n == "REF") {  // REF(row, column, rows): a reference no argument covers
      const int32_t r = Small(args, 0, 10), c = Small(args, 1, 4), h = Small(args, 2, 4);
      return Reference{sheet, {Area{r, r + h, c, c}}};
    }
    if (n == "PEEK") {  // PEEK(row, column): a cell's value, as an add-in's xlCoerce reads it
      const int32_t r = Small(args, 0, 10), c = Small(args, 1, 4);
      const Area cell{r, r, c, c};
      if (!cells.calculated(sheet, cell)) {
        NoteUncalculated(Reference{sheet, {cell}});
        return ErrorValue{xlerrNA};
      }
      return cells.cell(sheet, r, c);
    }
    if (n == "ARR") {
      Array a;
      a.rows = 2;
      a.columns = 2;
      a.cells = {Value(1.0), Value(Text(u"two")), Value(true), Value(ErrorValue{xlerrDiv0})};
      return a;
    }
    if (args.empty()) {  // ECHO, SLOW
      *message = "no arguments";
      return ErrorValue{xlerrValue};
    }
    return args[0];
  }
};

// Every cell's value and every message: what a calculation must give on any number of threads.
std::string Everything(const Workbook& wb) {
  std::string out;
  for (IDSHEET sheet : wb.sheets()) {
    wb.forEachCell(sheet, Area{0, kMaxRows - 1, 0, kMaxColumns - 1},
                   [&](int32_t r, int32_t c, const Value& v) {
                     if (v.is<Array>() || v.is<Reference>() || v.is<Missing>()) std::abort();
                     out += wb.describe({sheet, r, c}) + "=" + formatValue(v) + "\n";
                   });
  }
  for (const CellMessage& m : wb.messages()) out += wb.describe(m.cell) + ": " + m.text + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::u16string> formulas;
  for (std::size_t at = 0; at <= bytes.size() && formulas.size() < 8;) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    formulas.push_back(utf8ToUtf16(bytes.substr(at, end - at)));
    at = end + 1;
  }
  Workbook wb;
  const IDSHEET s = wb.addSheet("S");
  const IDSHEET t = wb.addSheet("My sheet");
  wb.setValue(s, 0, 0, 1.0);
  wb.setValue(s, 1, 0, Text(u"text"));
  wb.setValue(s, 2, 0, true);
  wb.setValue(s, 3, 0, ErrorValue{xlerrNA});
  wb.setValue(s, 5, 0, -2.5);
  wb.setValue(s, 6, 0, Text(u""));
  wb.setFormula(s, 7, 0, u"=SLOW(B1)");
  wb.setFormula(s, 8, 0, u"=SUMR(S!A1:B8,REF(0,1,3))");
  wb.setFormula(t, 0, 0, u"=SUMR(S!A:B)");
  wb.setFormula(t, 1, 0, u"=PEEK(1,0)");
  for (std::size_t k = 0; k < formulas.size(); ++k) {
    try {
      wb.setFormula(s, static_cast<int32_t>(k), 1, u"=" + formulas[k]);
    } catch (const WorkbookError&) {
      // longer than a cell holds
    }
  }
  Functions functions;
  std::string one;
  for (unsigned threads : {1u, 2u}) {
    EvaluatorOptions options{threads};
    options.maxSpillCells = kFuzzSpillCells;
    Evaluator evaluator(wb, functions, options);
    evaluator.evaluateAll();
    if (evaluator.progress().done != evaluator.progress().total) std::abort();
    const std::string all = Everything(wb);
    if (threads == 1) {
      one = all;
    } else if (all != one) {
      // Whole, not as C strings: a message may quote a formula's NUL.
      const std::string both = "one thread:\n" + one + "\ntwo threads:\n" + all + "\n";
      std::fwrite(both.data(), 1, both.size(), stderr);
      std::abort();
    }
    if (threads != 1) continue;
    for (const std::u16string& f : formulas) {
      FormulaResult r = evaluator.evaluateFormula(std::u16string_view(f));
      // A formula given alone shows what a cell would: a value, or an array it spills.
      if (r.value.is<Reference>() || r.value.is<Missing>()) std::abort();
      if (const Array* a = std::get_if<Array>(&r.value.v)) {
        if (a->cells.size() != static_cast<std::size_t>(a->rows) * static_cast<std::size_t>(a->columns)) {
          std::abort();
        }
        for (const Value& e : a->cells) {
          if (e.is<Array>() || e.is<Reference>()) std::abort();
        }
      }
      if (r.messages.size() != r.kinds.size()) std::abort();
    }
  }
  return 0;
}
