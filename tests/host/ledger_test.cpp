// The ledger: every block handed out, its return, and the faults it reports.
#include <gtest/gtest.h>

#include <cstring>

#include "ledger.h"
#include "xlapi.h"

namespace hosttest {
namespace {

using xllhost::FaultKind;
using xllhost::Ledger;
using xllhost::Road;

// Each test gives its own ledger some blocks through HandOut, returns some of them, and checks the
// outcome, the fault counts and the report. HandOut passes ownership to the ledger and keeps only
// the raw address, which is how the tests name a block afterwards. The defaults describe a text
// obtained from xlCoerce on the wide road.
const void* HandOut(Ledger& ledger, size_t bytes = 16, int xlfn = xlCoerce | xlIntl,
                    Road road = Road::Wide, uint32_t type = xltypeStr) {
  Ledger::Block block(new std::byte[bytes]());
  // The address must be read before the move, which leaves the ledger as owner.
  const void* p = block.get();
  ledger.handOut(std::move(block), bytes, xlfn, road, type);
  return p;
}

TEST(Ledger, AReturnedBlockIsFreedOnceAndPoisoned) {
  Ledger ledger;
  const void* p = HandOut(ledger);
  EXPECT_TRUE(ledger.isOut(p));
  EXPECT_EQ(ledger.handBack(p, xltypeStr, Road::Wide, "xlFree"), Ledger::Outcome::Released);
  EXPECT_FALSE(ledger.isOut(p));
  EXPECT_TRUE(ledger.wasReturned(p));
  // HandOut zero-fills the block, so 0xDD here can only have been written by the return.
  EXPECT_EQ(static_cast<const unsigned char*>(p)[0], 0xDD);  // still mapped, poisoned
  EXPECT_TRUE(ledger.faults().empty());
  EXPECT_EQ(ledger.handedOut(), 1u);
  EXPECT_EQ(ledger.returned(), 1u);
}

TEST(Ledger, DoubleFreeAndUnknownFreeAreReportedAndChangeNothing) {
  Ledger ledger;
  const void* p = HandOut(ledger);
  const void* q = HandOut(ledger);
  ledger.handBack(p, xltypeStr, Road::Wide, "xlFree");
  EXPECT_EQ(ledger.handBack(p, xltypeStr, Road::Wide, "xlFree"), Ledger::Outcome::AlreadyReleased);
  // This address never went through handOut, so returning it is an unknown free and not a double
  // one.
  static char own[8];
  EXPECT_EQ(ledger.handBack(own, xltypeStr, Road::Wide, "xlFree"), Ledger::Outcome::NotHandedOut);
  EXPECT_EQ(ledger.count(FaultKind::DoubleFree), 1u);
  EXPECT_EQ(ledger.count(FaultKind::UnknownFree), 1u);
  EXPECT_TRUE(ledger.isOut(q));  // the other block is untouched
  const std::string report = ledger.report();
  // The number includes the xlIntl flag: xlCoerce is 0x4002 and the flag 0x2000, together 0x6002,
  // while the name is given without the flag. #1 is the serial of p, the first block handed out.
  EXPECT_NE(report.find("double free: xlFree (Excel12) of text the host already freed: text #1 "
                        "from xlCoerce (0x6002)"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("never handed out"), std::string::npos) << report;
}

TEST(Ledger, WhatIsStillOutAtUnloadIsALeak) {
  Ledger ledger;
  HandOut(ledger, 8, xlGetName | xlIntl, Road::Wide, xltypeStr);
  const void* returned = HandOut(ledger);
  HandOut(ledger, 40, xlfIndex | xlIntl, Road::Plain, xltypeRef);
  ledger.handBack(returned, xltypeStr, Road::Wide, "xlFree");
  const auto out = ledger.outstanding();
  ASSERT_EQ(out.size(), 2u);
  // Serials follow the order of handing out and are not reused: the returned block was number 2,
  // so 1 and 3 remain.
  EXPECT_EQ(out[0].serial, 1u);
  EXPECT_EQ(out[1].serial, 3u);
  // closeOut reports each outstanding block as a leak, returns how many there were, and leaves
  // none outstanding.
  EXPECT_EQ(ledger.closeOut(), 2u);
  EXPECT_EQ(ledger.count(FaultKind::Leak), 2u);
  EXPECT_TRUE(ledger.outstanding().empty());
  const std::string report = ledger.report();
  EXPECT_NE(report.find("leak: text #1 from xlGetName (0x6009) via Excel12 was never handed back"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("leak: reference #3 from xlfIndex (0x201D) via Excel4"), std::string::npos)
      << report;
}

TEST(Ledger, ABlockHandedBackOnTheOtherRoadIsFreedAndReported) {
  Ledger ledger;
  const void* p = HandOut(ledger, 16, xlCoerce, Road::Plain, xltypeStr);
  // The mismatch adds a fault but does not stop the release, so the outcome is still Released.
  EXPECT_EQ(ledger.handBack(p, xltypeStr, Road::Wide, "xlFree"), Ledger::Outcome::Released);
  EXPECT_EQ(ledger.count(FaultKind::WrongRoad), 1u);
}

TEST(Ledger, QuarantineIsBoundedSoMemoryStaysFlat) {
  Ledger ledger;
  // Far more rounds than the 4096 blocks the quarantine may hold, so older ones must leave it and
  // their addresses can come round again. A reused address has to count as out, or its next return
  // would be reported as a double free.
  for (int i = 0; i < 10000; ++i) {
    const void* p = HandOut(ledger);
    EXPECT_TRUE(ledger.isOut(p));  // even where the address was used before
    ledger.handBack(p, xltypeStr, Road::Wide, "xlFree");
  }
  EXPECT_LE(ledger.quarantined(), 4096u);
  EXPECT_TRUE(ledger.faults().empty());
  EXPECT_EQ(ledger.returned(), 10000u);
}

}  // namespace
}  // namespace hosttest
