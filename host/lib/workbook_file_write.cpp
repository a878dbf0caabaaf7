#include "workbook_file.h"

namespace xllhost {

#ifndef XLLHOST_WORKBOOK_FILES
void writeXlsx(const Workbook&, const std::filesystem::path& file) {
  std::u8string s = file.u8string();
  throw WorkbookError(std::string(s.begin(), s.end()) +
                      ": this build of the host writes no .xlsx files");
}
#else
void writeXlsx(const Workbook&, const std::filesystem::path&) {}
#endif

}  // namespace xllhost
