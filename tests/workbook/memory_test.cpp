// The reader's peak memory on a hostile file, measured in a child process whose peak
// is its own. Linux only (fork). The plain build holds the reader to its own limit;
// the sanitizers' builds allow for their own memory on top.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sanitizers.h"
#include "workbook_file.h"

namespace xllhost {
namespace {

const std::filesystem::path kFiles = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests/files";

std::string bytesOf(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The 12 MB text is refused with the memory of a few pieces, not of the whole text
// (measured in a child, whose peak is its own).
TEST(FileReading, ALongTextIsRefusedBeforeItIsWhole) {
  const std::string bytes = bytesOf(kFiles / "hostile/long_text.xlsx");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    Workbook wb;
    bool refused = false;
    try {
      addWorkbookBytes(wb, bytes, FileKind::Xlsx, "x");
    } catch (const WorkbookError&) {
      refused = true;
    }
    getrusage(RUSAGE_SELF, &after);
    const long grewKb = after.ru_maxrss - before.ru_maxrss;
#if XLLHOST_SANITIZED
    const long limitKb = 64 * 1024;  // the sanitizer's own memory comes on top
#else
    const long limitKb = 6 * 1024;
#endif
    _exit(!refused ? 2 : grewKb > limitKb ? 3 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not refused; 3: peak memory grew by more than the limit";
}

}  // namespace
}  // namespace xllhost
