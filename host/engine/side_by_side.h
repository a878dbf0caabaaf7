#pragma once
// Work split into pieces done side by side: pieces 1.. on threads of their own, piece 0
// and any piece no thread could be started for on the calling thread.

#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace xllhost {

// Calls read(k) once for each k in [0, count) and returns when every call has. An
// exception a call throws (no memory, say) is thrown again on the calling thread, the
// first one only, once every call has returned.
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
  std::vector<std::thread> readers;
  try {
    for (std::size_t k = 1; k < count; ++k) readers.emplace_back([&guarded, k] { guarded(k); });
  } catch (...) {  // no thread (or no room to note one): the calling thread reads the rest
  }
  if (count > 0) guarded(std::size_t{0});
  for (std::size_t k = readers.size() + 1; k < count; ++k) guarded(k);
  for (std::thread& r : readers) r.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace xllhost
