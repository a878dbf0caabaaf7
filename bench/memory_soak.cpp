// memory_soak: calls the worksheet functions of the built add-in through the
// host, many times over, and reports the process's memory as it goes, so that
// growth (a leak of a block per call, or of scratch memory) shows as numbers.
//
//   memory_soak [--function=NAME] [--callback-log=N] ADDIN CALLS [CHECKPOINT]
// Without --function each round calls all five functions once; with it, only
// NAME (MyFirstFunction, Sumrange, FldsToString, FASTLOOKUP or CircleArea).
// Either way the arguments alternate between kinds (numbers and texts,
// lookups that find and that miss), so that every road of a function is
// taken. --callback-log bounds the host's log of callbacks (0: none kept); by
// default the host keeps its usual number, whose memory then shows here too.
// Prints resident memory after the first CHECKPOINT calls (default 100000) and
// at the end, the peak, and the host's ledger; exits 1 if the ledger shows a
// block not handed back, 2 on bad usage.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

const char* const kFunctions[] = {"CircleArea", "MyFirstFunction", "Sumrange", "FldsToString",
                                  "FASTLOOKUP"};

int Usage() {
  std::fprintf(
      stderr, "usage: memory_soak [--function=NAME] [--callback-log=N] ADDIN CALLS [CHECKPOINT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace xllhost;
  HostOptions options{[](const std::string&) {}};
  int only = -1;  // index into kFunctions; -1: all five in turn
  int arg = 1;
  for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
    if (std::strncmp(argv[arg], "--function=", 11) == 0) {
      for (int f = 0; f < 5; ++f) {
        if (std::strcmp(argv[arg] + 11, kFunctions[f]) == 0) only = f;
      }
      if (only < 0) return Usage();
    } else if (std::strncmp(argv[arg], "--callback-log=", 15) == 0) {
      options.callbackLog = std::strtoull(argv[arg] + 15, nullptr, 10);
    } else {
      return Usage();
    }
  }
  if (argc - arg < 2) return Usage();
  const char* addin = argv[arg];
  const long long calls = std::atoll(argv[arg + 1]);
  const long long checkpoint = argc - arg > 2 ? std::atoll(argv[arg + 2]) : 100000;

  Host host(options);
  std::string error;
  if (!host.load(addin, &error)) {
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
    const bool odd = (only < 0 ? i / 5 : i) % 2 != 0;
    switch (only < 0 ? i % 5 : only) {
      case 0:
        host.call("CircleArea", {odd ? Value(2.0) : Value(Text(u"x"))}, book, sheet, &message);
        break;
      case 1:
        host.call("MyFirstFunction", {odd ? Value(Text(u"some text")) : Value(1.0)}, book, sheet,
                  &message);
        break;
      case 2:
        host.call("Sumrange", {odd ? Value(numbers) : Value(5.0)}, book, sheet, &message);
        break;
      case 3:
        host.call("FldsToString", {column, Value(Text(u"; ")), Value(Text(u"'"))}, book, sheet,
                  &message);
        break;
      default:
        host.call("FASTLOOKUP", {Value(Text(odd ? u"y" : u"w")), table, Value(1.0), Value(3.0)},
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
      "%s: calls %lld in %.2f s; resident KiB after %lld: %ld, at the end: %ld (ratio %.3f); "
      "peak KiB %ld; ledger %s\n",
      only < 0 ? "all five" : kFunctions[only], made, seconds, checkpoint, at_checkpoint, at_end,
      at_checkpoint ? static_cast<double>(at_end) / at_checkpoint : 0.0, PeakKiB(),
      clean ? "clean" : "NOT clean");
  host.unload();
  return clean ? 0 : 1;
}
