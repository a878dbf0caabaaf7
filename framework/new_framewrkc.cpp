// new_framewrkc.cpp: see new_framewrkc.h.
#include "new_framewrkc.h"

#include <cstdlib>
#include <cstring>

#include "memorymanager.h"
#include "platform.h"
#include "xlcall32.h"

using framework_records::kRecordAlign;
using framework_records::TakeRecord;

XLOPER* TEMPSTRCONST(const char* text) noexcept {
  const size_t n = std::strlen(text);
  XLOPER* record = TakeRecord<XLOPER>(1 + n);  // record, count byte, characters
  if (record == nullptr) return nullptr;
  auto* counted = reinterpret_cast<char*>(record + 1);
  counted[0] = static_cast<char>(n & 0xFF);
  std::memcpy(counted + 1, text, n);
  record->xltype = xltypeStr;
  record->val.str = counted;
  return record;
}

XLOPER12* TEMPSTR12(const XCHAR* text) noexcept {
  const size_t n = static_cast<size_t>(lstrlenW(text));
  XLOPER12* record = TakeRecord<XLOPER12>(sizeof(XCHAR) * (1 + n));  // record, count, text
  if (record == nullptr) return nullptr;
  auto* counted = reinterpret_cast<XCHAR*>(record + 1);
  counted[0] = static_cast<XCHAR>(n & 0xFFFF);
  std::memcpy(counted + 1, text, n * sizeof(XCHAR));
  record->xltype = xltypeStr;
  record->val.str = counted;
  return record;
}

namespace {

// The host call of each record width: Excel4 for XLOPER, Excel12 for XLOPER12.
int CallHost(int xlfn, XLOPER* result, int count, XLOPER* arg = nullptr) noexcept {
  return Excel4(xlfn, result, count, arg);
}
int CallHost(int xlfn, XLOPER12* result, int count, XLOPER12* arg = nullptr) noexcept {
  return Excel12(xlfn, result, count, arg);
}

// A reference to one area of the active sheet, record and table in scratch memory.
template <class Record, class Table, class Area>
Record* ActiveReference(const Area& area) noexcept {
  Record* record = TakeRecord<Record>();
  if (record == nullptr) return nullptr;
  auto* table = reinterpret_cast<Table*>(GETTEMPMEMORYALIGNED(sizeof(Table), kRecordAlign));
  if (table == nullptr) return nullptr;
  // Success of the call does not promise the type: only a reference has a sheet,
  // and a value of another type goes back to the host.
  if (CallHost(xlSheetId, record, 0) != xlretSuccess) return nullptr;
  if (record->xltype != xltypeRef) {
    CallHost(xlFree | xlIntl, nullptr, 1, record);  // 0x6000, as every other xlFree
    return nullptr;
  }
  record->val.mref.lpmref = table;  // idSheet stays as the host wrote it
  table->count = 1;
  table->reftbl[0] = area;
  return record;
}

}  // namespace

XLOPER* TEMPACTIVEREF(uint16_t rwFirst, uint16_t rwLast, uint8_t colFirst,
                      uint8_t colLast) noexcept {
  return ActiveReference<XLOPER, XLMREF>(XLREF{rwFirst, rwLast, colFirst, colLast});
}

XLOPER12* TEMPACTIVEREF12(int32_t rwFirst, int32_t rwLast, int32_t colFirst,
                          int32_t colLast) noexcept {
  return ActiveReference<XLOPER12, XLMREF12>(XLREF12{rwFirst, rwLast, colFirst, colLast});
}

XLOPER* TEMPACTIVECELL(uint16_t row, uint8_t column) noexcept {
  return TEMPACTIVEREF(row, row, column, column);
}
XLOPER12* TEMPACTIVECELL12(int32_t row, int32_t column) noexcept {
  return TEMPACTIVEREF12(row, row, column, column);
}
XLOPER* TEMPACTIVEROW(uint16_t row) noexcept { return TEMPACTIVEREF(row, row, 0, 255); }
XLOPER12* TEMPACTIVEROW12(int32_t row) noexcept { return TEMPACTIVEREF12(row, row, 0, 16383); }
XLOPER* TEMPACTIVECOLUMN(uint8_t column) noexcept {
  return TEMPACTIVEREF(0, 65535, column, column);
}
XLOPER12* TEMPACTIVECOLUMN12(int32_t column) noexcept {
  return TEMPACTIVEREF12(0, 1048575, column, column);
}

void INITFRAMEWORK() noexcept { FREEALLTEMPMEMORY(); }
void QUITFRAMEWORK() noexcept { FREEALLTEMPMEMORY(); }

namespace {

// Releases a record's heap payload, deep for arrays; both widths.
template <class Record>
void FreeDeep(Record* record) noexcept {
  switch (record->xltype) {  // the whole type word: flagged records match nothing
    case xltypeStr:
      std::free(record->val.str);
      break;
    case xltypeRef:
      std::free(record->val.mref.lpmref);
      break;
    case xltypeMulti:
      if (record->val.array.lparray != nullptr) {
        // Negative counts (wide records) hold no elements; the element array
        // goes all the same.
        const int64_t rows = record->val.array.rows;
        const int64_t columns = record->val.array.columns;
        const int64_t n = rows > 0 && columns > 0 ? rows * columns : 0;
        for (int64_t i = 0; i < n; ++i) FreeDeep(&record->val.array.lparray[i]);
        std::free(record->val.array.lparray);
      }
      break;
    case xltypeBigData:
      std::free(record->val.bigdata.h.lpbData);
      break;
    default:
      break;
  }
}

}  // namespace

void FREEXLOPERT(XLOPER* record) noexcept { FreeDeep(record); }
void FREEXLOPER12T(XLOPER12* record) noexcept { FreeDeep(record); }

int32_t CONVERTXLREFTOXLREF12(const XLREF* source, XLREF12* destination) noexcept {
  if (source->rwLast < source->rwFirst || source->colLast < source->colFirst) return 0;
  destination->rwFirst = source->rwFirst;
  destination->rwLast = source->rwLast;
  destination->colFirst = source->colFirst;
  destination->colLast = source->colLast;
  return -1;
}

int32_t CONVERTXLREF12TOXLREF(const XLREF12* source, XLREF* destination) noexcept {
  if (source->rwLast < source->rwFirst || source->colLast < source->colFirst) return 0;
  if (source->rwFirst < 0 || source->colFirst < 0) return 0;
  if (source->rwLast >= 65536 || source->colLast >= 256) return 0;
  destination->rwFirst = static_cast<uint16_t>(source->rwFirst);
  destination->rwLast = static_cast<uint16_t>(source->rwLast);
  destination->colFirst = static_cast<uint8_t>(source->colFirst);
  destination->colLast = static_cast<uint8_t>(source->colLast);
  return -1;
}
