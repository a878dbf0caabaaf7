// fuzz_xlsx: any bytes as an .xlsx or .ods file (an .ods names its type in the
// archive's first entry). Reading either succeeds or throws WorkbookError, within
// the limits the reader keeps; what it read prints as JSON.
#include <cstdint>
#include <sstream>
#include <string_view>

#include "output.h"
#include "workbook_file.h"

using namespace xllhost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FileKind kind = bytes.substr(0, 100).find("opendocument") != std::string_view::npos
                      ? FileKind::Ods
                      : FileKind::Xlsx;
  Workbook wb;
  try {
    addWorkbookBytes(wb, bytes, kind, "fuzz");
  } catch (const WorkbookError&) {
    return 0;
  }
  std::ostringstream out;
  writeJson(out, wb);
  return 0;
}
