// ledger.h: every block the host hands the add-in through a callback result, and
// every fault the host sees on the add-in's side.
//
// Excel's rule: a text, array (xltypeMulti) or reference (xltypeRef) that Excel
// fills in through Excel4/Excel12 must come back through xlFree (or as a result
// with xlbitXLFree); one that never comes back is leaked for good. The ledger
// owns each such block from the moment it is handed out, knows it by the address
// the record points at (never by trusting the record), and frees it when it comes
// back. A second return, or the return of a payload the host never filled, is
// reported and changes nothing. Returned blocks are kept, poisoned, in a bounded
// quarantine before their memory is released, so that their addresses cannot be
// reused by a later block while a stale record may still point at them.
//
// Not thread-safe by itself: the host calls it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace xllhost {

enum class Road { Plain = 4, Wide = 12 };  // Excel4 with XLOPER, Excel12 with XLOPER12
const char* RoadName(Road road);           // "Excel4" / "Excel12"

enum class FaultKind {
  DoubleFree,        // a payload handed back a second time
  UnknownFree,       // a payload the host never handed out
  Leak,              // still out when the add-in was unloaded
  WrongRoad,         // handed out on one road, handed back on the other
  InvalidResult,     // a worksheet function's result record is not a valid value
  InvalidArgument,   // a callback argument record is not a valid value
  DllFreeUnhandled,  // xlbitDLLFree on a result, but no xlAutoFree12/xlAutoFree exported
  RegistrationRefused,
  LifecycleFailed,  // a lifecycle export missing where Excel would need it, or failing
};
const char* FaultKindName(FaultKind kind);

struct Fault {
  FaultKind kind;
  std::string message;
};

struct LedgerEntry {
  uint64_t serial = 0;  // 1, 2, 3 ... in the order blocks were handed out
  int xlfn = 0;         // the function number the add-in asked with, as passed
  Road road = Road::Wide;
  uint32_t type = 0;  // xltypeStr, xltypeMulti or xltypeRef
  const void* payload = nullptr;
  size_t bytes = 0;
};

std::string DescribeEntry(const LedgerEntry& e);  // "text #3 from xlCoerce (0x6002) via Excel12"

class Ledger {
 public:
  using Block = std::unique_ptr<std::byte[]>;

  Ledger() = default;
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Takes ownership of `block` (`bytes` long); the record handed out points at its
  // first byte. Returns the entry's serial number.
  uint64_t handOut(Block block, size_t bytes, int xlfn, Road road, uint32_t type);

  enum class Outcome { Released, NotHandedOut, AlreadyReleased };
  // The add-in hands back the payload at `payload` of a record of type `type`,
  // on `road`; `how` says how ("xlFree", "result with xlbitXLFree"). Faults are
  // recorded here; the caller only learns the outcome.
  Outcome handBack(const void* payload, uint32_t type, Road road, std::string_view how);

  // True if `payload` is a block the host has out right now.
  bool isOut(const void* payload) const { return live_.count(payload) != 0; }
  // True if `payload` is a block the add-in handed back and the host still holds
  // in quarantine: a record pointing at it is stale.
  bool wasReturned(const void* payload) const { return returnedBlocks_.count(payload) != 0; }

  // At unload: every block still out becomes a Leak fault and is released.
  // Returns how many there were.
  size_t closeOut();

  void fault(FaultKind kind, std::string message);
  const std::vector<Fault>& faults() const { return faults_; }
  size_t count(FaultKind kind) const;

  std::vector<LedgerEntry> outstanding() const;  // in the order handed out
  size_t quarantined() const { return returnedBlocks_.size(); }
  uint64_t handedOut() const { return serial_; }
  uint64_t returned() const { return returned_; }

  // The report printed at exit: counts, then each fault on its own line.
  std::string report() const;

 private:
  struct Held {
    LedgerEntry entry;
    Block block;
  };
  void quarantine(Held held);

  static constexpr size_t kQuarantineBlocks = 4096;
  static constexpr size_t kQuarantineBytes = size_t{64} << 20;

  std::unordered_map<const void*, Held> live_;
  std::unordered_map<const void*, Held> returnedBlocks_;  // the quarantine
  std::deque<const void*> quarantineOrder_;
  size_t quarantineBytes_ = 0;
  uint64_t serial_ = 0;
  uint64_t returned_ = 0;
  std::vector<Fault> faults_;
};

}  // namespace xllhost
