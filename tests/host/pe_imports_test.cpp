// The import table reader the Windows host uses to name a missing DLL, on
// images laid out here byte by byte: what it finds, and that damaged files give
// no answer rather than a read outside them.
#include "pe_imports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using xllhost::PeImportNames;

// A 64-bit image with one section (at file offset 512, address 0x1000) that
// holds the import descriptors and, behind them, the DLL names.
struct Image {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(1024, 0);
  void put16(size_t at, uint16_t v) { bytes[at] = v & 0xff, bytes[at + 1] = v >> 8; }
  void put32(size_t at, uint32_t v) { put16(at, v & 0xffff), put16(at + 2, v >> 16); }

  static constexpr size_t kPe = 64, kOptional = kPe + 24, kSections = kOptional + 240;
  static constexpr uint32_t kSectionAddress = 0x1000, kSectionFile = 512;

  explicit Image(const std::vector<std::string>& dlls, uint16_t magic = 0x20b) {
    bytes[0] = 'M', bytes[1] = 'Z';
    put32(60, kPe);
    std::memcpy(&bytes[kPe], "PE\0\0", 4);
    put16(kPe + 4, 0x8664);
    put16(kPe + 6, 1);    // sections
    put16(kPe + 20, 240);  // optional header: PE32+ with 16 directories
    put16(kOptional, magic);
    put32(kOptional + 108, 16);
    put32(kOptional + 120, dlls.empty() ? 0 : kSectionAddress);  // the import directory
    put32(kOptional + 124, static_cast<uint32_t>((dlls.size() + 1) * 20));
    put32(kSections + 8, 512);  // virtual size
    put32(kSections + 12, kSectionAddress);
    put32(kSections + 16, 512);  // raw size
    put32(kSections + 20, kSectionFile);
    uint32_t name = static_cast<uint32_t>((dlls.size() + 1) * 20);
    for (size_t i = 0; i < dlls.size(); ++i) {
      put32(kSectionFile + i * 20 + 12, kSectionAddress + name);
      std::memcpy(&bytes[kSectionFile + name], dlls[i].c_str(), dlls[i].size() + 1);
      name += static_cast<uint32_t>(dlls[i].size() + 1);
    }
  }
};

TEST(PeImports, NamesTheDllsInTableOrder) {
  const std::vector<std::string> dlls = {"KERNEL32.dll", "XLCall32.dll", "NoSuchHelper.dll"};
  EXPECT_EQ(PeImportNames(Image(dlls).bytes), dlls);
  EXPECT_EQ(PeImportNames(Image({}).bytes), std::vector<std::string>{});  // imports nothing
}

TEST(PeImports, DamagedImagesGiveNoAnswer) {
  struct Case {
    const char* what;
    void (*damage)(Image&);
  };
  const Case cases[] = {
      {"no MZ", [](Image& i) { i.bytes[0] = 'X'; }},
      {"no PE signature", [](Image& i) { i.bytes[Image::kPe] = 'X'; }},
      {"PE header past the end", [](Image& i) { i.put32(60, 0x7ffffff0); }},
      {"unknown optional header", [](Image& i) { i.put16(Image::kOptional, 0x999); }},
      {"import table in no section", [](Image& i) { i.put32(Image::kOptional + 120, 0x9000); }},
      {"name outside every section",
       [](Image& i) { i.put32(Image::kSectionFile + 12, 0x7ffffff0); }},
      {"section past the end of the file", [](Image& i) { i.put32(Image::kSections + 20, 4000); }},
      {"name without its end", [](Image& i) {
         for (size_t k = Image::kSectionFile + 40; k < i.bytes.size(); ++k) i.bytes[k] = 'a';
       }},
  };
  for (const Case& c : cases) {
    Image image({"KERNEL32.dll"});
    c.damage(image);
    EXPECT_EQ(PeImportNames(image.bytes), std::nullopt) << c.what;
  }
  // A cut of a good image reads nothing outside the cut, and gives no answer
  // or, once the names are in, the whole one.
  const std::vector<std::string> dlls = {"KERNEL32.dll", "XLCall32.dll"};
  const Image whole(dlls);
  for (size_t n = 0; n < whole.bytes.size(); n += 7) {
    const std::vector<uint8_t> cut(whole.bytes.begin(), whole.bytes.begin() + n);
    const auto names = PeImportNames(cut);
    if (n < Image::kSectionFile + 60 + dlls[0].size()) {
      EXPECT_EQ(names, std::nullopt) << n;
    }
    if (names) {
      EXPECT_EQ(*names, dlls) << n;
    }
  }
}

}  // namespace
