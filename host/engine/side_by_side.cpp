// side_by_side.cpp: pages given back on several threads.
#include "side_by_side.h"

#include <condition_variable>
#include <deque>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace xllhost {

namespace {

// A runPieces call's pieces, on its caller's stack. Helpers take pieces from `next`
// until none is left; the caller returns once no helper is inside.
struct Job {
  std::size_t count = 0;
  void (*call)(void*, std::size_t) = nullptr;
  void* context = nullptr;
  std::atomic<std::size_t> next{1};  // piece 0 is the caller's
  std::size_t inside = 0;            // helpers taking its pieces (under the helpers' lock)
  std::condition_variable left;      // `inside` fell to 0
};

// The threads that take pieces: made as calls ask for more than are idle (at most
// kMost), each waiting for the next call's asks once done. Put away at the process's
// end (a run that ends at once leaves them to the system).
class Helpers {
 public:
  static Helpers& instance() {
    static Helpers helpers;
    return helpers;
  }
  ~Helpers() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void run(Job& job) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      const std::size_t asks = job.count - 1;
      try {
        while (idle_ + starting_ < asks && threads_.size() < kMost) {
          threads_.emplace_back([this] { help(); });
          ++starting_;
        }
        for (std::size_t k = 0; k < asks; ++k) asked_.push_back(&job);
      } catch (...) {  // no thread or no room: the calling thread takes what is left
      }
    }
    wake_.notify_all();
    job.call(job.context, 0);
    for (std::size_t k = job.next.fetch_add(1); k < job.count; k = job.next.fetch_add(1))
      job.call(job.context, k);
    // No piece left: the asks no helper took are taken back, then the helpers inside
    // are waited for (they notify under the lock, so the job outlives their last touch).
    std::unique_lock<std::mutex> guard(lock_);
    asked_.erase(std::remove(asked_.begin(), asked_.end(), &job), asked_.end());
    job.left.wait(guard, [&] { return job.inside == 0; });
  }

 private:
  static constexpr std::size_t kMost = 256;
  Helpers() = default;
  void help() {
    std::unique_lock<std::mutex> guard(lock_);
    --starting_;
    for (;;) {
      ++idle_;
      wake_.wait(guard, [&] { return stopping_ || !asked_.empty(); });
      --idle_;
      if (stopping_) return;
      Job* job = asked_.front();
      asked_.pop_front();
      ++job->inside;
      guard.unlock();
      for (std::size_t k = job->next.fetch_add(1); k < job->count; k = job->next.fetch_add(1))
        job->call(job->context, k);
      guard.lock();
      if (--job->inside == 0) job->left.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job*> asked_;  // a call's job once for each helper it asks for
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;      // helpers waiting for asks
  std::size_t starting_ = 0;  // helpers made that have not begun to wait
  bool stopping_ = false;
};

}  // namespace

namespace detail {

void runPieces(std::size_t count, void (*call)(void*, std::size_t), void* context) {
  if (count == 0) return;
  if (count == 1) {
    call(context, 0);
    return;
  }
  Job job;
  job.count = count;
  job.call = call;
  job.context = context;
  Helpers::instance().run(job);
}

}  // namespace detail

void givePagesBackSideBySide(const std::vector<Pages>& blocks, unsigned threads) {
#if defined(__linux__)
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kPiece = std::size_t{8} << 20;  // a thread's share at least
  struct Piece {
    char* first;
    std::size_t bytes;
  };
  std::vector<Piece> pieces;
  std::size_t total = 0;
  try {
    for (const Pages& b : blocks) {
      // The whole pages inside the block: its first and last may hold other blocks too.
      const auto begin = (reinterpret_cast<std::uintptr_t>(b.memory) + kPage - 1) / kPage * kPage;
      const auto end = (reinterpret_cast<std::uintptr_t>(b.memory) + b.bytes) / kPage * kPage;
      for (std::uintptr_t at = begin; at < end; at += kPiece) {
        pieces.push_back({reinterpret_cast<char*>(at), std::min<std::size_t>(kPiece, end - at)});
        total += pieces.back().bytes;
      }
    }
    const std::size_t helpers = std::min<std::size_t>(threads, total / kPiece);
    if (helpers < 2) return;  // one thread frees them no faster than the system does
    runSideBySide(helpers, [&](std::size_t k) {
      for (std::size_t p = k; p < pieces.size(); p += helpers)
        madvise(pieces[p].first, pieces[p].bytes, MADV_DONTNEED);
    });
  } catch (...) {  // no room or no thread: the system takes them back at the end
  }
#else
  (void)blocks;
  (void)threads;
#endif
}

}  // namespace xllhost
