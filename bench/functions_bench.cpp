// The worksheet functions called as Excel calls them, against the plainest
// code that does the same work.
#include <benchmark/benchmark.h>

#include <vector>

#include "Myfirstfunctions.h"

namespace {

constexpr size_t kCells = 1'000'000;

std::vector<XLOPER>& Numbers() {
  static std::vector<XLOPER> cells = [] {
    std::vector<XLOPER> v(kCells);
    for (size_t i = 0; i < v.size(); ++i) {
      v[i].xltype = xltypeNum;
      v[i].val.num = static_cast<double>(i % 1000) * 0.5;
    }
    return v;
  }();
  return cells;
}

void BM_SumrangeMillion(benchmark::State& state) {
  XLOPER array{};
  array.xltype = xltypeMulti;
  array.val.array = {Numbers().data(), 1000, 1000};
  for (auto _ : state) benchmark::DoNotOptimize(XL_SUMRANGE(&array)->val.num);
}
BENCHMARK(BM_SumrangeMillion)->Unit(benchmark::kMicrosecond);

void BM_PlainLoopMillion(benchmark::State& state) {
  const std::vector<XLOPER>& cells = Numbers();
  for (auto _ : state) {
    double sum = 0;
    for (const XLOPER& x : cells) {
      if (x.xltype == xltypeNum) sum += x.val.num;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_PlainLoopMillion)->Unit(benchmark::kMicrosecond);

}  // namespace
