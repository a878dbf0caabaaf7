// The sample add-in's thread-safe functions computed by the evaluator on several
// threads: they call back while others compute, each thread's callbacks see its own
// cell's sheet, the ledger and the call log stay exact, and the results are those
// of one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "evaluator.h"
#include "side_by_side.h"
#include "host.h"
#include "host_test_util.h"
#include "output.h"
#include "workbook.h"

namespace hosttest {
namespace {

using xllhost::Evaluator;
using xllhost::EvaluatorOptions;
using xllhost::Host;
using xllhost::Workbook;

// Every cell's value and every message, for comparing runs.
std::string Everything(const Workbook& wb) {
  std::string out;
  for (IDSHEET sheet : wb.sheets()) {
    wb.forEachCell(sheet, Area{0, xllhost::kMaxRows - 1, 0, xllhost::kMaxColumns - 1},
                   [&](int32_t r, int32_t c, const Value& v) {
                     out += wb.describe({sheet, r, c}) + "=" + xllhost::formatValue(v) + "\n";
                   });
  }
  for (const auto& m : wb.messages()) out += wb.describe(m.cell) + ": " + m.text + "\n";
  return out;
}

class ThreadSafeCells : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.load(ProgramDirectory() / "SampleAddin.XLL", &error)) << error;
    ASSERT_EQ(host_.autoOpen(), 1);
    ASSERT_TRUE(host_.threadSafe("SumTS"));
    ASSERT_FALSE(host_.threadSafe("AddBJ"));
  }
  void TearDown() override {
    host_.autoClose();
    host_.unload();
    EXPECT_EQ(host_.faults().size(), faultsExpected_) << host_.report();
  }
  size_t faultsExpected_ = 0;
  void set(IDSHEET sheet, int32_t row, int32_t column, const std::string& input) {
    book_.setInput(sheet, row, column, std::string_view(input));
  }
  std::string run(unsigned threads) {
    host_.clearCallbacks();
    Evaluator(book_, host_, EvaluatorOptions{threads}).evaluateAll();
    EXPECT_TRUE(host_.outstanding().empty()) << host_.report();
    return Everything(book_);
  }
  // The log's callbacks as (function, return code), sorted: the same calls, whatever
  // the order the threads made them in.
  std::vector<std::pair<int, int>> loggedCalls() const {
    std::vector<std::pair<int, int>> out;
    for (const auto& c : host_.callbacks()) out.emplace_back(c.xlfn, c.rc);
    std::sort(out.begin(), out.end());
    return out;
  }

  Host host_{xllhost::HostOptions{[](const std::string&) {}, xllhost::kDefaultCallbackLog}};
  Workbook book_;
};

TEST_F(ThreadSafeCells, GiveTheResultsOfOneThreadWithTheLedgerAndLogExact) {
  const IDSHEET data = book_.addSheet("Data");
  const IDSHEET calc = book_.addSheet("Calc");
  const IDSHEET other = book_.addSheet("Other");
  const int rows = 300;
  for (int r = 0; r < rows; ++r) {
    const std::string n = std::to_string(r + 1);
    const std::string prev = std::to_string(r);
    set(data, r, 0, n);
    set(calc, r, 0, "=SumTS(Data!A" + n + ":A" + std::to_string(r + 5) + ",3000)");
    // B waits for the row above, C (not thread-safe) for B, D for C: the threads wait
    // for the calling thread and the other way round.
    set(calc, r, 1, r == 0 ? "=SumTS(A1,10)" : "=SumTS(A" + prev + ":B" + prev + ",10)");
    set(calc, r, 2, "=AddBJ(B" + n + ",1)");
    set(calc, r, 3, "=SumTS(C" + n + ",10)");
  }
  set(calc, 0, 5, "=SumTS(D:D,0)");
  // The same formula on two sheets: each worker's callbacks must read its own sheet
  // (the block arrives as a reference on the calling sheet, xltypeSRef).
  for (const IDSHEET sheet : {calc, other}) set(sheet, 0, 6, "=SumTS(H1:H3,0)");
  for (int r = 0; r < 3; ++r) {
    set(calc, r, 7, std::to_string(r + 1));
    set(other, r, 7, std::to_string(1000 * (r + 1)));
  }

  const std::string one = run(1);
  const auto oneCalls = loggedCalls();
  EXPECT_EQ(book_.cell(calc, 0, 6), Value(6.0));
  EXPECT_EQ(book_.cell(other, 0, 6), Value(6000.0));
  EXPECT_EQ(book_.cell(calc, 0, 0), Value(15.0));  // 1 + ... + 5
  EXPECT_TRUE(book_.messages().empty()) << one;
  ASSERT_EQ(oneCalls.size(), 3u * (3 * rows + 3));  // xlCoerce, xlFree, xlAbort per call
  for (unsigned threads : {2u, 8u}) {
    const uint64_t start = host_.callbackCount();
    EXPECT_EQ(run(threads), one) << threads << " threads";
    EXPECT_EQ(host_.callbackCount() - start, oneCalls.size()) << threads << " threads";
    EXPECT_EQ(loggedCalls(), oneCalls) << threads << " threads";
  }
}

// As xllhost runs, without the call log: the workers' xlCoerce, xlFree and xlAbort
// are answered without the host's lock, yet the ledger and the count stay exact; and
// with a rule injected every callback goes through the rules, a rule that fires
// once firing for one cell only.
TEST(ThreadSafeCellsWithoutLog, GiveTheResultsOfOneThreadWithTheLedgerExact) {
  Host host{xllhost::HostOptions{[](const std::string&) {}, 0}};
  std::string error;
  ASSERT_TRUE(host.load(ProgramDirectory() / "SampleAddin.XLL", &error)) << error;
  ASSERT_EQ(host.autoOpen(), 1);
  Workbook book;
  const IDSHEET data = book.addSheet("Data");
  const IDSHEET calc = book.addSheet("Calc");
  const int rows = 400;
  for (int r = 0; r < rows; ++r) {
    const std::string n = std::to_string(r + 1);
    book.setInput(data, r, 0, std::string_view(n));
    // A block (the general road) and one cell (answered from the cell).
    const std::string block = "=SumTS(Data!A" + n + ":A" + std::to_string(r + 4) + ",3000)";
    const std::string one = "=SumTS(Data!A" + n + ",10)";
    book.setInput(calc, r, 0, std::string_view(block));
    book.setInput(calc, r, 1, std::string_view(one));
  }
  auto run = [&](unsigned threads) {
    const uint64_t start = host.callbackCount();
    Evaluator(book, host, EvaluatorOptions{threads}).evaluateAll();
    EXPECT_TRUE(host.outstanding().empty()) << threads << " threads: " << host.report();
    return std::make_pair(Everything(book), host.callbackCount() - start);
  };
  auto errors = [&] {
    size_t n = 0;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < 2; ++c) n += book.cell(calc, r, c) == Value(ErrorValue{xlerrValue});
    }
    return n;
  };
  const auto one = run(1);
  EXPECT_EQ(one.second, 3u * 2 * rows);  // xlCoerce, xlFree, xlAbort per cell
  EXPECT_EQ(book.cell(calc, 0, 0), Value(10.0));
  EXPECT_EQ(run(8), one);
  EXPECT_TRUE(host.faults().empty()) << host.report();

  struct Case {
    bool once;
    size_t failed;  // cells that show #VALUE!
  };
  for (const Case& c : {Case{false, 2u * rows}, Case{true, 1u}}) {
    host.inject({xllhost::Injection::Trigger::Function, xlCoerce, xlretFailed, xlerrNA, c.once});
    const auto injected = run(8);
    EXPECT_EQ(errors(), c.failed) << "once " << c.once;
    // After a failed xlCoerce SumTS gives up: neither xlFree nor xlAbort.
    EXPECT_EQ(injected.second, one.second - 2 * c.failed) << "once " << c.once;
    host.clearInjections();
  }
  host.autoClose();
  host.unload();
}

// Without the call log, xlCoerce of one text cell is answered from the cell on the
// calling thread without the host's lock, and each answer is a block the ledger takes:
// many threads at once coercing single text cells keep the ledger exact (under
// ThreadSanitizer an update of the ledger outside its own lock shows as a race).
TEST(ThreadSafeCellsWithoutLog, SingleTextCellsCoercedOnManyThreadsKeepTheLedgerExact) {
  Host host{xllhost::HostOptions{[](const std::string&) {}, 0}};
  std::string error;
  ASSERT_TRUE(host.load(ProgramDirectory() / "SampleAddin.XLL", &error)) << error;
  ASSERT_EQ(host.autoOpen(), 1);
  Workbook book;
  const IDSHEET calc = book.addSheet("Calc");
  const char* texts[] = {"'alpha", "'a text longer than a short string keeps inline", "'3",
                         "'\xce\xa3\xcf\x83"};
  for (int r = 0; r < 4; ++r) book.setInput(calc, r, 0, std::string_view(texts[r]));
  const int rows = 300;
  for (int r = 0; r < rows; ++r) {
    const std::string peek = "=PeekTS(" + std::to_string(r % 4 + 1) + ",1)";
    book.setInput(calc, r, 1, std::string_view(peek));
    book.setInput(calc, r, 2, std::string_view(peek));
  }
  std::string one;
  for (unsigned threads : {1u, 8u, 8u}) {
    Evaluator(book, host, EvaluatorOptions{threads}).evaluateAll();
    const std::string all = Everything(book);
    if (one.empty()) one = all;
    EXPECT_EQ(all, one) << threads << " threads";
    EXPECT_TRUE(host.outstanding().empty()) << threads << " threads: " << host.report();
  }
  EXPECT_EQ(book.cell(calc, 1, 1), Value(T(u"a text longer than a short string keeps inline")));
  EXPECT_TRUE(book.messages().empty()) << one;
  EXPECT_TRUE(host.faults().empty()) << host.report();
  // Every cell's text was one block, handed out and back: three runs of 600, and the
  // add-in's path at xlAutoOpen.
  EXPECT_NE(host.report().find("1801 block(s) handed out, 1801 handed back"), std::string::npos)
      << host.report();
  host.autoClose();
  host.unload();
}

// Cells put aside (they read a cell no argument covers) are computed by the calling
// thread alone, with the demand on the fly, while the workers wait: their results
// make cells ready for the workers, which stay queued until the round ends. Here each
// A peeks at B (not thread-safe, the calling thread's) and is put aside when B is not
// done; C waits for A; D peeks at C, E waits for D. A worker that took a queued cell
// while the calling thread computes its put-aside cells would compute a cell twice
// (the count of cells done beyond the total) or race the calling thread's states
// (ThreadSanitizer).
TEST(ThreadSafeCellsWithoutLog, CellsPutAsideAreComputedWhileTheWorkersWait) {
  Host host{xllhost::HostOptions{[](const std::string&) {}, 0}};
  std::string error;
  ASSERT_TRUE(host.load(ProgramDirectory() / "SampleAddin.XLL", &error)) << error;
  ASSERT_EQ(host.autoOpen(), 1);
  Workbook book;
  const IDSHEET calc = book.addSheet("Calc");
  const int rows = 200;
  for (int r = 0; r < rows; ++r) {
    const std::string n = std::to_string(r + 1);
    const auto set = [&](int column, const std::string& input) {
      book.setInput(calc, r, column, std::string_view(input));
    };
    set(0, "=PeekTS(" + n + ",2)");
    set(1, "=AddBJ(" + n + ",1)");
    set(2, "=SumTS(A" + n + ",20000)");
    set(3, "=PeekTS(" + n + ",3)");
    set(4, "=SumTS(D" + n + ":D" + std::to_string(r + 3) + ",20000)");
  }
  std::string one;
  for (unsigned threads : {1u, 8u, 8u, 3u}) {
    Evaluator evaluator(book, host, EvaluatorOptions{threads});
    evaluator.evaluateAll();
    const std::string all = Everything(book);
    if (one.empty()) one = all;
    EXPECT_EQ(all, one) << threads << " threads";
    EXPECT_EQ(evaluator.progress().done, evaluator.progress().total) << threads << " threads";
    EXPECT_EQ(evaluator.progress().total, 5u * rows);
    EXPECT_TRUE(host.outstanding().empty()) << threads << " threads: " << host.report();
  }
  EXPECT_EQ(book.cell(calc, 0, 2), Value(2.0));
  EXPECT_EQ(book.cell(calc, 0, 4), Value(2.0 + 3 + 4));  // D1:D3
  EXPECT_TRUE(book.messages().empty()) << one;
  EXPECT_TRUE(host.faults().empty()) << host.report();
  host.autoClose();
  host.unload();
}

TEST_F(ThreadSafeCells, ACellNoArgumentCoversIsComputedBeforeItIsRead) {
  const IDSHEET calc = book_.addSheet("Calc");
  set(calc, 0, 0, "=PeekTS(5,2)");  // B5, computed after A1 in reading order
  set(calc, 1, 0, "=PeekTS(2,1)");  // itself
  set(calc, 2, 0, "=PeekTS(9,9)");  // an empty cell
  set(calc, 4, 1, "=SumTS(C1:C3,0)");
  for (int r = 0; r < 3; ++r) set(calc, r, 2, std::to_string(r + 10));
  for (unsigned threads : {1u, 8u}) {
    run(threads);
    EXPECT_EQ(book_.cell(calc, 0, 0), Value(33.0)) << threads;
    EXPECT_EQ(book_.cell(calc, 1, 0), Value(ErrorValue{xllhost::kCycleError})) << threads;
    EXPECT_EQ(book_.cell(calc, 2, 0), Value(0.0)) << threads;
    ASSERT_EQ(book_.messages().size(), 1u) << threads;
    EXPECT_EQ(book_.messages()[0].text, "circular reference: Calc!A2 -> Calc!A2");
  }
  // One thread meets B5 before it is computed: xlCoerce answers xlretUncalced first.
  run(1);
  const auto calls = host_.callbacks();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                          [](const auto& c) { return c.rc == xlretUncalced; }));
}

TEST_F(ThreadSafeCells, TheBreakIsAnsweredUntilItIsCleared) {
  const auto abort = [&](int clear) { return host_.call("AbortTS", {N(clear)}); };
  EXPECT_EQ(abort(0), Value(false));
  host_.setAbort(true);
  EXPECT_EQ(abort(0), Value(true));
  EXPECT_EQ(abort(0), Value(true));  // it stays
  EXPECT_EQ(host_.call("SumTS", {N(1), N(0)}), Value(ErrorValue{xlerrNA}));  // it polls
  // A thread-safe function may not clear the break: refused with 128, the break stays.
  EXPECT_EQ(abort(1), Value(ErrorValue{xlerrValue}));
  EXPECT_TRUE(host_.abortPending());
  EXPECT_EQ(host_.faultCount(xllhost::FaultKind::Refused), 1u);
  faultsExpected_ = 1;
  host_.setAbort(false);
  EXPECT_EQ(abort(0), Value(false));
  EXPECT_EQ(host_.call("SumTS", {N(1), N(0)}), Value(1.0));
}

// The add-in template's SumNumbers ($), built on the framework: every worker thread
// takes its temporary records from its own scratch memory and coerces numeric texts
// through the host while the others do the same.
TEST(TemplateOnThreads, SumNumbersGivesTheResultsOfOneThread) {
  Host host(xllhost::HostOptions{[](const std::string&) {}, 0});
  std::string error;
  ASSERT_TRUE(host.load(ProgramDirectory() / "MyAddin.xll", &error)) << error;
  host.autoOpen();
  ASSERT_TRUE(host.threadSafe("SumNumbers"));
  Workbook book;
  const IDSHEET data = book.addSheet("Data");
  const IDSHEET calc = book.addSheet("Calc");
  const int rows = 400;
  for (int r = 0; r < rows; ++r) {
    const std::string n = std::to_string(r + 1);
    book.setInput(data, r, 0, std::string_view(n));
    std::string text = "'";  // a text; built by appending: gcc 12 -O3 misreads "'" + string
    text.append(std::to_string(2 * r)).append(".5");
    book.setInput(data, r, 1, std::string_view(text));
    book.setInput(calc, r, 0, std::string_view("=SumNumbers(Data!A" + n + ":B" +
                                                std::to_string(r + 20) + ")"));
    // B waits for the row above: chains the workers hand each other.
    book.setInput(calc, r, 1,
                  std::string_view(r == 0 ? "=SumNumbers(A1)"
                                          : "=SumNumbers(A" + std::to_string(r) + ":B" +
                                                std::to_string(r) + ")"));
  }
  std::string one;
  for (unsigned threads : {1u, 8u}) {
    Evaluator(book, host, EvaluatorOptions{threads}).evaluateAll();
    const std::string all = Everything(book);
    if (threads == 1) {
      one = all;
      EXPECT_EQ(book.cell(calc, 0, 0), Value(600.0));  // 1..20 and the texts 0.5, 2.5 .. 38.5
      EXPECT_TRUE(book.messages().empty()) << all;
    } else {
      EXPECT_EQ(all, one) << threads << " threads";
    }
    EXPECT_TRUE(host.outstanding().empty()) << host.report();
  }
  host.autoClose();
  host.unload();
  EXPECT_TRUE(host.faults().empty()) << host.report();
}

// The helpers' threads are shared by every caller: pieces from many threads at once, and
// pieces that split their own work again (as loading a sheet does), each run exactly
// once, however many helpers are free; an exception comes back after all have run.
TEST(SideBySide, EveryPieceRunsOnceForCallersAtOnceAndPiecesWithin) {
  constexpr std::size_t kCallers = 8, kRounds = 40, kPieces = 24, kInner = 5;
  std::vector<std::atomic<int>> runs(kCallers * kPieces * kInner);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (std::size_t round = 0; round < kRounds; ++round) {
        xllhost::runSideBySide(kPieces, [&](std::size_t k) {
          xllhost::runSideBySide(kInner, [&](std::size_t i) {
            runs[(c * kPieces + k) * kInner + i].fetch_add(1, std::memory_order_relaxed);
          });
        });
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (std::size_t k = 0; k < runs.size(); ++k) ASSERT_EQ(runs[k].load(), int{kRounds}) << k;

  std::atomic<int> ran{0};
  EXPECT_THROW(xllhost::runSideBySide(16,
                                      [&](std::size_t k) {
                                        ran.fetch_add(1);
                                        if (k == 3) throw std::runtime_error("piece 3");
                                      }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 16);
}

}  // namespace
}  // namespace hosttest
