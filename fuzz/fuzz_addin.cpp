// Fuzzer of the add-in's exports: the worksheet functions and the lifecycle
// exports called with records of every type and shape, while the stand-in for
// Excel (fuzz_standin.h) answers their callbacks as the same input says.
#include "Myfirstfunctions.h"
#include "addin_main.h"
#include "fuzz_standin.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  g_in = &in;
  {
    Arena arena;
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0:
        xlAutoOpen();
        break;
      case 1:
        xlAutoClose();
        break;
      case 2:
        xlAutoAdd();
        break;
      case 3:
        xlAutoRemove();
        break;
      case 4:
        Inspect(xlAddInManagerInfo12(arena.Record<XLOPER12>()), false, false);
        break;
      case 5:
        Inspect(XL_MYFIRST(arena.Record<XLOPER12>()), true, false);
        break;
      case 6:
        Inspect(XL_SUMRANGE(arena.Record<XLOPER>()), false, false);
        break;
      case 7:
        Inspect(XL_CIRCLEAREA(arena.Record<XLOPER>()), false, false);
        break;
      case 8: {
        // Whole sheets would mean billions of cells, one callback each:
        // FldsToString gets smaller areas (see below).
        XLOPER12* range = arena.Record<XLOPER12>(0, in.ConsumeIntegralInRange(0, 7) == 0);
        if ((range->xltype == xltypeSRef || range->xltype == xltypeRef)) {
          XLREF12& area =
              range->xltype == xltypeSRef ? range->val.sref.ref : range->val.mref.lpmref->reftbl[0];
          // Every cell costs a callback: up to a whole row (16384 cells), or
          // 4096 rows of a column, keeps a run to a fraction of a second.
          if (int64_t{area.colLast} - area.colFirst > 16 && area.rwLast - area.rwFirst > 16) {
            area.colLast = area.colFirst;
          }
          if (area.rwLast - area.rwFirst > 4095) area.rwLast = area.rwFirst + 4095;
        }
        Inspect(XL_FLDSTOSTRING_UNICODE(range, arena.Record<XLOPER>(), arena.Record<XLOPER>()),
                false, false);
        break;
      }
      default:
        Inspect(XL_FASTLOOKUP(arena.Record<XLOPER>(), arena.Record<XLOPER>(),
                              arena.Record<XLOPER>(), arena.Record<XLOPER>()),
                false, true);
        break;
    }
  }
  if (!g_out.empty()) Fault("blocks the stand-in handed out were not handed back");
  g_in = nullptr;
  return 0;
}
