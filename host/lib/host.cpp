// host.cpp: the add-in's life, its registrations and its worksheet calls.
#include "host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <list>
#include <mutex>

#include "callbacks.h"
#include "coerce.h"
#include "native_call.h"
#include "records.h"
#include "sheet_limits.h"
#include "utf.h"

namespace xllhost {

namespace {

Host* g_current = nullptr;  // guarded by HostLock()

class EmptyBook final : public CellSource {
 public:
  IDSHEET activeSheet() const override { return Host::kDefaultSheet; }
  bool hasSheet(IDSHEET sheet) const override { return sheet == Host::kDefaultSheet; }
  Value cell(IDSHEET, int32_t, int32_t) const override { return Nil{}; }
};

std::u16string Fold(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = FoldCase(c);
  return out;
}

// Fold(utf8ToUtf16(name)), for the names worksheet calls are made by: an ASCII
// name, as they all are, is folded in one pass without a conversion first.
std::u16string FoldedName(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (const char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) return Fold(utf8ToUtf16(utf8));
    out.push_back(FoldCase(static_cast<char16_t>(c)));
  }
  return out;
}

// utf16ToUtf8(name), the same way round.
std::string NameText(const std::u16string& name) {
  std::string out;
  out.reserve(name.size());
  for (const char16_t c : name) {
    if (c >= 0x80) return utf16ToUtf8(name);
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The records and scalars of one worksheet call. The call owns them all; they are
// released when the call is over, after its result has been read. Lists keep
// the addresses handed to the add-in stable, and unlike deques allocate nothing
// for the kinds of argument a call does not have.
struct ArgFrame {
  std::list<Built12> wide;
  std::list<Built4> plain;
  std::list<double> doubles;
  std::list<int16_t> shorts;
  std::list<int32_t> ints;
  std::list<std::u16string> wideTexts;
  std::list<std::string> plainTexts;
  std::vector<Slot> slots;

  void pointer(const void* p) { slots.push_back({false, reinterpret_cast<uintptr_t>(p)}); }
  void integer(int64_t n) { slots.push_back({false, static_cast<uint64_t>(n)}); }
};

// Passes one argument as its letter says. False and *why when the value cannot
// be passed that way (Excel then shows #VALUE! without calling the function).
bool PassArgument(Letter letter, const Value& given, const CellSource& cells, IDSHEET sheet,
                  ArgFrame& f, std::string* why) {
  if (IsRecordLetter(letter)) {
    Value v = given;
    uint32_t type = 0;
    if (v.is<Reference>()) {
      const Reference& ref = v.as<Reference>();
      if (!cells.hasSheet(ref.sheet)) {
        v = ErrorValue{xlerrRef};
      } else if (letter == Letter::P || letter == Letter::Q) {  // values only, never a reference
        std::string w;
        auto values = CellValues(ref, cells, &w);
        v = values ? std::move(*values) : Value(ErrorValue{xlerrValue});
      } else {
        type = ref.areas.size() == 1 && ref.sheet == sheet ? xltypeSRef : xltypeRef;
      }
    }
    if (IsWideRecordLetter(letter)) {
      auto built = Build12(v, type);
      if (!built) {
        *why = "out of memory";
        return false;
      }
      f.wide.push_back(std::move(*built));
      f.pointer(&f.wide.back().record);
    } else {
      auto built = Build4(v, type);
      if (!built) {
        *why = "out of memory";
        return false;
      }
      f.plain.push_back(std::move(*built));
      f.pointer(&f.plain.back().record);
    }
    return true;
  }

  std::string w;
  auto top = TopLeft(given, cells, &w);
  if (!top) {
    *why = w;
    return false;
  }
  const Value& v = *top;
  auto refuse = [&](const char* what) {
    *why = std::string("the value cannot be passed as ") + what;
    return false;
  };
  if (v.is<ErrorValue>()) return refuse("anything but a record (it is an error value)");
  switch (letter) {
    case Letter::B:
    case Letter::E: {
      const auto n = ToNumber(v);
      if (!n) return refuse("a number");
      if (letter == Letter::B) {
        uint64_t bits;
        std::memcpy(&bits, &*n, sizeof bits);
        f.slots.push_back({true, bits});
      } else {
        f.doubles.push_back(*n);
        f.pointer(&f.doubles.back());
      }
      return true;
    }
    case Letter::A:
    case Letter::L: {
      const auto b = ToBool(v);
      if (!b) return refuse("a boolean");
      if (letter == Letter::A) {
        f.integer(*b ? 1 : 0);
      } else {
        f.shorts.push_back(*b ? 1 : 0);
        f.pointer(&f.shorts.back());
      }
      return true;
    }
    case Letter::I:
    case Letter::H:
    case Letter::M:
    case Letter::J:
    case Letter::N: {
      const auto n = ToNumber(v);
      const bool unsigned16 = letter == Letter::H;
      const bool wide = letter == Letter::J || letter == Letter::N;
      const int64_t lo = unsigned16 ? 0 : wide ? INT32_MIN : INT16_MIN;
      const int64_t hi = unsigned16 ? UINT16_MAX : wide ? INT32_MAX : INT16_MAX;
      const auto i = n ? ToInteger(*n, lo, hi) : std::nullopt;
      if (!i) return refuse(wide ? "a 32-bit integer" : "a 16-bit integer");
      if (letter == Letter::M) {
        f.shorts.push_back(static_cast<int16_t>(*i));
        f.pointer(&f.shorts.back());
      } else if (letter == Letter::N) {
        f.ints.push_back(static_cast<int32_t>(*i));
        f.pointer(&f.ints.back());
      } else {
        f.integer(*i);
      }
      return true;
    }
    case Letter::C:
    case Letter::D: {
      const auto t = ToText(v);
      if (!t) return refuse("a text");
      std::string bytes = ToLatin1(*t);
      if (bytes.size() > static_cast<size_t>(kPlainTextMax)) bytes.resize(kPlainTextMax);
      if (letter == Letter::D)
        bytes.insert(bytes.begin(), static_cast<char>(static_cast<unsigned char>(bytes.size())));
      f.plainTexts.push_back(std::move(bytes));
      f.pointer(f.plainTexts.back().c_str());
      return true;
    }
    case Letter::CWide:
    case Letter::DWide: {
      auto t = ToText(v);
      if (!t) return refuse("a text");
      if (t->size() > static_cast<size_t>(kWideTextMax)) t->resize(kWideTextMax);
      if (letter == Letter::DWide) t->insert(t->begin(), static_cast<char16_t>(t->size()));
      f.wideTexts.push_back(std::move(*t));
      f.pointer(f.wideTexts.back().c_str());
      return true;
    }
    default:
      return refuse("this letter");
  }
}

Value FiniteOrNum(double x) {
  if (!std::isfinite(x)) return ErrorValue{xlerrNum};
  if (std::fpclassify(x) == FP_SUBNORMAL) return 0.0;
  return x;
}

// A scalar result, read as its letter says. Pointers that are null show #NUM!.
Value ReadScalarResult(Letter letter, const NativeReturn& r) {
  const void* p = reinterpret_cast<const void*>(static_cast<uintptr_t>(r.bits));
  switch (letter) {
    case Letter::B:
      return FiniteOrNum(r.number);
    case Letter::A:
      return (r.bits & 0xFFFF) != 0;
    case Letter::I:
      return static_cast<double>(static_cast<int16_t>(r.bits & 0xFFFF));
    case Letter::H:
      return static_cast<double>(static_cast<uint16_t>(r.bits & 0xFFFF));
    case Letter::J:
      return static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(r.bits)));
    default:
      break;
  }
  if (p == nullptr) return ErrorValue{xlerrNum};
  switch (letter) {
    case Letter::E:
      return FiniteOrNum(*static_cast<const double*>(p));
    case Letter::L:
      return *static_cast<const int16_t*>(p) != 0;
    case Letter::M:
      return static_cast<double>(*static_cast<const int16_t*>(p));
    case Letter::N:
      return static_cast<double>(*static_cast<const int32_t*>(p));
    case Letter::C: {
      const char* s = static_cast<const char*>(p);
      size_t n = 0;
      while (n < static_cast<size_t>(kPlainTextMax) && s[n] != 0) ++n;
      return FromLatin1(std::string_view(s, n));
    }
    case Letter::CWide: {
      const XCHAR* s = static_cast<const XCHAR*>(p);
      size_t n = 0;
      while (n < static_cast<size_t>(kWideTextMax) && s[n] != 0) ++n;
      return Text(s, n);
    }
    case Letter::D: {
      const char* s = static_cast<const char*>(p);
      return FromLatin1(std::string_view(s + 1, static_cast<unsigned char>(s[0])));
    }
    case Letter::DWide: {
      const XCHAR* s = static_cast<const XCHAR*>(p);
      const size_t n = std::min<size_t>(s[0], static_cast<size_t>(kWideTextMax));
      return Text(s + 1, n);
    }
    default:
      return ErrorValue{xlerrValue};
  }
}

}  // namespace

std::vector<std::u16string> Registration::argumentNames() const {
  std::vector<std::u16string> out;
  if (argumentText.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t comma = argumentText.find(u',', start);
    out.push_back(argumentText.substr(
        start, comma == std::u16string::npos ? std::u16string::npos : comma - start));
    if (comma == std::u16string::npos) break;
    start = comma + 1;
  }
  return out;
}

Host::Host(HostOptions options) : options_(std::move(options)), emptyBook_(new EmptyBook) {
  contexts_.push_back({emptyBook_.get(), kDefaultSheet});
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  previous_ = g_current;
  g_current = this;
}

Host::~Host() {
  unload();
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  if (g_current == this) g_current = previous_;
}

Host* Host::current() {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  return g_current;
}

void Host::notify(const std::string& text) const {
  if (options_.notice) {
    options_.notice(text);
  } else {
    std::cerr << text << '\n';
  }
}

void Host::fault(FaultKind kind, std::string message) {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  if (kind == FaultKind::RegistrationRefused) notify(message);
  ledger_.fault(kind, std::move(message));
}

const CellSource& Host::cells() const { return *contexts_.back().cells; }

IDSHEET Host::callingSheet() const { return contexts_.back().callingSheet; }

void Host::useCells(const CellSource* cells, IDSHEET sheet) {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  contexts_.front() =
      cells != nullptr ? CallContext{cells, sheet} : CallContext{emptyBook_.get(), kDefaultSheet};
}

bool Host::load(const std::filesystem::path& path, std::string* error) {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  if (module_) {
    *error = "an add-in is already loaded";
    return false;
  }
  auto module = AddInModule::Open(path, error);
  if (!module) return false;
  if (module->symbol("xlAutoOpen") == nullptr) {
    *error = "'" + PathText(path) + "' is not an add-in: it exports no xlAutoOpen";
    return false;
  }
  module_ = std::move(module);
  return true;
}

bool Host::loaded() const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  return module_ != nullptr;
}

std::filesystem::path Host::addinPath() const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  return module_ ? module_->path() : std::filesystem::path();
}

void* Host::symbol(const char* exportName) const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  return module_ ? module_->symbol(exportName) : nullptr;
}

std::optional<int> Host::lifecycle(const char* exportName) {
  void* f = symbol(exportName);
  if (f == nullptr) return std::nullopt;
  return reinterpret_cast<int (*)()>(f)();  // the lock is not held while the add-in runs
}

std::optional<int> Host::autoOpen() { return lifecycle("xlAutoOpen"); }
std::optional<int> Host::autoClose() { return lifecycle("xlAutoClose"); }
std::optional<int> Host::autoAdd() { return lifecycle("xlAutoAdd"); }
std::optional<int> Host::autoRemove() { return lifecycle("xlAutoRemove"); }

std::optional<Value> Host::managerInfo(const Value& action, std::string* error) {
  if (void* f = symbol("xlAddInManagerInfo12")) {
    auto arg = Build12(action);  // the host's; released when this call returns
    if (!arg) return std::nullopt;
    void* result = reinterpret_cast<XLOPER12* (*)(XLOPER12*)>(f)(&arg->record);
    return takeRecord(true, result, kDefaultSheet, "xlAddInManagerInfo12", error);
  }
  if (void* f = symbol("xlAddInManagerInfo")) {
    auto arg = Build4(action);
    if (!arg) return std::nullopt;
    void* result = reinterpret_cast<XLOPER* (*)(XLOPER*)>(f)(&arg->record);
    return takeRecord(false, result, kDefaultSheet, "xlAddInManagerInfo", error);
  }
  if (error != nullptr) *error = "the add-in exports no xlAddInManagerInfo12 or xlAddInManagerInfo";
  return std::nullopt;
}

void Host::unload() {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  if (!module_) return;
  ledger_.closeOut();
  registrations_.clear();
  byName_.clear();
  names_.clear();
  module_.reset();
}

Value Host::takeRecord(bool wide, void* record, IDSHEET sheet, const std::string& who,
                       std::string* message) {
  if (record == nullptr) return ErrorValue{xlerrNum};  // what other frameworks document
  const void* payload = wide ? PayloadOf(*static_cast<const XLOPER12*>(record))
                             : PayloadOf(*static_cast<const XLOPER*>(record));
  {
    std::lock_guard<std::recursive_mutex> guard(HostLock());
    if (payload != nullptr && ledger_.wasReturned(payload)) {  // stale: do not read it
      const std::string text = who + " returned a record whose payload the host has already freed";
      fault(FaultKind::InvalidResult, text);
      if (message != nullptr) *message = text;
      return ErrorValue{xlerrValue};
    }
  }
  ReadRecord r = wide ? Read12(static_cast<const XLOPER12*>(record), sheet)
                      : Read4(static_cast<const XLOPER*>(record), sheet);
  const Road road = wide ? Road::Wide : Road::Plain;
  if (!r.ok()) {
    const std::string text = who + " returned an invalid record: " + r.fault;
    fault(FaultKind::InvalidResult, text);
    if (message != nullptr) *message = text;
  }
  const uint32_t base = r.type & ~(xlbitXLFree | xlbitDLLFree);
  if ((r.type & xlbitXLFree) != 0) {
    // The add-in hands back a record the host filled earlier: free its payload now.
    if (payload != nullptr) {
      std::lock_guard<std::recursive_mutex> guard(HostLock());
      ledger_.handBack(payload, base, road, who + "'s result with xlbitXLFree");
    }
  }
  if ((r.type & xlbitDLLFree) != 0) {
    if (void* f = symbol(wide ? "xlAutoFree12" : "xlAutoFree")) {
      if (wide) {
        reinterpret_cast<void (*)(XLOPER12*)>(f)(static_cast<XLOPER12*>(record));
      } else {
        reinterpret_cast<void (*)(XLOPER*)>(f)(static_cast<XLOPER*>(record));
      }
    } else {
      fault(FaultKind::DllFreeUnhandled,
            who + " returned a record with xlbitDLLFree, but the add-in exports no " +
                (wide ? "xlAutoFree12" : "xlAutoFree"));
    }
  }
  return std::move(r.value);
}

std::vector<Registration> Host::registrations() const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  return registrations_;
}

std::optional<Registration> Host::registration(std::string_view worksheetName) const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  auto it = byName_.find(Fold(utf8ToUtf16(worksheetName)));
  if (it == byName_.end()) return std::nullopt;
  return registrations_[it->second];
}

std::optional<Value> Host::name(std::u16string_view n) const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  auto it = names_.find(Fold(n));
  if (it == names_.end()) return std::nullopt;
  return it->second.second;
}

std::vector<std::u16string> Host::nameList() const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  std::vector<std::u16string> out;
  for (const auto& [key, entry] : names_) out.push_back(entry.first);
  return out;
}

bool Host::knows(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  auto it = byName_.find(Fold(utf8ToUtf16(name)));
  return it != byName_.end() &&
         registrations_[it->second].macroType != 2;  // commands are no functions
}

Value Host::call(const std::string& name, const std::vector<Value>& args, std::string* message) {
  return call(name, args, *emptyBook_, kDefaultSheet, message);
}

Value Host::call(const std::string& name, const std::vector<Value>& args, const CellSource& cells,
                 IDSHEET sheet, std::string* message) {
  auto say = [&](std::string text) {
    if (message != nullptr) *message = std::move(text);
  };
  void* entry = nullptr;
  TypeSignature signature;  // copies: the add-in may register again while it runs
  std::string who;
  {
    std::lock_guard<std::recursive_mutex> guard(HostLock());
    auto it = byName_.find(FoldedName(name));
    if (it == byName_.end() || registrations_[it->second].macroType == 2) {
      say("unknown function '" + name + "'");
      return ErrorValue{xlerrName};
    }
    const Registration& reg = registrations_[it->second];
    entry = reg.entry;
    signature = reg.signature;
    who = NameText(reg.functionText);
  }
  const auto& letters = signature.args;
  if (args.size() > letters.size()) {
    say(who + " takes at most " + std::to_string(letters.size()) + " argument(s), given " +
        std::to_string(args.size()));
    return ErrorValue{xlerrValue};
  }
  ArgFrame frame;
  frame.slots.reserve(letters.size());
  for (size_t i = 0; i < letters.size(); ++i) {
    std::string why;
    const Value given = i < args.size() ? args[i] : Value(Missing{});
    if (!PassArgument(letters[i], given, cells, sheet, frame, &why)) {
      say(who + ", argument " + std::to_string(i + 1) + " (" + LetterText(letters[i]) +
          "): " + why);
      return ErrorValue{xlerrValue};
    }
  }

  struct Context {  // the cells the add-in's callbacks see during the call
    Host& host;
    Context(Host& h, const CellSource& c, IDSHEET s) : host(h) {
      std::lock_guard<std::recursive_mutex> guard(HostLock());
      host.contexts_.push_back({&c, s});
    }
    ~Context() {
      std::lock_guard<std::recursive_mutex> guard(HostLock());
      host.contexts_.pop_back();
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
  } context(*this, cells, sheet);

  const Letter result = signature.result;
  const ReturnKind kind = result == Letter::B ? ReturnKind::Double : ReturnKind::Integer;
  const NativeReturn r = CallNative(entry, kind, frame.slots.data(), frame.slots.size());
  if (!IsRecordLetter(result)) return ReadScalarResult(result, r);
  return takeRecord(IsWideRecordLetter(result),
                    reinterpret_cast<void*>(static_cast<uintptr_t>(r.bits)), sheet, who, message);
}

std::vector<CallbackRecord> Host::callbacks() const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  return {log_.begin(), log_.end()};
}

void Host::clearCallbacks() {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  log_.clear();
}

uint64_t Host::callbackCount() const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  return callbackCount_;
}

std::vector<Alert> Host::alerts() const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  return alerts_;
}

std::vector<Fault> Host::faults() const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  return ledger_.faults();
}

size_t Host::faultCount(FaultKind kind) const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  return ledger_.count(kind);
}

std::vector<LedgerEntry> Host::outstanding() const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  return ledger_.outstanding();
}

std::string Host::report() const {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  return ledger_.report();
}

void Host::inject(const Injection& rule) {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  injections_.push_back(rule);
}

void Host::clearInjections() {
  std::lock_guard<std::recursive_mutex> guard(HostLock());
  injections_.clear();
}

}  // namespace xllhost
