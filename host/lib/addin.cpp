// addin.cpp: loading and unloading add-in modules.
#include "addin.h"

#include <system_error>

#include "utf.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace xllhost {

namespace {

#ifdef _WIN32
std::string LastErrorText() {
  const DWORD code = GetLastError();
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out =
      n != 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return out;
}
#endif

}  // namespace

std::string PathText(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring w = path.wstring();
  return utf16ToUtf8(std::u16string(w.begin(), w.end()));
#else
  return path.string();
#endif
}

std::unique_ptr<AddInModule> AddInModule::Open(const std::filesystem::path& given,
                                               std::string* error) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(given, ec).lexically_normal();
  const std::string shown = PathText(given);
  if (ec || !std::filesystem::exists(path, ec)) {
    *error = "cannot load add-in '" + shown + "': no such file";
    return nullptr;
  }
  if (!std::filesystem::is_regular_file(path, ec)) {
    *error = "cannot load add-in '" + shown + "': not a file";
    return nullptr;
  }
#ifdef _WIN32
  HMODULE handle = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (handle == nullptr) {
    *error = "cannot load add-in '" + shown + "': not a loadable module (" + LastErrorText() + ")";
    return nullptr;
  }
  return std::unique_ptr<AddInModule>(new AddInModule(reinterpret_cast<void*>(handle), path));
#else
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = "cannot load add-in '" + shown + "': not a loadable module (" +
             (why != nullptr ? why : "unknown reason") + ")";
    return nullptr;
  }
  return std::unique_ptr<AddInModule>(new AddInModule(handle, path));
#endif
}

AddInModule::~AddInModule() {
#ifdef _WIN32
  FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
}

void* AddInModule::symbol(const char* name) const {
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
  return dlsym(handle_, name);
#endif
}

std::u16string AddInModule::pathText() const {
#ifdef _WIN32
  const std::wstring w = path_.wstring();
  return std::u16string(w.begin(), w.end());
#else
  return utf8ToUtf16(path_.string());
#endif
}

}  // namespace xllhost
