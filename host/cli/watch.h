// watch.h: the command line's watch over a run's formulas, on a thread of its own:
// the progress line on standard error, and the time limit (--timeout).
//
// Progress: once formulas have been computing for about a second, and only when
// standard error is a terminal, one line is kept up to date ("xllhost: 1,234 of
// 5,000 formulas, 3.2 s") and erased when they are done; clearLine() erases it
// before other text goes to standard error.
//
// The time limit: when it is up, timeUp() is called once (the host answers xlAbort
// with TRUE and no further formula starts); if the formulas are still not done
// kGrace later (a call that does not return), giveUp() is called, which prints what
// there is and ends the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace xllhost {

class Watch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kGrace{2};
  struct Progress {
    std::size_t done = 0;
    std::size_t total = 0;
  };

  // `deadline`: when the time is up, if there is a limit; `progressLine`: the line may
  // be shown (standard error is a terminal and it was not silenced).
  Watch(std::optional<Clock::time_point> deadline, bool progressLine);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Starts watching; the functions are called on the watch's thread.
  void begin(std::function<Progress()> progress, std::function<void()> timeUp,
             std::function<void()> giveUp);
  void end();  // the formulas are done: the thread ends, the line is erased
  // Called by the thread that starts formulas, before it starts one: once the time is
  // up, it returns after timeUp() has returned (called here if the watch's thread has
  // not called it yet). On a busy machine that thread may wake well after the
  // deadline, and a formula started in between would be computed although the time
  // was up.
  void checkDeadline();
  bool timedOut() const;
  void clearLine();

  // True when standard error is a terminal.
  static bool errorIsTerminal();

 private:
  void loop();
  void showLine(const std::string& text);  // under lock_

  std::optional<Clock::time_point> deadline_;
  bool progressLine_;
  std::function<Progress()> progress_;
  std::function<void()> timeUp_;
  std::function<void()> giveUp_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool ended_ = false;
  bool timedOut_ = false;
  bool timeUpDone_ = false;                    // timeUp() has returned
  std::optional<Clock::time_point> giveUpAt_;  // set when the time is up
  std::size_t shown_ = 0;                      // the length of the line on the terminal; 0: none
  std::thread thread_;
};

}  // namespace xllhost
