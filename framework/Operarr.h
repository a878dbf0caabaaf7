// Operarr.h: the framework's array and reference helpers.
//
//  - NUMARRAY, the numeric array the readers fill and the builders read;
//  - the numeric array readers (READ_...), which turn an xltypeMulti record into
//    a NUMARRAY and report a short fixed message when the input is unusable;
//  - MEMALLOC, one fixed block of global memory for the whole process;
//  - the result array builders (MAKE_...), which turn a NUMARRAY into the
//    xltypeMulti record a worksheet function hands to Excel;
//  - element access (GET_ARRELEMENT), the sheet-reference readers (GETSHEETID,
//    GETSHEETIDPLUSS), the one-area reference builders (CREATECELLREF,
//    CREATERANGEREF), reference dimensions (GETXLOPERREFDIMS), one-column
//    sub-references (CREATESUBXLOPERARRAY) and the value collector
//    (XLOPER_VAL_OPERARRAY, with its value store XLOPERSTORE).
//
// Rules for every routine here:
//  - Nothing throws, nothing allocates with new; failures are answered as each
//    group below says. A null record pointer counts as "not of the wanted type".
//  - Type tests compare the whole type word with one type code: a type word that
//    carries xlbitXLFree or xlbitDLLFree matches nothing.
//  - Rows and columns count from 0, as in the C API. XLOPER areas hold 16-bit
//    unsigned rows and 8-bit unsigned columns, XLOPER12 areas 32-bit signed ones.
//  - The plain routines call Excel through Excel4, the 12 forms through Excel12.
//    A call counts as done only when it returns xlretSuccess (0) AND its result
//    has the type that was asked for: Excel's success does not promise the
//    type. A result of another type is treated as a failure and goes back with
//    xlFree only when it can hold memory of Excel's (text, array, reference).
//    A failed call (code other than 0) is never handed back.
//  - The coercions of an xltypeSRef take their type record (TEMPINT(8) /
//    TEMPINT12(8)) from the calling thread's scratch memory, one record per
//    coercion; the caller resets scratch memory (FREEALLTEMPMEMORY) as it does
//    for its own temporary records. When scratch memory refuses, the routine
//    answers as for a failed coercion and makes no call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xlapi.h"

// ---- NUMARRAY ----------------------------------------------------------------

// Doubles in one or two dimensions, each dimension with inclusive signed 64-bit
// bounds (slots = upper - lower + 1, which may be 0), stored in one contiguous
// row-major block (the second index varies fastest).
//
// Ownership: the array owns its block (calloc) and frees it when it is resized
// or destroyed. It is moved, never copied. A NUMARRAY is owned by whoever
// declared it; the readers and builders only take it by reference.
class NUMARRAY {
 public:
  NUMARRAY() noexcept = default;  // no dimension, no slot
  ~NUMARRAY();
  NUMARRAY(const NUMARRAY&) = delete;
  NUMARRAY& operator=(const NUMARRAY&) = delete;
  NUMARRAY(NUMARRAY&& other) noexcept;
  NUMARRAY& operator=(NUMARRAY&& other) noexcept;

  // Gives the array new bounds, discarding its contents: every slot reads 0.0.
  // Answers false, and leaves bounds and contents as they were, when a bound
  // pair is inverted by more than one (upper < lower - 1), when the slot count
  // does not fit in memory, or when the block cannot be had.
  bool Resize(int64_t lower, int64_t upper) noexcept;
  bool Resize(int64_t lower1, int64_t upper1, int64_t lower2, int64_t upper2) noexcept;

  int Dimensions() const noexcept { return dimensions_; }  // 0, 1 or 2
  // Bounds of dimension 0 (the first) or 1; 0 and -1 for a dimension it lacks.
  int64_t Lower(int dimension) const noexcept;
  int64_t Upper(int dimension) const noexcept;
  size_t Size() const noexcept { return size_; }  // slots in all
  double* Data() noexcept { return data_; }       // null while there is no slot
  const double* Data() const noexcept { return data_; }

  // Whether the index (pair) lies inside the bounds of a one- (two-)
  // dimensional array.
  bool Contains(int64_t i) const noexcept;
  bool Contains(int64_t i, int64_t j) const noexcept;

  // Slot access. The caller keeps the indexes inside the bounds (Contains).
  double& operator()(int64_t i) noexcept { return data_[i - lower_[0]]; }
  double operator()(int64_t i) const noexcept { return data_[i - lower_[0]]; }
  double& operator()(int64_t i, int64_t j) noexcept { return data_[Offset(i, j)]; }
  double operator()(int64_t i, int64_t j) const noexcept { return data_[Offset(i, j)]; }

 private:
  bool Allocate(int dimensions, const int64_t* lower, const int64_t* upper) noexcept;
  size_t Offset(int64_t i, int64_t j) const noexcept {
    return static_cast<size_t>(i - lower_[0]) * static_cast<size_t>(upper_[1] - lower_[1] + 1) +
           static_cast<size_t>(j - lower_[1]);
  }

  double* data_ = nullptr;
  size_t size_ = 0;
  int dimensions_ = 0;
  int64_t lower_[2] = {0, 0};
  int64_t upper_[2] = {-1, -1};
};

// ---- numeric array readers ---------------------------------------------------
//
// Arguments: the array record(s), read only and never changed; the NUMARRAY to
// size and fill; the index base (added to an element's 0-based position); the
// caller's message buffer; the ok flag.
//
// The message buffer must hold kOperarrMessageSize (37) bytes: on failure one
// fixed message of at most 36 characters and its NUL are copied into it; on
// success it is left untouched. The ok flag is set by every call: 1 on success,
// 0 on failure. Read it first.
//
// Refused before anything is written to the values array:
//   "Index base must be 0 or 1"         a base other than 0 and 1
//   "Missing array"                     a record that is not exactly xltypeMulti
//                                       (or one with rows and columns but no
//                                       element block)
//   "Array has more than 32767 items"   more than 32,767 rows, columns or elements
//   "Not enough memory for the values"  the values array cannot be sized
// and the shape and element messages listed at each reader. A failure found
// while filling leaves the values array sized, holding the values stored before
// the failing element and 0.0 in every other slot.
//
// Elements: xltypeNum gives its number; xltypeNil (an empty cell) gives 0.0,
// except in READ_TWO_OPERARRAY, which refuses it; every other type is refused.

constexpr size_t kOperarrMessageSize = 37;

// Two vectors of equal length n (both one column, or both one row) into a
// two-dimensional array sized 0..n by 0..2: the first vector in column 1, the
// second in column 2, element i at row i + base. Column 0 and the row left free
// by the base stay 0.0. Messages, in the order of the checks once both are
// arrays: "Rows 1 array <>  Rows 2 array ", "Columns 1 array <>  Columns 2 array ",
// "Arrays must be 1 x n or n x 1"; then "Arrays contain non-numeric items".
void READ_TWO_OPERARRAY(const XLOPER* first, const XLOPER* second, NUMARRAY& values,
                        const int16_t& base, char* message, int16_t& ok) noexcept;

// One vector of at least two elements into a one-dimensional array sized 0..n,
// element i in slot i + base. Messages: "Array must be n x 1 or 1 x n ",
// "Array contains non-numeric items".
void READ_ONE_OPERARRAY(const XLOPER* array, NUMARRAY& values, const int16_t& base, char* message,
                        int16_t& ok) noexcept;

// As READ_ONE_OPERARRAY, into a two-dimensional array sized 0..n by 0..1,
// element i at (i + base, 1).
void READ_ONE_COL_OPERARRAY(const XLOPER* array, NUMARRAY& values, const int16_t& base,
                            char* message, int16_t& ok) noexcept;

// An m x n array of any shape into a two-dimensional array the caller has
// already sized: element (i, j) at (i + base, j + base). The values array is not
// resized; it must cover rows base..base + m - 1 and columns base..base + n - 1,
// else "Values array too small for input" and nothing is written. Element
// message: "Arrays contain non-numeric items".
void READ_MULTIOPERARRAY(const XLOPER* array, NUMARRAY& values, const int16_t& base, char* message,
                         int16_t& ok) noexcept;

// One block of 61,440 bytes of fixed global memory (GlobalAlloc, GMEM_FIXED),
// allocated by the first call of the process (once, even when threads race for
// it) and returned by every call. The size is ignored; the contents are not
// initialised. The block belongs to the process and is never released. Null if
// that one allocation failed.
void* MEMALLOC(int32_t size) noexcept;

// ---- result array builders ---------------------------------------------------
//
// Each fills the caller's result record as an xltypeMulti array of number cells
// (no flag bits) and stores &result in result_address. The element block comes
// from calloc; the header builder's title strings from malloc, each laid out as
// a counted 8-bit string with a terminating NUL.
//
// Ownership: the block and the title strings belong to the caller. Excel reads
// them after the worksheet function has returned; the caller releases them
// afterwards with FREEXLOPERT(&result), which frees the titles, then the block.
//
// On failure the caller gets the result record set to the error value #VALUE!
// (xltypeErr, xlerrValue), which can go to Excel as is and which FREEXLOPERT
// leaves alone; result_address is &result; rows is unchanged; nothing stays
// allocated. Failures: rows or columns below 1 (the header builder accepts 0
// rows: its result is the title row alone); a values array of the wrong
// dimension count or one that does not cover every index read; no titles; a
// shape MAKE_ONE_OPERARRAY cannot hold; no memory.

// rows x columns cells, element (i, j) = values(i + base, j + base).
void MAKE_TWO_OPERARRAY(XLOPER& result, const NUMARRAY& values, int16_t& rows,
                        const int16_t& columns, const int16_t& base,
                        XLOPER*& result_address) noexcept;

// A title row above rows x columns number cells: element j of the first row is
// the text titles[j] (its first 254 characters; a null or empty title gives a
// string of count 0), element (r, j) for r >= 1 = values(r - 1 + base, j + base).
// The result has rows + 1 rows.
void MAKE_TWO_HEADER_OPERARRAY(XLOPER& result, const NUMARRAY& values, const char* const* titles,
                               int16_t& rows, const int16_t& columns, const int16_t& base,
                               XLOPER*& result_address) noexcept;

// A vector (rows or columns equal to 1) of a one-dimensional array, shaped as
// passed in: element k = values(k + base). When rows is 1, the column count is
// written into rows, so rows reads the element count afterwards. Other shapes
// are refused.
void MAKE_ONE_OPERARRAY(XLOPER& result, const NUMARRAY& values, int16_t& rows,
                        const int16_t& columns, const int16_t& base,
                        XLOPER*& result_address) noexcept;

// Column 1 of a two-dimensional array as one result column of n cells: element
// k = values(k + base, 1). n is rows, or the column count when rows is 1 (then
// also written into rows).
void MAKE_ONE_COL_OPERARRAY(XLOPER& result, const NUMARRAY& values, int16_t& rows,
                            const int16_t& columns, const int16_t& base,
                            XLOPER*& result_address) noexcept;

// ---- element access ----------------------------------------------------------

// Element (row, column) of an xltypeMulti record, from its element block. A
// position outside the array, or a record that is not exactly xltypeMulti (or
// has no element block), gives the #N/A record: xltypeErr, xlerrNA, one record
// per width kept for the life of the process. The caller may hand it to Excel
// as is but never writes to it or frees it.
XLOPER* GET_ARRELEMENT(XLOPER* array, int16_t row, int16_t column) noexcept;
XLOPER12* GET_ARRELEMENT12(XLOPER12* array, int16_t row, int16_t column) noexcept;

// ---- sheet-reference readers ---------------------------------------------------
//
// The sheet identifier and the first area of a reference. xltypeRef is read as
// it stands, without a call; xltypeSRef (the active sheet) is coerced into a
// full reference (xlCoerce|xlIntl, 0x6002, two arguments: the reference and
// TEMPINT(8) / TEMPINT12(8)), read, and handed back with xlFree|xlIntl
// (0x6000, one argument) before the routine returns; Excel's record never
// leaves the routine. Answer 0, outputs unwritten: any other type, a full
// reference without an area table, a failed coercion.
//
// The last row given back is bounded: above 65,534 (XLOPER) or 1,048,576
// (XLOPER12) it reads that bound.

IDSHEET GETSHEETID(const XLOPER* reference, int32_t& first_row, int32_t& first_column) noexcept;
IDSHEET GETSHEETID12(const XLOPER12* reference, int32_t& first_row, int32_t& first_column) noexcept;
IDSHEET GETSHEETIDPLUSS(const XLOPER* reference, int32_t& first_row, int32_t& last_row,
                        int32_t& first_column, int32_t& last_column) noexcept;
IDSHEET GETSHEETIDPLUSS12(const XLOPER12* reference, int32_t& first_row, int32_t& last_row,
                          int32_t& first_column, int32_t& last_column) noexcept;

// ---- one-area reference builders ---------------------------------------------
//
// Fill `record` as an xltypeRef to one area on `sheet`. The XLOPER forms keep
// the low 16 bits of the rows. The valid flag reads -1, or 0 when the stored
// last row exceeds 65,534 / 1,048,576 or the stored last column exceeds
// 254 / 16,384 (the record is filled all the same).
//
// Ownership: the area block (XLMREF / XLMREF12, malloc) belongs to the caller,
// who releases it with free, or FREEXLOPERT / FREEXLOPER12T on the record, once
// Excel no longer needs the record. When the block cannot be had the record is
// set to the error value #REF! (xltypeErr, xlerrRef), which points at nothing,
// and the valid flag reads 0. The CELL and RANGE forms are the same routine.

void CREATECELLREF(XLOPER* record, const IDSHEET& sheet, const int32_t& first_row,
                   const int32_t& last_row, const uint8_t& first_column, const uint8_t& last_column,
                   int32_t& valid) noexcept;
void CREATERANGEREF(XLOPER* record, const IDSHEET& sheet, const int32_t& first_row,
                    const int32_t& last_row, const uint8_t& first_column,
                    const uint8_t& last_column, int32_t& valid) noexcept;
void CREATECELLREF12(XLOPER12* record, const IDSHEET& sheet, const int32_t& first_row,
                     const int32_t& last_row, const int32_t& first_column,
                     const int32_t& last_column, int32_t& valid) noexcept;
void CREATERANGEREF12(XLOPER12* record, const IDSHEET& sheet, const int32_t& first_row,
                      const int32_t& last_row, const int32_t& first_column,
                      const int32_t& last_column, int32_t& valid) noexcept;

// ---- reference dimensions and sub-references -----------------------------------

// The sheet and the bounds of the first area of a reference (last row bounded
// as above), read as GETSHEETIDPLUSS reads them. The found flag reads -1 when
// they were read; 0, outputs unwritten, otherwise.
void GETXLOPERREFDIMS(const XLOPER* reference, IDSHEET& sheet, int32_t& first_row,
                      int32_t& last_row, int32_t& first_column, int32_t& last_column,
                      int32_t& found) noexcept;

// Fills `target` as an xltypeRef to one column of the source's first area: the
// same sheet and rows (last row bounded as above), and the column
// first column + column - 1, where column counts from 1. The sum wraps: modulo
// 256 in the XLOPER form (8-bit columns), modulo 2^32 in the XLOPER12 form. The
// column is not compared with the area's width. A source that is no reference
// gives a reference to row 0 and column (column - 1) on sheet 0.
//
// Ownership: the target's column block (malloc) belongs to the caller, who
// releases it (free, or FREEXLOPERT / FREEXLOPER12T on the target) once Excel
// no longer needs the target. When the area cannot be had (a failed coercion of
// an xltypeSRef, a full reference without an area table) or the block cannot be
// allocated, the target is the error value #REF! (xltypeErr, xlerrRef): a valid
// value that points at nothing, which Excel answers like any error value
// (MATCH passes it on) and which needs no release.
void CREATESUBXLOPERARRAY(const XLOPER* source, XLOPER* target, const uint8_t& column) noexcept;
void CREATESUBXLOPERARRAY12(const XLOPER12* source, XLOPER12* target,
                            const int32_t& column) noexcept;

// ---- value collector -----------------------------------------------------------

// The value store of XLOPER_VAL_OPERARRAY: XLOPER records 0..Upper(), growable,
// keeping its records when it grows. It holds number records only, so its
// records own no payload.
//
// Ownership: the store belongs to the caller and owns its block (realloc),
// released when the store is destroyed. A result that points into the store is
// valid until the store is resized or destroyed.
class XLOPERSTORE {
 public:
  XLOPERSTORE() noexcept = default;  // no record: Upper() is -1
  ~XLOPERSTORE();
  XLOPERSTORE(const XLOPERSTORE&) = delete;
  XLOPERSTORE& operator=(const XLOPERSTORE&) = delete;

  // Records 0..upper, keeping the first ones; new records are all zero. False,
  // with the store unchanged, when upper is below -1 or memory is short.
  bool Resize(int64_t upper) noexcept;
  int64_t Upper() const noexcept { return upper_; }
  XLOPER* Data() noexcept { return records_; }
  XLOPER& operator[](size_t index) noexcept { return records_[index]; }

 private:
  XLOPER* records_ = nullptr;
  size_t capacity_ = 0;
  int64_t upper_ = -1;
};

// Asks Excel for the value of every cell of a referenced area (xlCoerce|xlIntl,
// one argument, on a one-cell reference made with CREATECELLREF; each value goes
// back with xlFree once read) and gathers the numbers, column by column and top
// to bottom, into store records 1..count; the result becomes an xltypeMulti of
// count rows and 1 column pointing at store record 1. Record 0 is never written.
//
// The result is the boolean FALSE (xltypeBool, 0), which can go to Excel as is,
// when: the reference is neither xltypeRef nor xltypeSRef, or its area cannot
// be read; the area has one row; a cell reference is flagged invalid (the walk
// reaches column 255) or cannot be built; the area holds no number; more than
// 65,535 numbers (what `rows` can count) turn up; the store cannot grow. The
// walk ends at the first of these; the store then keeps what was gathered.
// Cells whose value cannot be had are skipped.
void XLOPER_VAL_OPERARRAY(const XLOPER* reference, XLOPER* result, XLOPERSTORE& store) noexcept;
