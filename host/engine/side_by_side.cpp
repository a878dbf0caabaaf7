// side_by_side.cpp: pages given back on several threads.
#include "side_by_side.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace xllhost {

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
