// watch.cpp: see watch.h.
#include "watch.h"

#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace xllhost {

namespace {

constexpr std::chrono::milliseconds kTick{100};
constexpr std::chrono::seconds kQuietStart{1};  // shorter runs show no line

// 12345 -> "12,345"
std::string Grouped(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;  // built by appending: gcc 12 -O3 misreads an insert into a string
  for (std::size_t k = 0; k < digits.size(); ++k) {
    // A comma goes before each digit that has a multiple of three digits left, itself included:
    // for 12345 that is k = 2, with 5 - 2 = 3 left. k > 0 keeps 123456 from starting with one.
    if (k > 0 && (digits.size() - k) % 3 == 0) out.push_back(',');
    out.push_back(digits[k]);
  }
  return out;
}

}  // namespace

Watch::Watch(std::optional<Clock::time_point> deadline, bool progressLine)
    : deadline_(deadline), progressLine_(progressLine) {}

// A std::thread destroyed while joinable terminates the program, so end() must join it on every
// way out. A second end() finds nothing to join and no line to erase.
Watch::~Watch() { end(); }

bool Watch::errorIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

void Watch::begin(std::function<Progress()> progress, std::function<void()> timeUp,
                  std::function<void()> giveUp) {
  if (!deadline_ && !progressLine_) return;  // nothing to watch
  progress_ = std::move(progress);
  timeUp_ = std::move(timeUp);
  giveUp_ = std::move(giveUp);
  thread_ = std::thread([this] { loop(); });
}

void Watch::end() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set under lock_, so the loop cannot miss the wake-up between testing ended_ and starting to
    // wait.
    ended_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  clearLine();
}

bool Watch::timedOut() const {
  std::lock_guard<std::mutex> guard(lock_);
  return timedOut_;
}

void Watch::clearLine() {
  std::lock_guard<std::mutex> guard(lock_);
  showLine("");
}

void Watch::showLine(const std::string& text) {
  if (text.empty() && shown_ == 0) return;
  std::string out = "\r" + text;
  // Spaces cover the tail of a longer old line: 40 characters followed by 37 need 3. The text is
  // then written again so that the cursor stops right after it.
  if (text.size() < shown_) out += std::string(shown_ - text.size(), ' ') + "\r" + text;
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
  shown_ = text.size();
}

void Watch::checkDeadline() {
  std::unique_lock<std::mutex> lock(lock_);
  if (!deadline_ || !timeUp_ || ended_) return;
  if (timedOut_) {  // the watch's thread was first: its timeUp() may still be running
    wake_.wait(lock, [this] { return timeUpDone_; });
    return;
  }
  const Clock::time_point now = Clock::now();
  if (now < *deadline_) return;
  // Claimed before the lock is released, so the loop sees it and does not call timeUp_() a second
  // time.
  timedOut_ = true;
  giveUpAt_ = now + kGrace;
  lock.unlock();
  wake_.notify_all();  // the watch's thread waits for the grace from now on
  timeUp_();
  lock.lock();
  timeUpDone_ = true;
}

void Watch::loop() {
  const Clock::time_point start = Clock::now();
  std::unique_lock<std::mutex> lock(lock_);
  while (!ended_) {
    const Clock::time_point now = Clock::now();
    if (deadline_ && !timedOut_ && now >= *deadline_) {
      timedOut_ = true;
      giveUpAt_ = now + kGrace;
      lock.unlock();
      timeUp_();
      lock.lock();
      timeUpDone_ = true;
      wake_.notify_all();
      continue;
    }
    if (giveUpAt_ && now >= *giveUpAt_) {
      // lock_ is already held and is not recursive: clearLine() would deadlock here.
      showLine("");
      lock.unlock();
      giveUp_();  // does not return
      return;
    }
    if (progressLine_ && now - start >= kQuietStart) {
      // Runs with lock_ held, so progress_ must not call timedOut(), clearLine() or anything else
      // that takes it.
      const Progress p = progress_();
      const double seconds = std::chrono::duration<double>(now - start).count();
      char elapsed[32];
      std::snprintf(elapsed, sizeof elapsed, "%.1f s", seconds);
      showLine("xllhost: " + Grouped(p.done) + " of " + Grouped(p.total) + " formulas, " +
               elapsed + (timedOut_ ? ", time is up" : ""));
    }
    Clock::time_point next = now + kTick;
    // Wakes at the deadline itself, not up to a tick late. Once timedOut_ is set the deadline lies
    // in the past, and using it would make the loop spin without waiting.
    if (deadline_ && !timedOut_ && *deadline_ < next) next = *deadline_;
    if (giveUpAt_ && *giveUpAt_ < next) next = *giveUpAt_;
    wake_.wait_until(lock, next);
  }
}

}  // namespace xllhost
