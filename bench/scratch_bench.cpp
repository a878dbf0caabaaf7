// Scratch memory and temporary records against the heap and the stack.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "memorymanager.h"
#include "new_framewrkc.h"

namespace {

constexpr int kResetEvery = 300;  // 300 x 32 bytes fit in one pool

void BM_ScratchMemory32(benchmark::State& state) {
  FREEALLTEMPMEMORY();
  int taken = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GETTEMPMEMORY(32));
    if (++taken == kResetEvery) {
      FREEALLTEMPMEMORY();
      taken = 0;
    }
  }
  FREEALLTEMPMEMORY();
}
BENCHMARK(BM_ScratchMemory32);
BENCHMARK(BM_ScratchMemory32)->Threads(8)->UseRealTime();

// The machine's own scaling, for comparison: the same kind of loop (a piece
// taken by bumping an offset kept in memory) on memory of the thread's own,
// nothing shared and no manager at all.
void BM_OwnMemoryOnly(benchmark::State& state) {
  struct Own {
    unsigned char block[MEMORYPOOL::kBlockBytes];
    size_t offset = 0;
  };
  auto own = std::make_unique<Own>();  // this thread's; released when the run ends
  int taken = 0;
  for (auto _ : state) {
    unsigned char* piece = own->block + own->offset;
    own->offset += 32;
    benchmark::DoNotOptimize(piece);
    if (++taken == kResetEvery) {
      own->offset = 0;
      taken = 0;
    }
  }
}
BENCHMARK(BM_OwnMemoryOnly);
BENCHMARK(BM_OwnMemoryOnly)->Threads(8)->UseRealTime();

void BM_MallocFree32(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(32);  // the baseline's block, freed at once
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree32);

template <class Make>
void RunTemp(benchmark::State& state, Make make) {
  FREEALLTEMPMEMORY();
  int taken = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(make());
    if (++taken == kResetEvery / 2) {  // short texts take two records' room
      FREEALLTEMPMEMORY();
      taken = 0;
    }
  }
  FREEALLTEMPMEMORY();
}

void BM_TempNum12(benchmark::State& state) {
  RunTemp(state, [] { return TEMPNUM12(2.5); });
}
void BM_TempInt12(benchmark::State& state) {
  RunTemp(state, [] { return TEMPINT12(2); });
}
void BM_TempStr12(benchmark::State& state) {
  RunTemp(state, [] { return TEMPSTR12(u"Hello"); });
}
BENCHMARK(BM_TempNum12);
BENCHMARK(BM_TempInt12);
BENCHMARK(BM_TempStr12);

// The same records filled on the stack; the text copied behind the record as
// the temporary one has it, so the work compared is the same.
void BM_StackNum12(benchmark::State& state) {
  for (auto _ : state) {
    XLOPER12 x;
    x.xltype = xltypeNum;
    x.val.num = 2.5;
    benchmark::DoNotOptimize(&x);
    benchmark::ClobberMemory();
  }
}
void BM_StackInt12(benchmark::State& state) {
  for (auto _ : state) {
    XLOPER12 x;
    x.xltype = xltypeInt;
    x.val.w = 2;
    benchmark::DoNotOptimize(&x);
    benchmark::ClobberMemory();
  }
}
void BM_StackStr12(benchmark::State& state) {
  const XCHAR* text = u"Hello";
  benchmark::DoNotOptimize(text);
  for (auto _ : state) {
    struct {
      XLOPER12 record;
      XCHAR counted[16];
    } x;
    size_t n = 0;
    while (text[n] != 0) ++n;
    x.counted[0] = static_cast<XCHAR>(n);
    std::memcpy(x.counted + 1, text, n * sizeof(XCHAR));
    x.record.xltype = xltypeStr;
    x.record.val.str = x.counted;
    benchmark::DoNotOptimize(&x);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StackNum12);
BENCHMARK(BM_StackInt12);
BENCHMARK(BM_StackStr12);

// The least any record taken from per-thread memory can cost: one offset kept
// in memory, bumped with no test at all, and the same two stores. What it costs
// beyond the stack record is the offset's trip through memory on every request.
struct Bump {
  alignas(8) unsigned char block[MEMORYPOOL::kBlockBytes];
  size_t offset = 0;
};
Bump g_bump;

void BM_BumpNum12(benchmark::State& state) {
  int taken = 0;
  for (auto _ : state) {
    auto* x = reinterpret_cast<XLOPER12*>(g_bump.block + g_bump.offset);
    g_bump.offset += sizeof(XLOPER12);
    x->xltype = xltypeNum;
    x->val.num = 2.5;
    benchmark::DoNotOptimize(x);
    benchmark::ClobberMemory();
    if (++taken == kResetEvery / 2) {
      g_bump.offset = 0;
      taken = 0;
    }
  }
}
BENCHMARK(BM_BumpNum12);

}  // namespace
