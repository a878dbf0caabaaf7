// new_framewrkc.h: temporary value records, freeing of the add-in's own heap
// payloads, and the conversion of rectangles between the two record widths.
//
// Temporary records (TEMP...) live in the calling thread's scratch memory
// (memorymanager.h): valid until that thread's next FREEALLTEMPMEMORY, never
// freed on their own, never flagged for the host to free. Each answers null
// when scratch memory refuses (and the active-sheet references also when the
// host does not give the sheet's identifier). A record starts on an 8-byte
// boundary; text that belongs to a record lies directly behind it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memorymanager.h"
#include "xlapi.h"

XLOPER* TEMPSTRCONST(const char* text) noexcept;  // copies; the count holds the low 8 bits
XLOPER12* TEMPSTR12(const XCHAR* text) noexcept;  // copies; the count holds the low 16 bits

// The records of one value are inline: each is one scratch request and two
// stores, and a call would cost more than the work.
namespace framework_records {

constexpr size_t kRecordAlign = 8;  // the records' natural alignment

// A record of `Record`'s size (and `extra` bytes behind it) from scratch memory.
template <class Record>
inline Record* TakeRecord(size_t extra = 0) noexcept {
  return reinterpret_cast<Record*>(GETTEMPMEMORYALIGNED(sizeof(Record) + extra, kRecordAlign));
}

// A record with its type word and one value field written; null when scratch
// memory refuses.
template <class Record, class Setter>
inline Record* Make(uint32_t type, Setter set) noexcept {
  Record* record = TakeRecord<Record>();
  if (record == nullptr) [[unlikely]]
    return nullptr;
  record->xltype = static_cast<decltype(record->xltype)>(type);
  set(record->val);
  return record;
}

}  // namespace framework_records

inline XLOPER* TEMPNUM(double number) noexcept {
  return framework_records::Make<XLOPER>(xltypeNum, [&](auto& v) { v.num = number; });
}
inline XLOPER12* TEMPNUM12(double number) noexcept {
  return framework_records::Make<XLOPER12>(xltypeNum, [&](auto& v) { v.num = number; });
}
// Points at the caller's counted string.
inline XLOPER* TEMPSTR(char* counted) noexcept {
  return framework_records::Make<XLOPER>(xltypeStr, [&](auto& v) { v.str = counted; });
}
inline XLOPER* TEMPBOOL(const int32_t& value) noexcept {
  return framework_records::Make<XLOPER>(xltypeBool,
                                         [&](auto& v) { v.xbool = value != 0 ? 1 : 0; });
}
inline XLOPER12* TEMPBOOL12(int32_t value) noexcept {
  return framework_records::Make<XLOPER12>(xltypeBool,
                                           [&](auto& v) { v.xbool = value != 0 ? 1 : 0; });
}
inline XLOPER* TEMPINT(int16_t value) noexcept {
  return framework_records::Make<XLOPER>(xltypeInt, [&](auto& v) { v.w = value; });
}
inline XLOPER12* TEMPINT12(int32_t value) noexcept {
  return framework_records::Make<XLOPER12>(xltypeInt, [&](auto& v) { v.w = value; });
}
inline XLOPER* TEMPERR(uint16_t code) noexcept {
  return framework_records::Make<XLOPER>(xltypeErr, [&](auto& v) { v.err = code; });
}
inline XLOPER12* TEMPERR12(int32_t code) noexcept {
  return framework_records::Make<XLOPER12>(xltypeErr, [&](auto& v) { v.err = code; });
}
inline XLOPER* TEMPMISSING() noexcept {
  return framework_records::Make<XLOPER>(xltypeMissing, [](auto&) {});
}
inline XLOPER12* TEMPMISSING12() noexcept {
  return framework_records::Make<XLOPER12>(xltypeMissing, [](auto&) {});
}

// References to one rectangle of the active sheet (its identifier asked of the
// host with xlSheetId), 0-based rows and columns.
XLOPER* TEMPACTIVEREF(uint16_t rwFirst, uint16_t rwLast, uint8_t colFirst,
                      uint8_t colLast) noexcept;
XLOPER12* TEMPACTIVEREF12(int32_t rwFirst, int32_t rwLast, int32_t colFirst,
                          int32_t colLast) noexcept;
XLOPER* TEMPACTIVECELL(uint16_t row, uint8_t column) noexcept;
XLOPER12* TEMPACTIVECELL12(int32_t row, int32_t column) noexcept;
XLOPER* TEMPACTIVEROW(uint16_t row) noexcept;           // columns 0..255
XLOPER12* TEMPACTIVEROW12(int32_t row) noexcept;        // columns 0..16383
XLOPER* TEMPACTIVECOLUMN(uint8_t column) noexcept;      // rows 0..65535
XLOPER12* TEMPACTIVECOLUMN12(int32_t column) noexcept;  // rows 0..1048575

// Start and end of a stretch of framework use: both reset the calling
// thread's scratch memory.
void INITFRAMEWORK() noexcept;
void QUITFRAMEWORK() noexcept;

// Release the heap payload of a record the add-in built itself (counted
// strings, reference tables, element arrays, deep for arrays, big data). Only
// bare type words match: a type carrying xlbitXLFree or xlbitDLLFree is left
// alone. Never give these a temporary record or one the host filled (that goes
// back through xlFree). The record's fields are left as they were.
void FREEXLOPERT(XLOPER* record) noexcept;
void FREEXLOPER12T(XLOPER12* record) noexcept;

// Rectangles between the widths: -1 on success, 0 (destination untouched) when
// the rectangle is inverted or the narrow form cannot hold it.
int32_t CONVERTXLREFTOXLREF12(const XLREF* source, XLREF12* destination) noexcept;
int32_t CONVERTXLREF12TOXLREF(const XLREF12* source, XLREF* destination) noexcept;
