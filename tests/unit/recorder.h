// recorder.h: a recording stand-in for the spreadsheet, for the add-in's unit
// tests. The test program exports both host callbacks ("MdCallBack12" for the
// bridge, "XlHostCallback4" for the XLCall32 stand-in); each call is logged
// with a snapshot of its arguments, then answered by the test's own answer
// function, or by a small default host (sheet id, coercions to integer, text
// and reference, names, alerts).
//
// Ownership: blocks the default host hands out (texts, reference tables) are
// the recorder's; xlFree gives them back. OutstandingBlocks() counts those not
// yet given back, and FreeFaults() the xlFree calls of records it never filled.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "xlapi.h"

namespace recorder {

struct Arg {
  uint32_t type = 0;           // the whole type word
  XLOPER12 wide{};             // the record as passed (wide road)
  XLOPER plain{};              // the record as passed (plain road)
  std::u16string text;         // a text's characters, by its count
  std::vector<XLREF12> areas;  // a reference's areas (SRef: its one area), widened
  IDSHEET sheet = 0;           // a full reference's sheet
};

struct Call {
  bool wide = true;  // through Excel12 (true) or Excel4 (false)
  int xlfn = 0;      // as passed, xlIntl bit and all
  int count = 0;
  bool has_result = false;
  std::vector<Arg> args;
  int code = 0;  // what the host answered
};

using Answer12 = std::function<int(int xlfn, int count, XLOPER12** opers, XLOPER12* result)>;
using Answer4 = std::function<int(int xlfn, int count, XLOPER** opers, XLOPER* result)>;

constexpr IDSHEET kActiveSheet = 0x5EE7;
inline const std::u16string kAddinPath = u"C:\\Add-ins\\Tolvane64.XLL";

// Clears the log and the answers, and checks nothing is left outstanding.
void Reset();
std::vector<Call>& Calls();
// Overrides for one test; an answer may call DefaultAnswer12 / DefaultAnswer4.
void SetAnswer12(Answer12 answer);
void SetAnswer4(Answer4 answer);
int DefaultAnswer12(int xlfn, int count, XLOPER12** opers, XLOPER12* result);
int DefaultAnswer4(int xlfn, int count, XLOPER** opers, XLOPER* result);

// Hand out text through the recorder's own ledger.
XCHAR* NewText12(const std::u16string& text);
char* NewText4(const std::string& text);
int OutstandingBlocks();
int FreeFaults();

std::u16string Text12(const XCHAR* counted);  // the characters of a counted wide text
std::string Text4(const char* counted);

}  // namespace recorder
