// recent_indexes.h: the indexes a thread last found in a lookup cache (MatchCache,
// CriteriaCache), kept by the thread itself, so that asking one table again and again
// takes no lock: fifteen calculation threads taking a cache's reader-writer lock shared
// for every VLOOKUP, SUMIF and COUNTIF spent one part in twenty of their time passing
// the lock's cache line between them.
//
// A cache has a generation, drawn anew from one counter for every cache whenever it
// drops an index (IndexGeneration): a thread's entry holds only while the cache is
// in the generation it was found in, so it never answers for an index dropped since,
// nor for another cache at the same address. An entry owns its index with the cache
// (shared ownership); an entry of an older generation is let go when next seen.
//
// Not on Windows: there mingw-w64 does not put thread-local objects with a destructor
// away reliably when their thread ends (under Wine a program of a few lines holding
// shared pointers so corrupts the heap, another keeps a reference), so every lookup
// takes the cache's lock, as it did before.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace xllhost {

// A cache's generation: drawn from one counter for all caches, anew at every drop.
class IndexGeneration {
 public:
  uint64_t now() const { return value_.load(std::memory_order_acquire); }
  void advance() { value_.store(drawn(), std::memory_order_release); }  // an index dropped

 private:
  static uint64_t drawn() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> value_{drawn()};
};

template <typename Key, typename Index>
class RecentIndexes {
 public:
  // The index this thread found for `key` in `owner` in `generation`, or null. The
  // pointer handed out shares a block of this thread's own, not the index's: copying it
  // touches nothing another thread touches.
  static std::shared_ptr<const Index> find(const void* owner, uint64_t generation,
                                           const Key& key) {
    std::shared_ptr<const Index> found;
    if constexpr (!kKept) return found;
    for (Entry& e : entries()) {
      if (e.owner != owner) continue;
      if (e.generation != generation) {
        e = Entry{};
      } else if (!found && e.key == key) {
        found = std::shared_ptr<const Index>(e.held, e.held->get());
      }
    }
    return found;
  }
  static void remember(const void* owner, uint64_t generation, const Key& key,
                       std::shared_ptr<const Index> index) {
    if constexpr (!kKept) return;
    std::array<Entry, kEntries>& all = entries();
    Entry* place = nullptr;
    for (Entry& e : all) {
      if (e.owner == nullptr) {
        place = &e;
        break;
      }
    }
    if (place == nullptr) place = &all[next()++ % kEntries];
    auto held = std::make_shared<const std::shared_ptr<const Index>>(std::move(index));
    *place = Entry{owner, generation, key, std::move(held)};
  }

 private:
#if defined(_WIN32)
  static constexpr bool kKept = false;
#else
  static constexpr bool kKept = true;
#endif
  static constexpr std::size_t kEntries = 4;  // a row of formulas asks a few tables
  struct Entry {
    const void* owner = nullptr;
    uint64_t generation = 0;
    Key key{};
    std::shared_ptr<const std::shared_ptr<const Index>> held;  // never null in use
  };
  static std::array<Entry, kEntries>& entries() {
    thread_local std::array<Entry, kEntries> all;
    return all;
  }
  static std::size_t& next() {
    thread_local std::size_t replaced = 0;
    return replaced;
  }
};

}  // namespace xllhost
