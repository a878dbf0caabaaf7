// The host's side of one worksheet call: the built add-in, loaded by the host as
// it loads any add-in, called through the host (the name looked up, the
// arguments built as the type letters say, the call, the result read back and
// checked against the ledger) against its export called directly with a record
// made once. Nothing of the add-in is linked in. And the host's answer to the
// callback made most often, xlCoerce of one cell to text, through the exported
// MdCallBack12 as an add-in reaches it.
//
//   tolvane_host_bench [Google Benchmark options] [--addin=PATH]
// PATH defaults to the add-in of this build.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "host.h"
#include "ratio_table.h"
#include "workbook.h"

extern "C" int MdCallBack12(int xlfn, int count, XLOPER12** opers, XLOPER12* result);

namespace {

using namespace xllhost;

struct Loaded {
  Host host{HostOptions{[](const std::string&) {}}};
  Workbook book;
  IDSHEET sheet = 0;
  XLOPER* (*circle_area)(XLOPER*) = nullptr;  // the export itself
  std::string error;
};

Loaded* g_loaded = nullptr;

constexpr double kRadius = 2.0;
constexpr double kArea = 12.566370614359172;

void BM_HostCallCircleArea(benchmark::State& state) {
  Loaded& l = *g_loaded;
  const std::vector<Value> args = {Value(kRadius)};
  std::string message;
  const Value first = l.host.call("CircleArea", args, l.book, l.sheet, &message);
  if (!first.is<double>() || first.as<double>() != kArea) {
    state.SkipWithError("CircleArea through the host gave a wrong result");
    return;
  }
  for (auto _ : state) {
    Value v = l.host.call("CircleArea", args, l.book, l.sheet, &message);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_HostCallCircleArea);

void BM_DirectCircleArea(benchmark::State& state) {
  XLOPER radius{};
  radius.xltype = xltypeNum;
  radius.val.num = kRadius;
  for (auto _ : state) {
    XLOPER* result = g_loaded->circle_area(&radius);
    benchmark::DoNotOptimize(result->val.num);
  }
}
BENCHMARK(BM_DirectCircleArea);

// xlCoerce of a one-cell reference (xltypeRef, as FldsToString builds it) to text,
// kBatch calls timed together, then handed back in one xlFree outside the timing:
// the answer, its text block and its ledger entry. The cell's text is longer than
// a short-string buffer, as a copy of it would have to allocate.
constexpr int kBatch = 64;

// A host (the current one while it lives) with one sheet whose A1 holds a text
// longer than a short-string buffer, and the arguments of xlCoerce(A1, xltypeStr).
struct OneTextCell {
  explicit OneTextCell(size_t log) : host(Options(log)) {
    sheet = book.addSheet("Sheet1");
    book.setValue(sheet, 0, 0, Text(u"Copenhagen 2026"));
    host.useCells(&book, sheet);
    table.count = 1;
    table.reftbl[0] = {0, 0, 0, 0};
    cell.xltype = xltypeRef;
    cell.val.mref.lpmref = &table;
    cell.val.mref.idSheet = sheet;
    mask.xltype = xltypeInt;
    mask.val.w = xltypeStr;
  }
  ~OneTextCell() { host.useCells(nullptr, 0); }
  OneTextCell(const OneTextCell&) = delete;
  OneTextCell& operator=(const OneTextCell&) = delete;
  static HostOptions Options(size_t log) {
    HostOptions options{[](const std::string&) {}};
    options.callbackLog = log;
    return options;
  }
  Host host;
  Workbook book;
  IDSHEET sheet = 0;
  XLMREF12 table{};
  XLOPER12 cell{};
  XLOPER12 mask{};
  XLOPER12* args[2] = {&cell, &mask};
};


template <size_t Log>
void BM_CoerceCellToText(benchmark::State& state) {
  OneTextCell one(Log);
  Host& host = one.host;
  XLOPER12** args = one.args;
  XLOPER12 texts[kBatch];
  XLOPER12* frees[kBatch];
  for (int i = 0; i < kBatch; ++i) frees[i] = &texts[i];
  if (MdCallBack12(xlCoerce | xlIntl, 2, args, &texts[0]) != xlretSuccess ||
      texts[0].xltype != xltypeStr || texts[0].val.str[0] != 15 ||
      std::memcmp(texts[0].val.str + 1, u"Copenhagen 2026", 30) != 0) {
    state.SkipWithError("xlCoerce gave a wrong answer");
    return;
  }
  MdCallBack12(xlFree, 1, frees, nullptr);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) MdCallBack12(xlCoerce | xlIntl, 2, args, &texts[i]);
    const auto stop = std::chrono::steady_clock::now();
    MdCallBack12(xlFree, kBatch, frees, nullptr);
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  if (!host.outstanding().empty() || !host.faults().empty()) {
    state.SkipWithError("the ledger is not clean after the benchmark");
  }
}
BENCHMARK(BM_CoerceCellToText<0>)->UseManualTime();
BENCHMARK(BM_CoerceCellToText<kDefaultCallbackLog>)->UseManualTime();

// The same, each text handed back at once: xlCoerce and its xlFree together.
template <size_t Log>
void BM_CoerceAndFree(benchmark::State& state) {
  OneTextCell one(Log);
  XLOPER12 text{};
  XLOPER12* frees[1] = {&text};
  for (auto _ : state) {
    MdCallBack12(xlCoerce | xlIntl, 2, one.args, &text);
    MdCallBack12(xlFree | xlIntl, 1, frees, nullptr);
  }
}
BENCHMARK(BM_CoerceAndFree<0>);
BENCHMARK(BM_CoerceAndFree<kDefaultCallbackLog>);

}  // namespace

int main(int argc, char** argv) {
  std::string addin = TOLVANE_ADDIN_PATH;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--addin=", 8) == 0) {
      addin = argv[i] + 8;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  Loaded loaded;  // owns the host, and so the loaded add-in, until main returns
  if (!loaded.host.load(addin, &loaded.error)) {
    std::fprintf(stderr, "tolvane_host_bench: %s\n", loaded.error.c_str());
    return 2;
  }
  loaded.host.autoOpen();
  const auto registration = loaded.host.registration("CircleArea");
  if (!registration || registration->entry == nullptr) {
    std::fprintf(stderr, "tolvane_host_bench: the add-in registered no CircleArea\n");
    return 2;
  }
  loaded.circle_area = reinterpret_cast<XLOPER* (*)(XLOPER*)>(registration->entry);
  loaded.sheet = loaded.book.addSheet("Sheet1");
  g_loaded = &loaded;

  bench::CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::PrintHeading();
  bench::PrintRatios(
      reporter, {{"6 CircleArea through the host vs its export called directly",
                  "BM_HostCallCircleArea", "BM_DirectCircleArea", bench::Ratio::kReported, 0},
                 {"8 xlCoerce, one cell to text, log off vs on (per call)",
                  "BM_CoerceCellToText<0>/manual_time",
                  "BM_CoerceCellToText<kDefaultCallbackLog>/manual_time", bench::Ratio::kAtMostNs,
                  150, 1, false, kBatch},
                 {"8 xlCoerce + xlFree, log off vs on", "BM_CoerceAndFree<0>",
                  "BM_CoerceAndFree<kDefaultCallbackLog>", bench::Ratio::kReported, 0}});
  benchmark::Shutdown();
  g_loaded = nullptr;
  loaded.host.autoClose();
  const bool clean = loaded.host.outstanding().empty() && loaded.host.faults().empty();
  if (!clean) std::fprintf(stderr, "%s", loaded.host.report().c_str());
  return clean ? 0 : 1;
}
