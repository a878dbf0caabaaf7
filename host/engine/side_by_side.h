#pragma once
// Work split into pieces done side by side: piece 0 on the calling thread, the others on
// helper threads kept for the whole run, or on the calling thread where none is free.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace xllhost {

namespace detail {
// Runs call(context, k) once for each k in [0, count): piece 0 on the calling thread,
// the others on helper threads kept for the purpose where one comes free in time, and
// on the calling thread otherwise. Returns once every piece has; `call` must not throw.
void runPieces(std::size_t count, void (*call)(void*, std::size_t), void* context);
}  // namespace detail

// Calls read(k) once for each k in [0, count) and returns when every call has: piece 0
// on the calling thread, the others side by side on the helpers' threads (made once
// and kept: a thread's start and end took 65 microseconds of the calling thread, and a
// large sheet's reading and calculation split work some fifteen times). A piece must
// not wait for another: any of them may run after the others on the calling thread.
// An exception a call throws (no memory, say) is thrown again on the calling thread,
// the first one only, once every call has returned.
template <typename Read>
void runSideBySide(std::size_t count, Read&& read) {
  std::exception_ptr failure;
  std::mutex failureLock;
  auto guarded = [&read, &failure, &failureLock](std::size_t k) {
    try {
      read(k);
    } catch (...) {
      std::lock_guard<std::mutex> guard(failureLock);
      if (!failure) failure = std::current_exception();
    }
  };
  detail::runPieces(
      count, [](void* g, std::size_t k) { (*static_cast<decltype(guarded)*>(g))(k); }, &guarded);
  if (failure) std::rethrow_exception(failure);
}

// Calls read(k) once for each k in [0, count) on up to `threads` threads (the calling
// thread one of them), each taking the next k left: with more pieces than threads, a
// thread slowed by a neighbour on its processor leaves its last pieces to the others.
// An exception is thrown again as runSideBySide throws it.
template <typename Read>
void runPiecesSideBySide(std::size_t count, unsigned threads, Read&& read) {
  std::atomic<std::size_t> next{0};
  runSideBySide(std::min<std::size_t>(count, std::max(threads, 1u)), [&](std::size_t) {
    for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) read(k);
  });
}

// Writes a byte on every page of [memory, memory + bytes) with up to `threads` threads.
// The kernel maps a new block's pages as they are first written, a few hundred
// megabytes a second on one thread: a million-formula sheet's lists took 0.2 s so,
// all other threads waiting, and 0.02 s on fifteen.
inline void touchPagesSideBySide(void* memory, std::size_t bytes, unsigned threads) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kMinBytesPerThread = std::size_t{4} << 20;
  const std::size_t pieces = std::min<std::size_t>(threads, bytes / kMinBytesPerThread);
  if (pieces < 2) return;
  auto* first = static_cast<unsigned char*>(memory);
  try {
    runSideBySide(pieces, [&](std::size_t k) {
      const std::size_t begin = bytes / pieces * k, end = bytes / pieces * (k + 1);
      for (std::size_t at = begin; at < end; at += kPage) first[at] = 0;
    });
  } catch (...) {  // no thread: the pages are mapped where they are first used instead
  }
}

// A block of memory whose pages nothing reads again.
struct Pages {
  void* memory;
  std::size_t bytes;
};

// Gives the pages of `blocks` back to the system with up to `threads` threads, their
// contents lost: for the memory a run that ends at once leaves (the system frees the
// pages of an ending process on one thread, 0.17 s for the 1.5 GB of a million-formula
// sheet). Where the system offers no way to, nothing.
void givePagesBackSideBySide(const std::vector<Pages>& blocks, unsigned threads);

// An allocator whose large blocks have their pages mapped by `threads` threads before
// anything is built in them (touchPagesSideBySide): for the lists with an entry per
// formula, filled on one thread. Any instance frees any block.
template <typename T>
class SideBySideAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;
  SideBySideAllocator() noexcept = default;
  explicit SideBySideAllocator(unsigned threads) noexcept : threads_(threads) {}
  template <typename U>
  SideBySideAllocator(const SideBySideAllocator<U>& o) noexcept  // NOLINT: rebinding
      : threads_(o.threads()) {}
  T* allocate(std::size_t n) {
    T* block = std::allocator<T>().allocate(n);
    touchPagesSideBySide(block, n * sizeof(T), threads_);
    return block;
  }
  void deallocate(T* block, std::size_t n) noexcept { std::allocator<T>().deallocate(block, n); }
  unsigned threads() const noexcept { return threads_; }
  template <typename U>
  bool operator==(const SideBySideAllocator<U>&) const noexcept {
    return true;
  }

 private:
  unsigned threads_ = 1;
};

template <typename T>
using SideBySideVector = std::vector<T, SideBySideAllocator<T>>;

// Room for `n` entries in `v`, the pages of any new storage mapped by `threads` threads.
template <typename T>
void reserveSideBySide(SideBySideVector<T>& v, std::size_t n, unsigned threads) {
  if (v.capacity() >= n) return;
  SideBySideVector<T> grown{SideBySideAllocator<T>(threads)};
  grown.reserve(n);
  for (T& entry : v) grown.push_back(std::move(entry));
  v = std::move(grown);
}

// `v` made `n` copies of `value`, the pages of any new storage mapped by `threads` threads.
template <typename T>
void assignSideBySide(SideBySideVector<T>& v, std::size_t n, const T& value, unsigned threads) {
  reserveSideBySide(v, n, threads);
  v.assign(n, value);
}

}  // namespace xllhost
