// The worksheet functions called as the spreadsheet calls them, against the
// plainest code that does the work they cannot avoid.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Myfirstfunctions.h"
#include "excel_standin.h"
#include "functions_bench.h"

namespace {

using bench::kJoinCells;
using bench::kLookupRows;
using bench::kSmallLookupRows;
using bench::kWholeColumnRows;

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// ---- Sumrange ---------------------------------------------------------------------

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

// The same numbers in the same order, added the same way, in a loop of its own.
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

// ---- FldsToString -------------------------------------------------------------------

// The texts of the cells joined: eight characters each, as names or codes are.
std::vector<std::u16string> CellTexts(size_t n) {
  std::vector<std::u16string> texts;
  for (size_t i = 0; i < n; ++i) {
    std::string digits = std::to_string(10000 + i % 10000).substr(1);
    texts.push_back(u"Item" + std::u16string(digits.begin(), digits.end()));
  }
  return texts;
}

// A full reference to rows 0 .. rows - 1 of column 0 of the stand-in's sheet.
struct Range12 {
  XLMREF12 table{};
  XLOPER12 record{};
  explicit Range12(int32_t rows) {
    table.count = 1;
    table.reftbl[0] = XLREF12{0, rows - 1, 0, 0};
    record.xltype = xltypeRef;
    record.val.mref.lpmref = &table;
    record.val.mref.idSheet = standin::kSheet;
  }
};

struct JoinArguments {
  char separator_text[3] = {1, ',', 0};  // counted: ","
  XLOPER separator{};
  XLOPER extra{};
  JoinArguments() {
    separator.xltype = xltypeStr;
    separator.val.str = separator_text;
    extra.xltype = xltypeMissing;
  }
};

void BM_FldsToString(benchmark::State& state) {
  const auto cells = static_cast<int32_t>(kJoinCells);
  const std::vector<std::u16string> texts = CellTexts(kJoinCells);
  standin::PrepareTexts(texts);
  Range12 range(cells);
  JoinArguments args;
  // The join must be what it should be, or the figure means nothing.
  std::u16string expected;
  for (const std::u16string& t : texts) expected += (expected.empty() ? u"" : u",") + t;
  const XLOPER12* result = XL_FLDSTOSTRING_UNICODE(&range.record, &args.separator, &args.extra);
  if (result->xltype != xltypeStr ||
      std::u16string(result->val.str + 1, result->val.str[0]) != expected) {
    state.SkipWithError("FldsToString did not join the prepared texts");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(XL_FLDSTOSTRING_UNICODE(&range.record, &args.separator, &args.extra));
  }
}
BENCHMARK(BM_FldsToString)->Unit(benchmark::kMicrosecond);

// What each cell costs at the least: a heap block for its one-cell reference,
// filled and released, and one zero-terminated heap copy of its text, made and
// released.
void BM_CellWorkOnly(benchmark::State& state) {
  std::vector<std::u16string> counted;
  for (const std::u16string& t : CellTexts(kJoinCells)) {
    counted.push_back(std::u16string(1, static_cast<char16_t>(t.size())) + t);
  }
  for (auto _ : state) {
    for (size_t row = 0; row < counted.size(); ++row) {
      auto* table = static_cast<XLMREF12*>(std::malloc(sizeof(XLMREF12)));  // freed below
      if (table == nullptr) continue;
      table->count = 1;
      table->reftbl[0] = XLREF12{static_cast<int32_t>(row), static_cast<int32_t>(row), 0, 0};
      benchmark::DoNotOptimize(table);
      const XCHAR* text = counted[row].data();
      const size_t n = text[0];
      auto* copy = static_cast<XCHAR*>(std::malloc((n + 1) * sizeof(XCHAR)));  // freed below
      if (copy != nullptr) {
        std::memcpy(copy, text + 1, n * sizeof(XCHAR));
        copy[n] = 0;
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
      }
      std::free(copy);
      std::free(table);
    }
  }
}
BENCHMARK(BM_CellWorkOnly)->Unit(benchmark::kMicrosecond);

// ---- FASTLOOKUP ---------------------------------------------------------------------

// A table of `rows` rows: keys 1000, 1001, ... in column 1, ten times the row in
// column 2, half the row in column 3.
void PrepareLookupTable(int32_t rows) {
  std::vector<double> cells;
  for (int32_t r = 0; r < rows; ++r) {
    cells.push_back(1000.0 + r);
    cells.push_back(10.0 * r);
    cells.push_back(0.5 * r);
  }
  standin::PrepareTable(rows, 3, std::move(cells));
}

// Keys that visit every row of the table once, in a scattered order.
std::vector<double> LookupKeys(int32_t rows) {
  std::vector<double> keys;
  for (int32_t i = 0; i < rows; ++i) keys.push_back(1000.0 + (i * 7919) % rows);
  return keys;
}

XLOPER Number(double x) {
  XLOPER n{};
  n.xltype = xltypeNum;
  n.val.num = x;
  return n;
}

void BM_FastLookup(benchmark::State& state) {
  const auto rows = static_cast<int32_t>(state.range(0));
  PrepareLookupTable(rows);
  const std::vector<double> keys = LookupKeys(rows);
  XLMREF table_ref{};
  XLOPER table = standin::Reference4(table_ref, 0, rows - 1, 0, 2);
  XLOPER search = Number(1);
  XLOPER ret = Number(2);
  XLOPER lookup = Number(keys[0]);
  XLOPER* found = XL_FASTLOOKUP(&lookup, &table, &search, &ret);
  if (found->xltype != xltypeNum || found->val.num != 10.0 * (keys[0] - 1000)) {
    state.SkipWithError("FASTLOOKUP did not find the key");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    lookup.val.num = keys[i];
    if (++i == keys.size()) i = 0;
    benchmark::DoNotOptimize(XL_FASTLOOKUP(&lookup, &table, &search, &ret));
  }
}
BENCHMARK(BM_FastLookup)->Arg(kLookupRows)->Arg(kSmallLookupRows);

// The MATCH and the INDEX that FASTLOOKUP has the spreadsheet make, made
// directly: the search column's reference made once, no bridge, no release.
void BM_MatchIndexOnly(benchmark::State& state) {
  const auto rows = static_cast<int32_t>(state.range(0));
  PrepareLookupTable(rows);
  const std::vector<double> keys = LookupKeys(rows);
  XLMREF table_ref{};
  XLOPER table = standin::Reference4(table_ref, 0, rows - 1, 0, 2);
  XLMREF column_ref{};
  XLOPER column = standin::Reference4(column_ref, 0, rows - 1, 0, 0);
  XLOPER exact{};
  exact.xltype = xltypeInt;
  exact.val.w = 0;
  XLOPER ret = Number(2);
  XLOPER lookup = Number(keys[0]);
  size_t i = 0;
  for (auto _ : state) {
    lookup.val.num = keys[i];
    if (++i == keys.size()) i = 0;
    XLOPER position{};
    XLOPER* match_args[] = {&lookup, &column, &exact};
    standin::Answer4(xlfMatch | xlIntl, 3, match_args, &position);
    XLOPER found{};
    XLOPER* index_args[] = {&table, &position, &ret};
    standin::Answer4(xlfIndex | xlIntl, 3, index_args, &found);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_MatchIndexOnly)->Arg(kLookupRows)->Arg(kSmallLookupRows);

// What FASTLOOKUP must do besides: the search column's reference in a heap block
// of its own, made and released on every call, and MATCH's record handed back
// with xlFree; made directly, as above.
void BM_MatchIndexRequired(benchmark::State& state) {
  const auto rows = static_cast<int32_t>(state.range(0));
  PrepareLookupTable(rows);
  const std::vector<double> keys = LookupKeys(rows);
  XLMREF table_ref{};
  XLOPER table = standin::Reference4(table_ref, 0, rows - 1, 0, 2);
  XLOPER exact{};
  exact.xltype = xltypeInt;
  exact.val.w = 0;
  XLOPER ret = Number(2);
  XLOPER lookup = Number(keys[0]);
  size_t i = 0;
  for (auto _ : state) {
    lookup.val.num = keys[i];
    if (++i == keys.size()) i = 0;
    auto* column_ref = static_cast<XLMREF*>(std::malloc(sizeof(XLMREF)));  // freed after MATCH
    if (column_ref == nullptr) continue;
    XLOPER column = standin::Reference4(*column_ref, 0, rows - 1, 0, 0);
    XLOPER position{};
    XLOPER* match_args[] = {&lookup, &column, &exact};
    standin::Answer4(xlfMatch | xlIntl, 3, match_args, &position);
    std::free(column_ref);
    XLOPER found{};
    XLOPER* index_args[] = {&table, &position, &ret};
    standin::Answer4(xlfIndex | xlIntl, 3, index_args, &found);
    XLOPER* free_args[] = {&position};
    standin::Answer4(xlFree | xlIntl, 1, free_args, nullptr);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_MatchIndexRequired)->Arg(kLookupRows);

}  // namespace

namespace bench {

int RunWholeColumn() {
  const std::vector<std::u16string> texts = CellTexts(kJoinCells);
  standin::PrepareTexts(texts);
  Range12 range(kWholeColumnRows);
  JoinArguments args;
  const long before = PeakKiB();
  const auto start = std::chrono::steady_clock::now();
  const XLOPER12* result = XL_FLDSTOSTRING_UNICODE(&range.record, &args.separator, &args.extra);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long after = PeakKiB();
  const bool joined = result->xltype == xltypeStr && static_cast<size_t>(result->val.str[0]) ==
                                                         kJoinCells * (texts[0].size() + 1) - 1;
  std::printf(
      "whole column: %d cells joined in %.3f s (%.1f ns per cell); peak KiB before %ld, "
      "after %ld, growth %ld; %s\n",
      kWholeColumnRows, seconds, seconds * 1e9 / kWholeColumnRows, before, after, after - before,
      joined ? "joined as expected" : "WRONG RESULT");
  return joined ? 0 : 1;
}

}  // namespace bench
