// addin_fixture.h: the real built add-in (Tolvane64.XLL beside the test
// program) loaded into the real host, with a workbook to compute formulas on.
// The same tests run on the Linux build and, under Wine, on the Windows build.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "evaluator.h"
#include "host.h"
#include "output.h"
#include "workbook.h"

namespace e2e {

std::filesystem::path ProgramDirectory();

class AddinInHost : public ::testing::Test {
 protected:
  AddinInHost();
  void SetUp() override;
  void TearDown() override;

  // Opens the add-in as Excel does when it loads it, then forgets the calls.
  void Open();
  // A formula computed on the workbook, as a cell holding it would show it.
  xllhost::Value Eval(const std::string& formula);
  // The same, as display text ("12.566370614359172", "#NUM!", "abc").
  std::string Show(const std::string& formula);
  // Sets cells of the active sheet from inputs as a CSV cell would hold them ("1", "TRUE",
  // "'3", "=..."), row by row from A1.
  void Fill(const std::vector<std::vector<std::string>>& rows);
  std::vector<xllhost::CallbackRecord> Calls() const { return host_.callbacks(); }

  std::vector<std::string> notices_;
  xllhost::Host host_;
  xllhost::Workbook book_;
  IDSHEET sheet_ = 0;
  bool expect_clean_ledger_ = true;
};

xllhost::Text U(const std::string& utf8);
std::string Utf8(const xllhost::Text& text);

}  // namespace e2e
