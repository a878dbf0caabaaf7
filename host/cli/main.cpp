// main.cpp: xllhost, the command line of the headless host.
//
//   xllhost ADDIN [WORKBOOK ...] [--eval FORMULA ...] [--list] [--manager ACTION ...]
//           [--active SHEET] [--format table|csv|json] [--strict] [--fail-on-error]
//           [--calls] [--threads N] [--quiet] [--timeout SECONDS] [--report FILE.html]
//           [fault injection]
//
// Loads the add-in, runs xlAutoOpen, plays the add-in manager's actions, lists
// the registrations, computes the workbooks and the formulas given, runs
// xlAutoClose, unloads the add-in and prints the ledger's report on standard
// error. Exit codes: kDescription below.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "crash.h"
#include "evaluator.h"
#include "host.h"
#include "names.h"
#include "output.h"
#include "output_file.h"
#include "phase_times.h"
#include "report.h"
#include "sanitizers.h"
#include "utf.h"
#include "watch.h"
#include "saved_values.h"
#include "workbook.h"
#include "workbook_file.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// after windows.h, which it needs
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#endif

namespace {

using xllhost::Value;
using json = nlohmann::json;

constexpr const char* kDescription =
    "xllhost plays Excel's side of the C API, so that an add-in (an XLL) can be loaded, called\n"
    "and checked without Excel. It loads ADDIN, calls xlAutoOpen, then in this order: plays the\n"
    "add-in manager's actions (--manager), lists the registered functions (--list), computes\n"
    "the WORKBOOKs and prints their sheets, and prints the value of each --eval formula.\n"
    "Last it calls xlAutoClose, unloads the add-in and prints the ledger's report (every block\n"
    "the host handed the add-in, whether it came back, and every fault) on standard error.\n"
    "Alerts (xlcAlert) and notices go to standard error as they happen.\n\n"
    "A WORKBOOK is a CSV file (one sheet, named after the file) or a folder of them; the first\n"
    "sheet is the active one unless --active names another. Formulas are cells beginning with\n"
    "'='; a text that would read as something else begins with an apostrophe ('123 is the\n"
    "text 123). Where the host knows why a value looks as it does, it says so in a note\n"
    "(info), and it marks the errors it produced itself (error); the table shows a sheet's\n"
    "notes under it, the JSON in \"messages\", the CSV on standard error.\n"
    "A WORKBOOK ending in .xlsx, .xlsm or .ods is a spreadsheet file: every sheet, the active\n"
    "sheet as saved, its defined names and tables, and each formula with the value the file\n"
    "saved. A formula the host cannot compute (a function neither the add-in nor the host\n"
    "has, a name or table the file does not define, a link to another workbook) keeps that\n"
    "value. --output writes such a file back whole, only its formulas' cached values changed.\n\n"
    "Exit codes:\n"
    "  0  done\n"
    "  1  with --strict: the ledger or the add-in shows a fault (a block freed twice or never\n"
    "     handed back, an invalid result record, a refused registration...)\n"
    "  2  a bad command line, workbook or add-in (one line on standard error)\n"
    "  3  with --fail-on-error: a cell or --eval formula shows an error the host produced (a\n"
    "     syntax error, an unknown function or sheet, a cycle, an invalid result record); the\n"
    "     cells are listed on standard error. When 1 applies too, the exit code is 1.\n"
    "  4  with --timeout: the time was up (whatever 1, 3 or 5 would say)\n"
    "  5  with --compare-saved: a computed cell differs from the value its file saved (the\n"
    "     cells are listed on standard error). When 1 or 3 applies too, that code wins.\n"
    "  6  the add-in crashed (a signal, or a structured exception under Windows): the\n"
    "     function, its cell and its arguments are printed on standard error first\n\n"
    "Formula cells whose functions are all thread-safe (registered with $) are computed by\n"
    "--threads threads at once; any other formula on the main thread. A run whose formulas\n"
    "take more than about a second shows their progress on standard error when it is a\n"
    "terminal (--quiet: never). When the time given with --timeout is up, xlAbort answers\n"
    "TRUE, the calls under way finish and no further formula starts: the formulas not\n"
    "computed show no value, with a message, and xllhost prints what it has and the ledger's\n"
    "report. A call still running 2 seconds later is abandoned: xllhost prints the same and\n"
    "ends without xlAutoClose.";

constexpr int kExitFault = 1;      // --strict
constexpr int kExitUsage = 2;      // bad command line, workbook or add-in
constexpr int kExitHostError = 3;  // --fail-on-error
constexpr int kExitTimeout = 4;    // --timeout

// The process ends without unwinding: a thread may still be inside the add-in.
// Whether a finished run ends without destroying what it built (see the end of Run).
#if defined(_WIN32) || XLLHOST_SANITIZED
#define XLLHOST_QUICK_END 0
#else
#define XLLHOST_QUICK_END 1
#endif

[[noreturn]] void EndNow(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
  std::_Exit(code);
}
constexpr int kExitSavedDiffers = 5;  // --compare-saved

constexpr const char* kOutputExtensions[] = {".xlsx", ".xlsm", ".xltx", ".xltm"};

constexpr const char* kFooter =
    "Examples:\n"
    "  xllhost Tolvane64.XLL --list\n"
    "  xllhost Tolvane64.XLL --eval '=CircleArea(2)'\n"
    "  xllhost Tolvane64.XLL examples/ --format json --strict\n"
    "  xllhost Tolvane64.XLL book/ --active Orders --fail-on-error\n"
    "  xllhost Tolvane64.XLL --manager add --manager name=1 --manager remove\n"
    "  xllhost Tolvane64.XLL examples/workbook.xlsx --output /tmp/out.xlsx --strict\n"
    "  xllhost Tolvane64.XLL book.xlsx --compare-saved\n";

struct Options {
  std::string addin;
  std::vector<std::string> workbooks;
  std::vector<std::string> evals;
  std::vector<std::string> manager;
  bool list = false;
  std::string format = "table";
  bool strict = false;
  bool failOnError = false;
  std::string active;
  bool calls = false;
  std::string output;
  bool messagesSheet = false;
  bool compareSaved = false;
  std::vector<std::string> failCalls;
  std::vector<std::string> failFunctions;
  std::vector<std::string> errorFunctions;
  unsigned threads = 0;  // the machine's
  std::string now;       // ISO date-time for NOW and TODAY; empty: the clock's
  std::optional<uint64_t> seed;
  bool quiet = false;
  double timeout = 0;  // seconds; 0: none
  std::string report;  // --report FILE.html
  std::string iterateValue;            // --iterate=COUNT[,CHANGE]
  std::optional<std::string> iterate;  // given: its value ("" for none)
  bool noIterate = false;
};

// --iterate's value: "", "COUNT" or "COUNT,CHANGE" over `base` (the file's setting, or
// Excel's defaults of 100 rounds and 0.001); none when it is not one.
std::optional<xllhost::Workbook::Iteration> IterationFrom(const std::string& text,
                                                          xllhost::Workbook::Iteration base) {
  base.enabled = true;
  if (text.empty()) return base;
  const std::size_t comma = text.find(',');
  const std::string count = text.substr(0, comma);
  char* end = nullptr;
  const long n = std::strtol(count.c_str(), &end, 10);
  if (count.empty() || *end != '\0' || n < 1 || n > 32767) return std::nullopt;
  base.count = static_cast<int32_t>(n);
  if (comma != std::string::npos) {
    const std::string change = text.substr(comma + 1);
    const double d = std::strtod(change.c_str(), &end);
    if (change.empty() || *end != '\0' || !(d >= 0) || !std::isfinite(d)) return std::nullopt;
    base.change = d;
  }
  return base;
}

std::filesystem::path PathFromUtf8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// "text" with quotes and escapes, so that leading and trailing spaces show.
std::string Quoted(const std::u16string& text) { return json(xllhost::utf16ToUtf8(text)).dump(); }

[[noreturn]] void Fail(const std::string& line) {
  std::cerr << "xllhost: " << line << '\n';
  std::cout.flush();
  std::exit(kExitUsage);
}

// The longest --timeout kept: the clock counts nanoseconds in 64 bits (about 292
// years), and a longer time is as good as none.
constexpr double kLongestTimeout = 1e9;  // seconds, about 31 years

// --timeout's text: a number of seconds above 0 (NaN is none); the empty text when it is.
std::string CheckTimeout(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double seconds = std::strtod(begin, &end);
  if (text.empty() || end != begin + text.size() || std::isnan(seconds) || !(seconds > 0))
    return "expected a number of seconds greater than 0 (such as 1.5), not '" + text + "'";
  return {};
}

// "2024-03-01" or "2024-03-01T13:45[:30]" (a space for the T too) as a serial date-time
// of the 1900 date system; none for another form or an impossible date.
std::optional<double> SerialFromIso(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char sep = 0;
  int n = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &sec);
  if (n != 3 && n != 6 && n != 7) return std::nullopt;
  if (n > 3 && sep != 'T' && sep != ' ') return std::nullopt;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (y < 1900 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] ||
      (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  // Days since 1970-01-01, then onto Excel's count (which has its day 60, 1900-02-29).
  const int yy = y - (mo <= 2 ? 1 : 0);
  const int era = yy / 400;
  const int yoe = yy - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  double serial = era * 146097.0 + doe - 719468.0 + 25569.0;
  if (serial < 61) serial -= 1;  // before 1900-03-01 Excel counts one day fewer
  return serial + (h * 3600.0 + mi * 60.0 + sec) / 86400.0;
}

// N=V with V optional: "5=32", "0x2040", "64=42".
std::pair<int64_t, int> ParseRule(const std::string& rule, int defaultValue, const char* option) {
  const size_t eq = rule.find('=');
  try {
    size_t used = 0;
    const std::string left = rule.substr(0, eq);
    const int64_t n = std::stoll(left, &used, 0);
    if (used != left.size()) throw std::invalid_argument(rule);
    int v = defaultValue;
    if (eq != std::string::npos) {
      const std::string right = rule.substr(eq + 1);
      v = std::stoi(right, &used, 0);
      if (used != right.size()) throw std::invalid_argument(rule);
    }
    return {n, v};
  } catch (const std::exception&) {
    Fail(std::string("bad ") + option + " rule '" + rule + "': expected N or N=VALUE");
  }
}

// Integral numbers below 2^53 without a fraction (1, not 1.0), as the workbook's JSON.
json Number(double x) {
  if (std::trunc(x) == x && std::fabs(x) < 9007199254740992.0) return static_cast<int64_t>(x);
  return x;
}

json ValueJson(const Value& v, const xllhost::Workbook* book) {
  json out = {{"type", xllhost::typeName(v)}, {"text", xllhost::formatValue(v, book)}};
  if (v.is<double>()) {
    out["value"] = Number(v.as<double>());
  } else if (v.is<bool>()) {
    out["value"] = v.as<bool>();
  } else if (v.is<xllhost::Text>()) {
    out["value"] = xllhost::utf16ToUtf8(v.as<xllhost::Text>());
  } else {
    out["value"] = xllhost::formatValue(v, book);
  }
  return out;
}

std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos &&
      (s.empty() || (s.front() != ' ' && s.back() != ' '))) {
    return s;
  }
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

void ListTable(const std::vector<xllhost::Registration>& regs) {
  using xllhost::utf16ToUtf8;
  for (const auto& r : regs) {
    std::cout << (r.functionText.empty() ? "(no worksheet name)" : utf16ToUtf8(r.functionText))
              << '(' << utf16ToUtf8(r.argumentText) << ")\n";
    std::cout << "    category   " << Quoted(r.category) << '\n';
    std::cout << "    help       " << Quoted(r.functionHelp) << '\n';
    const auto names = r.argumentNames();
    for (size_t i = 0; i < names.size() || i < r.argumentHelp.size(); ++i) {
      std::cout << "    argument " << (i + 1) << " " << Quoted(i < names.size() ? names[i] : u"");
      if (i < r.argumentHelp.size()) std::cout << "  help " << Quoted(r.argumentHelp[i]);
      std::cout << '\n';
    }
    std::cout << "    type       " << utf16ToUtf8(r.typeText) << "   procedure "
              << utf16ToUtf8(r.procedure) << "   id " << xllhost::formatValue(Value(r.id))
              << "   macro type " << xllhost::formatValue(Value(r.macroType)) << '\n';
  }
}

json ListJson(const std::vector<xllhost::Registration>& regs) {
  using xllhost::utf16ToUtf8;
  json out = json::array();
  for (const auto& r : regs) {
    json names = json::array(), helps = json::array();
    for (const auto& n : r.argumentNames()) names.push_back(utf16ToUtf8(n));
    for (const auto& h : r.argumentHelp) helps.push_back(utf16ToUtf8(h));
    out.push_back({{"name", utf16ToUtf8(r.functionText)},
                   {"category", utf16ToUtf8(r.category)},
                   {"arguments", names},
                   {"argumentText", utf16ToUtf8(r.argumentText)},
                   {"help", utf16ToUtf8(r.functionHelp)},
                   {"argumentHelp", helps},
                   {"typeText", utf16ToUtf8(r.typeText)},
                   {"procedure", utf16ToUtf8(r.procedure)},
                   {"macroType", Number(r.macroType)},
                   {"shortcut", utf16ToUtf8(r.shortcut)},
                   {"helpTopic", utf16ToUtf8(r.helpTopic)},
                   {"id", Number(r.id)}});
  }
  return out;
}

void ListCsv(const std::vector<xllhost::Registration>& regs) {
  using xllhost::utf16ToUtf8;
  std::cout << "name,category,arguments,help,type,procedure,id\n";
  for (const auto& r : regs) {
    std::cout << CsvField(utf16ToUtf8(r.functionText)) << ',' << CsvField(utf16ToUtf8(r.category))
              << ',' << CsvField(utf16ToUtf8(r.argumentText)) << ','
              << CsvField(utf16ToUtf8(r.functionHelp)) << ',' << CsvField(utf16ToUtf8(r.typeText))
              << ',' << CsvField(utf16ToUtf8(r.procedure)) << ','
              << xllhost::formatValue(Value(r.id)) << '\n';
  }
}

// Several --eval formulas in the table format: each formula beside its value, its
// notes indented under it.
void PrintEvalTable(const std::vector<std::pair<std::string, xllhost::FormulaResult>>& results,
                    const xllhost::Workbook& book) {
  size_t width = 0;
  for (const auto& [f, r] : results) width = std::max(width, xllhost::displayWidth(f));
  for (const auto& [f, r] : results) {
    std::cout << f << std::string(width - xllhost::displayWidth(f) + 2, ' ')
              << xllhost::formatValue(r.value, &book) << '\n';
    for (size_t k = 0; k < r.messages.size(); ++k)
      std::cout << "  " << xllhost::messageKindName(r.kinds[k]) << ": " << r.messages[k] << '\n';
  }
}

int Run(int argc, char** argv) {
  Options o;
  CLI::App app(kDescription, "xllhost");
  app.footer(kFooter);
  app.allow_windows_style_options(false);  // a path such as /work/book.csv is no option
  app.add_option("ADDIN", o.addin, "The add-in to load (an .XLL)")->required();
  app.add_option("WORKBOOK", o.workbooks,
                 "CSV files or folders of them, .xlsx or .ods files: the workbook's sheets");
  // Each use of a repeatable option takes one value, so that WORKBOOKs may follow it.
  app.add_option("-e,--eval", o.evals,
                 "A formula to compute on the active sheet (repeatable); its value is printed")
      ->allow_extra_args(false);
  app.add_flag("-l,--list", o.list,
               "List the registered functions as the function wizard shows them");
  app.add_option("-m,--manager", o.manager,
                 "An add-in manager action (repeatable, in order): add (xlAutoAdd), remove "
                 "(xlAutoRemove),\n"
                 "name[=ACTION] (xlAddInManagerInfo12 with ACTION, default 1; prints the answer)")
      ->allow_extra_args(false);
  app.add_option("-f,--format", o.format, "Output format: table (default), csv or json")
      ->check(CLI::IsMember({"table", "csv", "json"}));
  app.add_option("-a,--active", o.active,
                 "The active sheet (by name, ignoring case): what --eval formulas and the "
                 "add-in's\n"
                 "xlSheetId see; by default the first sheet")
      ->allow_extra_args(false);
  app.add_flag("--strict", o.strict, "Exit with 1 when the ledger or the add-in shows any fault");
  app.add_flag("--fail-on-error", o.failOnError,
               "Exit with 3 when a cell or --eval formula shows an error the host produced\n"
               "(syntax, unknown function or sheet, cycle, invalid result), listing them on "
               "stderr");
  app.add_option("-o,--output", o.output,
                 "Also write the computed workbook to FILE.xlsx (.xlsm for a workbook with macros):\n"
                 "a spreadsheet file read is written back whole, only its formulas' cached values\n"
                 "changed to the host's results; any other workbook is written anew. Never over the\n"
                 "workbook read or the add-in; the file is replaced only once written")
      ->type_name("FILE.xlsx");
  app.add_flag("--messages-sheet", o.messagesSheet,
               "With --output: the host's messages in a last sheet \"Messages\" (cell, kind, message)");
  app.add_flag("--compare-saved", o.compareSaved,
               "Compare each computed formula with the value its .xlsx/.ods file saved; report "
               "each\ndifference on stderr and exit with 5 when any differs");
  app.add_flag("--calls", o.calls,
               "Print every callback the add-in made (function, arguments, return code) on stderr");
  app.add_option("--fail-call", o.failCalls,
                 "Fault injection: callback number N (from 1) returns RC (default 32): N[=RC]")
      ->allow_extra_args(false);
  app.add_option(
         "--fail-function", o.failFunctions,
         "Fault injection: every callback of function number F returns RC (default 32): F[=RC]")
      ->allow_extra_args(false);
  app.add_option("--error-function", o.errorFunctions,
                 "Fault injection: every callback of function F succeeds with error code E "
                 "(default 42, #N/A): F[=E]")
      ->allow_extra_args(false);
  app.add_option("-j,--threads", o.threads,
                 "Calculation threads for thread-safe functions ($), also reading a large CSV "
                 "file and writing CSV; default: the machine's processors; 1: all on the main "
                 "thread")
      ->check(CLI::Range(1u, 1024u));
  app.add_option("--now", o.now,
                 "The date and time NOW and TODAY give, in local time: YYYY-MM-DD or "
                 "YYYY-MM-DDTHH:MM[:SS] (default: the clock's)")
      ->allow_extra_args(false);
  app.add_option("--seed", o.seed,
                 "Seed of RAND, RANDBETWEEN and RANDARRAY: the same seed gives the same "
                 "numbers (default: a new one each run)");
  app.add_flag("-q,--quiet", o.quiet, "Show no progress line on standard error");
  app.add_option("--report", o.report,
                 "Also write FILE.html, one page to open in a browser: the sheets as grids with "
                 "their\nformulas and messages, the ledger and its faults by cell and function, "
                 "the callbacks,\nthe time per worksheet function (per thread with --threads "
                 "above 1) and the run")
      ->type_name("FILE.html");
  // A flag, so that a workbook may follow it: its value only as --iterate=COUNT[,CHANGE].
  CLI::Option* iterate = app.add_flag("--iterate", o.iterateValue,
                 "Compute cycles by iteration as Excel does, whatever the file says: each cycle's\n"
                 "cells again and again, at most COUNT rounds (1 to 32767), until no value changes\n"
                 "by more than CHANGE (without them: the file's setting, else 100 and 0.001)")
      ->type_name("[=COUNT[,CHANGE]]");
  app.add_flag("--no-iterate", o.noIterate,
               "A cycle is an error (#REF!) even where the file allows iterative calculation");
  app.add_option("--timeout", o.timeout,
                 "Seconds after which no further formula starts and xlAbort answers TRUE (reading "
                 "a spreadsheet file gets as long again); exit code 4\n(a number above 0; beyond 1e9, about 31 years, the same as 1e9)")
      ->check(CLI::Validator(CheckTimeout, "SECONDS", "a number of seconds greater than 0"));
  try {
    app.parse(argc, argv);
    // CLI11 gives a bare flag the value "true".
    if (iterate->count() > 0) o.iterate = o.iterateValue == "true" ? std::string() : o.iterateValue;
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    Fail(std::string(e.what()) + " (see --help)");
  }

  // A formula is text: bytes that are not UTF-8 are refused, not replaced.
  for (const std::string& f : o.evals) {
    std::size_t bad = 0;
    if (!xllhost::utf8ToUtf16Strict(f, &bad)) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(f[bad]));
      Fail("--eval: invalid UTF-8 at byte " + std::to_string(bad + 1) + " (" + byte +
           ") of the formula");
    }
  }
  // The output is checked before anything is loaded or computed: a place it cannot be
  // written, or a file it must not replace, is found at once.
  std::filesystem::path outputFile;
  if (o.messagesSheet && o.output.empty()) Fail("--messages-sheet: only with --output");
  if (!o.output.empty()) {
    if (!xllhost::workbookWritingSupported()) Fail("--output: this build of the host writes no .xlsx files");
    const std::string ext = xllhost::PathText(PathFromUtf8(o.output).extension());
    if (!std::any_of(std::begin(kOutputExtensions), std::end(kOutputExtensions),
                     [&](const char* e) { return xllhost::equalsIgnoreCase(xllhost::utf8ToUtf16(ext), xllhost::utf8ToUtf16(e)); })) {
      Fail("--output '" + o.output + "': the host writes .xlsx files (.xlsm, .xltx, .xltm as the workbook read)");
    }
    std::vector<xllhost::KeptFile> kept;
    std::error_code ec;
    for (const auto& w : o.workbooks) {
      const std::filesystem::path input = PathFromUtf8(w);
      kept.push_back({input, "the workbook read"});
      if (std::filesystem::is_directory(input, ec)) {
        for (const auto& entry : std::filesystem::directory_iterator(input, ec)) {
          kept.push_back({entry.path(), "a sheet of the workbook read"});
        }
      }
    }
    kept.push_back({PathFromUtf8(o.addin), "the add-in loaded"});
    try {
      outputFile = xllhost::checkOutputTarget(PathFromUtf8(o.output), kept);
    } catch (const xllhost::WorkbookError& e) {
      Fail(e.what());
    }
  }

  struct ManagerAction {
    std::string kind;
    Value argument;
  };
  std::vector<ManagerAction> actions;
  for (const std::string& m : o.manager) {
    if (m == "add" || m == "remove") {
      actions.push_back({m, Value()});
    } else if (m == "name" || m.rfind("name=", 0) == 0) {
      Value arg = 1.0;
      if (m.size() > 5) arg = xllhost::readInput(xllhost::utf8ToUtf16(m.substr(5))).value;
      actions.push_back({"name", arg});
    } else {
      Fail("bad --manager action '" + m + "': expected add, remove or name[=ACTION]");
    }
  }

  xllhost::Workbook book;
  // --timeout bounds the reading of spreadsheet files too (as long again as computing).
  if (o.timeout > 0) {
    xllhost::setReadingLimits(nullptr, std::chrono::steady_clock::now() +
                                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(std::min(o.timeout, 1e9))));
  }
  xllhost::phases::restart();
  try {
    if (o.workbooks.empty()) {
      book.addSheet("Sheet1");
    } else {
      std::vector<std::filesystem::path> inputs;
      for (const auto& w : o.workbooks) inputs.push_back(PathFromUtf8(w));
      // A large CSV file is read in parts on as many threads as the calculation has.
      xllhost::CsvReading reading;
      reading.threads = o.threads != 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
#if defined(__GLIBC__)
      // Each thread's malloc arena grows its heap 128 KB at a time by default, each time
      // with an mprotect that holds the process's memory map against every other
      // thread's page faults: reading the formula book's cells on 15 threads took 0.18 s
      // instead of 0.05 s. Growing by 64 MB (a thread's heap at most) keeps them apart:
      // at 8 MB the book of a million rows still spent 14% of its time waiting there
      // (4 s of system time against 2 s now; its peak the same, 100,000 rows 10% higher).
      // It also stops glibc from raising its threshold for blocks mapped of their own,
      // so large blocks freed go back to the system. One thread has no one to wait
      // for, and keeps glibc's defaults.
      if (reading.threads > 1) mallopt(M_TOP_PAD, 64 << 20);
#endif
      book = xllhost::loadWorkbook(inputs, reading);
    }
  } catch (const xllhost::WorkbookError& e) {
    if (std::string_view(e.what()).find(": reading stopped: the time given with --timeout was up") !=
        std::string_view::npos) {
      std::cerr << "xllhost: " << e.what() << '\n';
      std::exit(kExitTimeout);
    }
    Fail(e.what());
  }
  if (!outputFile.empty()) {
    try {
      const std::string wanted = xllhost::outputExtension(book);
      const std::string ext = xllhost::PathText(outputFile.extension());
      if (!xllhost::equalsIgnoreCase(xllhost::utf8ToUtf16(ext), xllhost::utf8ToUtf16(wanted))) {
        Fail("--output '" + o.output + "': the workbook read is written back as a " + wanted +
             " file" + (wanted == ".xlsm" ? " (it holds macros)" : ""));
      }
    } catch (const xllhost::WorkbookError& e) {
      Fail("--output '" + o.output + "': " + e.what());
    }
  }
  xllhost::setReadingLimits(nullptr, std::nullopt);
  xllhost::phases::mark("load");
  if (o.iterate && o.noIterate) Fail("--iterate and --no-iterate: only one of them");
  if (o.iterate) {
    const xllhost::Workbook::Iteration base =
        book.iteration().enabled ? book.iteration() : xllhost::Workbook::Iteration{};
    std::optional<xllhost::Workbook::Iteration> it = IterationFrom(*o.iterate, base);
    if (!it) Fail("--iterate: not COUNT (1 to 32767) or COUNT,CHANGE (a number from 0): " + *o.iterate);
    book.setIteration(*it);
  } else if (o.noIterate) {
    xllhost::Workbook::Iteration off = book.iteration();
    off.enabled = false;
    book.setIteration(off);
  }
  if (!o.active.empty()) {
    const IDSHEET sheet = book.sheetByName(std::string_view(o.active));
    if (sheet == 0) Fail("--active: the workbook has no sheet named '" + o.active + "'");
    book.setActiveSheet(sheet);
  }

  xllhost::HostOptions host_options;
  // The call log costs time and memory on every callback: kept only when asked for.
  const bool injecting =
      !o.failCalls.empty() || !o.failFunctions.empty() || !o.errorFunctions.empty();
  host_options.callbackLog = o.calls || injecting ? xllhost::kDefaultCallbackLog : 0;
  const auto runStart = xllhost::Watch::Clock::now();
  std::optional<xllhost::Watch::Clock::time_point> deadline;
  if (o.timeout > 0) {
    deadline = runStart + std::chrono::duration_cast<xllhost::Watch::Clock::duration>(
                              std::chrono::duration<double>(std::min(o.timeout, kLongestTimeout)));
  }
  xllhost::Watch watch(deadline, !o.quiet && xllhost::Watch::errorIsTerminal());
  host_options.notice = [&watch](const std::string& text) {
    watch.clearLine();
    std::cerr << text << '\n';
  };
  xllhost::Host host(host_options);
  // --report: the recorder stands between the evaluator and the host, and the host
  // tells it of blocks, faults and callbacks; the file is opened now, so that a path
  // that cannot be written is a bad command line.
  std::unique_ptr<xllhost::RunRecorder> recorder;
  std::ofstream reportFile;
  if (!o.report.empty()) {
    reportFile.open(PathFromUtf8(o.report), std::ios::binary | std::ios::trunc);
    if (!reportFile) Fail("--report '" + o.report + "': cannot write that file");
    recorder = std::make_unique<xllhost::RunRecorder>(host);
    host.observe(recorder.get());
  }
  unsigned calcThreads = 1;  // as the evaluator resolved --threads
  std::vector<xllhost::Registration> registered;  // for the report, before the unload
  std::vector<std::pair<std::string, std::string>> reportEvals;  // formula, value shown
  auto writeReport = [&](int code, const std::string& why) {
    if (!recorder) return;
    xllhost::ReportRun run;
    for (int i = 0; i < argc; ++i) run.commandLine.emplace_back(argv[i]);
    run.addin = o.addin;
    run.exitCode = code;
    run.exitReason = why;
    run.threads = calcThreads;
    run.seconds = std::chrono::duration<double>(xllhost::Watch::Clock::now() - runStart).count();
    const std::string ledgerText = host.report();
    run.ledgerLine = ledgerText.substr(0, ledgerText.find('\n'));
    run.alerts = host.alerts();
    run.registrations = registered.empty() ? host.registrations() : registered;
    run.evals = reportEvals;
    const auto writing = xllhost::Watch::Clock::now();
    xllhost::writeReport(reportFile, book, *recorder, run);
    const auto bytes = static_cast<long long>(reportFile.tellp());
    reportFile.close();
    if (!reportFile) {
      std::cerr << "xllhost: --report '" << o.report << "': writing failed\n";
      return;
    }
    std::cerr << "xllhost: report " << o.report << ": " << bytes << " bytes in "
              << xllhost::formatValue(Value(std::round(std::chrono::duration<double>(
                                                           xllhost::Watch::Clock::now() - writing)
                                                           .count() *
                                                       1000) /
                                            1000))
              << " s\n";
  };
  for (const auto& rule : o.failCalls) {
    auto [n, rc] = ParseRule(rule, xlretFailed, "--fail-call");
    host.inject({xllhost::Injection::Trigger::NthCallback, n, rc, xlerrNA, false});
  }
  for (const auto& rule : o.failFunctions) {
    auto [n, rc] = ParseRule(rule, xlretFailed, "--fail-function");
    host.inject({xllhost::Injection::Trigger::Function, n, rc, xlerrNA, false});
  }
  for (const auto& rule : o.errorFunctions) {
    auto [n, err] = ParseRule(rule, xlerrNA, "--error-function");
    host.inject({xllhost::Injection::Trigger::Function, n, xlretSuccess, err, false});
  }

  std::string error;
  if (!host.load(PathFromUtf8(o.addin), &error)) Fail(error);
  if (!outputFile.empty()) {  // the add-in as the host found it
    std::error_code ec;
    if (std::filesystem::equivalent(outputFile, host.addinPath(), ec) && !ec) {
      Fail("--output '" + o.output + "': is the add-in loaded (" + xllhost::PathText(host.addinPath()) +
           "): the host does not write over it");
    }
  }
  host.useCells(&book, book.activeSheet());  // what lifecycle callbacks see
  const bool json_out = o.format == "json";
  const bool csv_out = o.format == "csv";
  json doc = {{"addin", xllhost::PathText(host.addinPath())}};

  host.autoOpen();

  json manager = json::array();
  for (const auto& a : actions) {
    if (a.kind == "add" || a.kind == "remove") {
      const auto rc = a.kind == "add" ? host.autoAdd() : host.autoRemove();
      if (!rc)
        std::cerr << "xllhost: the add-in exports no "
                  << (a.kind == "add" ? "xlAutoAdd" : "xlAutoRemove") << '\n';
      manager.push_back({{"action", a.kind}, {"exported", rc.has_value()}});
      continue;
    }
    std::string why;
    const auto v = host.managerInfo(a.argument, &why);
    if (!v) {
      std::cerr << "xllhost: " << why << '\n';
      manager.push_back({{"action", "name"}, {"exported", false}});
      continue;
    }
    if (json_out) {
      manager.push_back({{"action", "name"},
                         {"argument", ValueJson(a.argument, &book)},
                         {"result", ValueJson(*v, &book)}});
    } else if (csv_out) {
      std::cout << "manager name," << CsvField(xllhost::formatValue(a.argument, &book)) << ','
                << CsvField(xllhost::formatValue(*v, &book)) << '\n';
    } else {
      std::cout << "add-in manager name (" << xllhost::formatValue(a.argument, &book)
                << "): " << xllhost::formatValue(*v, &book) << '\n';
    }
  }
  if (json_out && !actions.empty()) doc["manager"] = manager;

  if (o.list) {
    const auto regs = host.registrations();
    if (json_out) {
      doc["functions"] = ListJson(regs);
    } else if (csv_out) {
      ListCsv(regs);
    } else {
      ListTable(regs);
    }
  }

  xllhost::EvaluatorOptions evaluatorOptions{o.threads};
  if (!o.now.empty()) {
    evaluatorOptions.now = SerialFromIso(o.now);
    if (!evaluatorOptions.now) Fail("--now: not a date and time as YYYY-MM-DD[THH:MM[:SS]]: " + o.now);
  }
  if (o.seed) {
    evaluatorOptions.seed = *o.seed;
    evaluatorOptions.seeded = true;
  }
  xllhost::FunctionCaller& functions =
      recorder ? static_cast<xllhost::FunctionCaller&>(*recorder) : host;
  xllhost::Evaluator evaluator(book, functions, evaluatorOptions);
  calcThreads = evaluator.threads();
  // xlfEvaluate computes with the same engine, on the calling sheet's workbook.
  host.setFormulaEvaluator([&](std::u16string_view formula, bool threadSafeOnly) {
    xllhost::FormulaResult r = evaluator.evaluateFormula(formula, threadSafeOnly);
    return xllhost::Host::FormulaAnswer{std::move(r.value), std::move(r.notThreadSafe), r.uncalculated};
  });
  if (!o.workbooks.empty())  // what xlSheetNm writes between the brackets
    host.setBookName(PathFromUtf8(o.workbooks.front()).filename().u16string());
  std::vector<std::string> hostErrors;  // for --fail-on-error: "where shows what: why"
  bool jsonWorkbook = false;  // the workbook goes into the JSON document
  auto printWorkbook = [&] {
    if (json_out || csv_out) {  // the table shows them under each sheet
      for (const auto& m : book.messages())
        std::cerr << book.describe(m.cell) << ": " << xllhost::messageKindName(m.kind) << ": "
                  << m.text << '\n';
    }
    for (const auto& m : book.messages()) {
      if (m.kind == xllhost::MessageKind::Error)
        hostErrors.push_back(
            book.describe(m.cell) + " shows " +
            xllhost::formatValue(book.cell(m.cell.sheet, m.cell.row, m.cell.column), &book) + ": " +
            m.text);
    }
    if (json_out) {
      jsonWorkbook = true;  // written after the rest of the document, as it goes
    } else if (csv_out) {
      for (IDSHEET sheet : book.sheets()) {
        if (book.sheets().size() > 1) std::cout << "# " << book.sheetName(sheet) << '\n';
        xllhost::writeCsv(std::cout, book, sheet, calcThreads);
      }
    } else {
      xllhost::writeTables(std::cout, book);
    }
  };

  json evals = json::array();
  std::vector<std::pair<std::string, xllhost::FormulaResult>> results;
  const bool inTable = !json_out && !csv_out && o.evals.size() > 1;
  auto printEval = [&](const std::string& f, xllhost::FormulaResult r) {
    for (size_t k = 0; k < r.messages.size(); ++k) {
      if (!inTable)
        std::cerr << f << ": " << xllhost::messageKindName(r.kinds[k]) << ": " << r.messages[k]
                  << '\n';
      if (r.kinds[k] == xllhost::MessageKind::Error)
        hostErrors.push_back(f + " shows " + xllhost::formatValue(r.value, &book) + ": " +
                             r.messages[k]);
    }
    if (json_out) {
      json e = ValueJson(r.value, &book);
      e["formula"] = f;
      json messages = json::array();
      for (size_t k = 0; k < r.messages.size(); ++k)
        messages.push_back(
            {{"kind", xllhost::messageKindName(r.kinds[k])}, {"message", r.messages[k]}});
      e["messages"] = messages;
      evals.push_back(e);
    } else if (csv_out) {
      std::cout << CsvField(f) << ',' << CsvField(xllhost::formatValue(r.value, &book)) << '\n';
    } else if (!inTable) {
      std::cout << xllhost::formatValue(r.value, &book) << '\n';
    }
    results.emplace_back(f, std::move(r));
  };

  // The formulas' table, the callback log, the ledger's report, the JSON document and
  // the gate's list; the faults.
  auto printEnd = [&] {
    if (inTable) PrintEvalTable(results, book);
    if (json_out && !o.evals.empty()) doc["eval"] = evals;
    if (o.calls) {
      for (const auto& c : host.callbacks()) {
        std::cerr << "callback #" << c.number << ' ' << xllhost::FunctionName(c.xlfn) << " via "
                  << xllhost::RoadName(c.road) << ", " << c.count << " argument(s)";
        for (const auto& a : c.args)
          std::cerr << " [" << xllhost::TypeName(a.type) << ' ' << xllhost::formatValue(a.value)
                    << ']';
        std::cerr << " -> " << c.rc << '\n';
      }
    }
    const auto faults = host.faults();
    std::cerr << host.report();
    if (json_out) {
      json list = json::array();
      for (const auto& f : faults)
        list.push_back({{"kind", xllhost::FaultKindName(f.kind)}, {"message", f.message}});
      json alerts = json::array();
      for (const auto& a : host.alerts())
        alerts.push_back({{"type", a.type}, {"message", xllhost::utf16ToUtf8(a.message)}});
      doc["alerts"] = alerts;
      doc["faults"] = list;
      std::string text = doc.dump(2);
      if (jsonWorkbook) {
        // "workbook" is the document's last key: the rest is written as one, then the
        // workbook cell by cell in its place, never as one tree of its own.
        text.resize(text.size() - 2);  // the object's closing "\n}"
        std::cout << text << ",\n  \"workbook\": ";
        xllhost::writeJsonValue(std::cout, book, 2);
        std::cout << "\n}\n";
      } else {
        std::cout << text << '\n';
      }
    }
    if (o.failOnError && !hostErrors.empty()) {
      std::cerr << "xllhost: --fail-on-error: " << hostErrors.size()
                << (hostErrors.size() == 1 ? " error" : " errors") << " the host produced:\n";
      for (const std::string& e : hostErrors) std::cerr << "  " << e << '\n';
    }
    std::cout.flush();
    return faults;
  };

  // Who prints: this thread as the formulas are done, or the watch when it gives up
  // on a call that does not return (then this thread prints nothing more).
  std::mutex printing;
  bool givenUp = false, workbookPrinted = false, formulasDone = false;
  std::atomic<size_t> evalsPrinted{0};
  auto mayPrint = [&] {
    std::unique_lock<std::mutex> lock(printing);
    while (givenUp) std::this_thread::sleep_for(std::chrono::hours(1));  // the process ends
    watch.clearLine();
    return lock;
  };
  const std::string timeUpReason =
      "the time given with --timeout (" + xllhost::formatValue(Value(o.timeout)) + " s) was up";
  watch.begin(
      [&] {
        const xllhost::EvaluationProgress p = evaluator.progress();
        return xllhost::Watch::Progress{p.done + evalsPrinted, p.total + o.evals.size()};
      },
      [&] {
        host.setAbort(true);
        evaluator.stop(timeUpReason);
      },
      [&] {
        std::lock_guard<std::mutex> guard(printing);
        if (formulasDone) return;
        givenUp = true;
        evaluator.abandon();
        if (!o.workbooks.empty() && !workbookPrinted) printWorkbook();
        for (size_t k = evalsPrinted; k < o.evals.size(); ++k) {
          printEval(o.evals[k], {Value(xllhost::Nil{}), {"not computed: " + timeUpReason},
                                 {xllhost::MessageKind::Warning}});
        }
        std::cerr << "xllhost: a call still ran " << xllhost::Watch::kGrace.count()
                  << " s after the time was up: abandoned, without xlAutoClose\n";
        printEnd();
        if (recorder) {
          recorder->freeze();
          recorder->calculationEnds();
          writeReport(kExitTimeout, timeUpReason + "; a call still ran " +
                                        std::to_string(xllhost::Watch::kGrace.count()) +
                                        " s later: abandoned, without xlAutoClose");
        }
        EndNow(kExitTimeout);
      });
  if (!o.workbooks.empty()) {
    if (recorder) recorder->calculationBegins();
    xllhost::phases::mark("start");
    evaluator.evaluateAll();
    if (recorder) recorder->calculationEnds();
    auto lock = mayPrint();
    printWorkbook();
    workbookPrinted = true;
    xllhost::phases::mark("output");
  }
  int savedDiffers = 0;
  size_t savedDifferences = 0;
  {
    auto lock = mayPrint();

    if (o.compareSaved) {
      std::size_t compared = 0;
      const auto differences = xllhost::differencesFromSaved(
          book,
          [&](xllhost::Workbook::FormulaId id) {
            return evaluator.origin(id) == xllhost::Evaluator::Origin::Computed;
          },
          &compared);
      json list = json::array();
      for (const auto& d : differences) {
        // Every digit: two numbers that differ may look alike to 15.
        auto exact = [&](const Value& v) {
          return v.is<double>() ? xllhost::writeNumber(v.as<double>()) : xllhost::formatValue(v, &book);
        };
        std::cerr << "xllhost: compare-saved: " << book.describe(d.cell) << ": saved "
                  << exact(d.saved) << " (" << xllhost::typeName(d.saved)
                  << "), host " << exact(d.host) << " ("
                  << xllhost::typeName(d.host) << ")\n";
        list.push_back({{"cell", book.describe(d.cell)},
                        {"saved", ValueJson(d.saved, &book)},
                        {"host", ValueJson(d.host, &book)}});
      }
      std::cerr << "xllhost: compare-saved: " << differences.size() << " of " << compared
                << " computed cell(s) with a saved value differ\n";
      std::size_t volatileCells = 0;
      for (xllhost::Workbook::FormulaId id = 0; id < book.formulaSlots(); ++id) {
        const xllhost::Workbook::Formula* f = book.formula(id);
        if (f != nullptr && f->saved() && evaluator.origin(id) == xllhost::Evaluator::Origin::Volatile)
          ++volatileCells;
      }
      if (volatileCells > 0) {
        std::cerr << "xllhost: compare-saved: " << volatileCells
                  << " cell(s) with a volatile function (NOW, TODAY, RAND, OFFSET, INDIRECT...) or a "
                     "cycle computed by iteration in them or under them not comparable: their values "
                     "change at every calculation\n";
      }
      if (json_out) doc["notComparable"] = volatileCells;
      if (json_out) doc["savedDifferences"] = list;
      savedDiffers = differences.empty() ? 0 : kExitSavedDiffers;
      savedDifferences = differences.size();
    }
    if (!o.output.empty()) {
      try {
        xllhost::writeXlsx(book, outputFile,
                           {[&](const std::string& name) { return host.knows(name); }, o.messagesSheet});
      } catch (const xllhost::WorkbookError& e) {
        Fail(e.what());
      }
    }
  }
  for (const std::string& f : o.evals) {
    watch.checkDeadline();
    xllhost::FormulaResult r = evaluator.evaluateFormula(std::string_view(f));
    auto lock = mayPrint();
    printEval(f, std::move(r));
    ++evalsPrinted;
  }
  {
    std::lock_guard<std::mutex> guard(printing);
    formulasDone = true;
  }
  watch.end();

  host.autoClose();
  if (recorder) registered = host.registrations();
  host.unload();
  const auto faults = printEnd();
  int code = savedDiffers;
  std::string why;
  const std::string faultCount = std::to_string(faults.size()) + " fault(s)";
  if (watch.timedOut()) {
    code = kExitTimeout;
    why = timeUpReason;
  } else if (o.strict && !faults.empty()) {
    code = kExitFault;
    why = "--strict: the ledger or the add-in shows " + faultCount;
  } else if (o.failOnError && !hostErrors.empty()) {
    code = kExitHostError;
    why = "--fail-on-error: " + std::to_string(hostErrors.size()) +
          " cell(s) or formula(s) show an error the host produced";
  } else if (savedDiffers != 0) {
    why = "--compare-saved: " + std::to_string(savedDifferences) +
          " computed cell(s) differ from the value their file saved";
  } else {
    why = "done";
    if (!faults.empty()) why += "; the ledger shows " + faultCount + " (--strict makes that exit code 1)";
    if (!hostErrors.empty())
      why += "; " + std::to_string(hostErrors.size()) +
             " cell(s) or formula(s) show an error the host produced (--fail-on-error makes that "
             "exit code 3)";
  }
  if (recorder) {
    for (const auto& [f, r] : results) reportEvals.emplace_back(f, xllhost::formatValue(r.value, &book));
    writeReport(code, why);
  }
  xllhost::phases::mark("end");
#if XLLHOST_QUICK_END
  // Everything is written and the add-in is unloaded: what is left is the workbook's
  // memory, millions of blocks for a large book (0.4 s of a million rows' 15 s), which
  // the system takes back at once. Builds with a leak checker put everything away.
  reportFile.close();
  xllhost::givePagesBackSideBySide(book.largeBlocks(), calcThreads);
  xllhost::phases::mark("teardown");
  xllhost::phases::print();
  EndNow(code);
#endif
  return code;
}

// The run's phases, with what its workbook, host and add-in took to be put away.
int Finish(int code) {
  xllhost::phases::mark("teardown");
  xllhost::phases::print();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  xllhost::InstallCrashReport();  // a crash in the add-in's code: exit code 6, said where
#ifdef _WIN32
  // The command line as UTF-8, whatever the console's code page.
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  std::vector<std::string> args;
  for (int i = 0; wargv != nullptr && i < wargc; ++i) {
    const std::wstring w(wargv[i]);
    args.push_back(xllhost::utf16ToUtf8(std::u16string(w.begin(), w.end())));
  }
  if (wargv != nullptr) LocalFree(wargv);
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);  // LF, as on every other system
  _setmode(_fileno(stderr), _O_BINARY);
  if (!pointers.empty()) return Finish(Run(static_cast<int>(pointers.size()), pointers.data()));
#endif
  return Finish(Run(argc, argv));
}
