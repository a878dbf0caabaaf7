// The real Tolvane64.XLL, loaded by the system's loader (under Wine on the
// Windows build, so that the entry point is called as threads start and end),
// with the recording stand-in playing the spreadsheet.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "recorder.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

namespace {

using Lifecycle = int (*)();
using Info = XLOPER12* (*)(XLOPER12*);

class LoadedDll : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder::Reset();
#ifdef _WIN32
    module_ = LoadLibraryA("Tolvane64.XLL");  // found beside this program
#else
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    path = path.substr(0, path.rfind('/') + 1) + "Tolvane64.XLL";
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(module_));
#else
    dlclose(module_);
#endif
    EXPECT_EQ(recorder::OutstandingBlocks(), 0);
    EXPECT_EQ(recorder::FreeFaults(), 0);
  }
  template <class F>
  F Export(const char* name) {
#ifdef _WIN32
    auto address =
        reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(module_), name));
#else
    auto address = reinterpret_cast<void (*)()>(dlsym(module_, name));
#endif
    EXPECT_NE(address, nullptr) << name;
    return reinterpret_cast<F>(address);
  }

  void* module_ = nullptr;
};

const std::vector<std::u16string> kNames = {u"MyFirstFunction", u"Sumrange", u"FldsToString",
                                            u"FASTLOOKUP", u"CircleArea"};

// Checks one open and one close in the log, from `from` on; returns the count of faults.
int CheckOpenAndClose(const std::vector<recorder::Call>& calls, size_t from) {
  int faults = 0;
  if (calls.size() < from + 12) return 1;
  faults += calls[from].xlfn != 0x6009;
  for (size_t r = 0; r < 5; ++r) {
    const recorder::Call& reg = calls[from + 1 + r];
    faults += reg.xlfn != 0x2095 || reg.count != 10 || reg.args[3].text != kNames[r];
  }
  faults += calls[from + 6].xlfn != 0x6000;
  for (size_t r = 0; r < 5; ++r) {
    const recorder::Call& remove = calls[from + 7 + r];
    faults += remove.xlfn != 0x2058 || remove.args[0].text != kNames[r];
  }
  return faults;
}

TEST_F(LoadedDll, OpenAndCloseThroughTheLoadedModule) {
  auto open = Export<Lifecycle>("xlAutoOpen");
  auto close = Export<Lifecycle>("xlAutoClose");
  ASSERT_TRUE(open && close);
  EXPECT_EQ(open(), 1);
  EXPECT_EQ(close(), 1);
  EXPECT_EQ(recorder::Calls().size(), 12u);
  EXPECT_EQ(CheckOpenAndClose(recorder::Calls(), 0), 0);
}

// Threads start and end all the while (each one a call of the entry point on
// Windows) while the lifecycle reads the registration table and the
// functions take scratch memory on threads of their own.
TEST_F(LoadedDll, EntryPointCallsRaceOpenAndClose) {
  auto open = Export<Lifecycle>("xlAutoOpen");
  auto close = Export<Lifecycle>("xlAutoClose");
  auto info = Export<Info>("xlAddInManagerInfo12");
  ASSERT_TRUE(open && close && info);
  std::atomic<bool> stop{false};
  std::atomic<int> bad_names{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      while (!stop.load()) std::thread([] {}).join();
    });
  }
  // One thread at a time asks for the name (its record is shared, as Excel
  // calls the manager from one thread), each time on a thread of its own.
  {
    churn.emplace_back([&] {
      XLOPER12 one{};
      one.xltype = xltypeNum;
      one.val.num = 1;
      while (!stop.load()) {
        std::thread([&] {
          XLOPER12* name = info(&one);
          if (name->xltype != xltypeStr ||
              recorder::Text12(name->val.str) != u"Tolvane Standalone 64 Bit DLL") {
            bad_names.fetch_add(1);
          }
        }).join();
      }
    });
  }
  int faults = 0;
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    // The log holds the manager calls of the other threads too; pick ours out.
    open();
    close();
  }
  stop.store(true);
  for (auto& t : churn) t.join();
  std::vector<recorder::Call> lifecycle;
  for (const auto& call : recorder::Calls()) {
    if (call.xlfn != 0x4002) lifecycle.push_back(call);
  }
  ASSERT_EQ(lifecycle.size(), 12u * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    faults += CheckOpenAndClose(lifecycle, 12u * static_cast<size_t>(round));
  }
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(bad_names.load(), 0);
}

}  // namespace
