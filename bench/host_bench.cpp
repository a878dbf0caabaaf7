// The host's side of one worksheet call: the built add-in, loaded by the host as
// it loads any add-in, called through the host (the name looked up, the
// arguments built as the type letters say, the call, the result read back and
// checked against the ledger) against its export called directly with a record
// made once. Nothing of the add-in is linked in.
//
//   tolvane_host_bench [Google Benchmark options] [--addin=PATH]
// PATH defaults to the add-in of this build.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host.h"
#include "ratio_table.h"
#include "workbook.h"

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
                  "BM_HostCallCircleArea", "BM_DirectCircleArea", bench::Ratio::kReported, 0}});
  benchmark::Shutdown();
  g_loaded = nullptr;
  loaded.host.autoClose();
  const bool clean = loaded.host.outstanding().empty() && loaded.host.faults().empty();
  if (!clean) std::fprintf(stderr, "%s", loaded.host.report().c_str());
  return clean ? 0 : 1;
}
