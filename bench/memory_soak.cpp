// memory_soak: calls the worksheet functions of the built add-in through the
// host, many times over, and reports the process's memory as it goes, so that
// growth (a leak of a block per call, or of scratch memory) shows as numbers.
//
//   memory_soak ADDIN CALLS [CHECKPOINT]
// Each round calls all five functions once (a mix of results: numbers, texts,
// messages, lookups that find and that miss). Prints resident memory after the
// first CHECKPOINT calls (default 100000) and at the end, the peak, and the
// host's ledger; exits 1 if the ledger shows a block not handed back.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host.h"
#include "workbook.h"

namespace {

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: memory_soak ADDIN CALLS [CHECKPOINT]\n");
    return 2;
  }
  const long long calls = std::atoll(argv[2]);
  const long long checkpoint = argc > 3 ? std::atoll(argv[3]) : 100000;
  using namespace xllhost;
  Host host(HostOptions{[](const std::string&) {}});
  std::string error;
  if (!host.load(argv[1], &error)) {
    std::fprintf(stderr, "memory_soak: %s\n", error.c_str());
    return 2;
  }
  host.autoOpen();
  Workbook book;
  const IDSHEET sheet = book.addSheet("Sheet1");
  const char* keys[] = {"x", "y", "z"};
  for (int r = 0; r < 3; ++r) {
    book.setInput(sheet, r, 0, std::string_view(keys[r]));
    book.setValue(sheet, r, 1, Value(10.0 * (r + 1)));
    book.setInput(sheet, r, 2, std::string_view(r == 1 ? "q" : "p"));
  }
  const Value table = Reference{sheet, {Area{0, 2, 0, 2}}};
  const Value column = Reference{sheet, {Area{0, 2, 0, 0}}};
  Array numbers{2, 2, {Value(1.0), Value(2.0), Value(3.0), Value(4.0)}};

  long at_checkpoint = 0;
  const auto start = std::chrono::steady_clock::now();
  long long made = 0;
  for (long long i = 0; made < calls; ++i) {
    std::string message;
    switch (i % 5) {
      case 0:
        host.call("CircleArea", {i % 2 ? Value(2.0) : Value(Text(u"x"))}, book, sheet, &message);
        break;
      case 1:
        host.call("MyFirstFunction", {Value(Text(u"some text"))}, book, sheet, &message);
        break;
      case 2:
        host.call("Sumrange", {i % 2 ? Value(numbers) : Value(5.0)}, book, sheet, &message);
        break;
      case 3:
        host.call("FldsToString", {column, Value(Text(u"; ")), Value(Text(u"'"))}, book, sheet,
                  &message);
        break;
      default:
        host.call("FASTLOOKUP", {Value(Text(i % 2 ? u"y" : u"w")), table, Value(1.0), Value(3.0)},
                  book, sheet, &message);
        break;
    }
    if (++made == checkpoint) at_checkpoint = ResidentKiB();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long at_end = ResidentKiB();
  host.autoClose();
  const bool clean = host.outstanding().empty();
  std::printf(
      "calls %lld in %.2f s; resident KiB after %lld: %ld, at the end: %ld (ratio %.3f); "
      "peak KiB %ld; ledger %s\n",
      made, seconds, checkpoint, at_checkpoint, at_end,
      at_checkpoint ? static_cast<double>(at_end) / at_checkpoint : 0.0, PeakKiB(),
      clean ? "clean" : "NOT clean");
  host.unload();
  return clean ? 0 : 1;
}
