// host_test_util.cpp: see host_test_util.h.
#include "host_test_util.h"

#include "output.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace hosttest {

// Renders a value as its type name and formatted text, and finds the folder of the running
// executable on each platform.
std::string Show(const Value& v) {
  return std::string(xllhost::typeName(v)) + " " + xllhost::formatValue(v);
}

std::filesystem::path ProgramDirectory() {
#ifdef _WIN32
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path();
#else
  // The link is resolved first, so the parent is the real program's folder.
  return std::filesystem::canonical("/proc/self/exe").parent_path();
#endif
}

}  // namespace hosttest
