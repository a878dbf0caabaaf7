// Operarr.cpp: see Operarr.h.
#include "Operarr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "new_framewrkc.h"
#include "platform.h"
#include "xlcall32.h"

// ---- NUMARRAY ----------------------------------------------------------------

namespace {

// Slots of one dimension lower..upper, or false when the pair is inverted by
// more than one or the count does not fit.
bool SlotCount(int64_t lower, int64_t upper, size_t& count) noexcept {
  // Exactly one below lower means an empty dimension: 0..-1 gives count 0, while 0..-2 is refused.
  // The test for the smallest int64_t comes first because lower - 1 would overflow there.
  if (upper < lower) {
    if (lower == std::numeric_limits<int64_t>::min() || upper != lower - 1) return false;
    count = 0;
    return true;
  }
  // upper >= lower: the difference is exact in unsigned arithmetic.
  const uint64_t span = static_cast<uint64_t>(upper) - static_cast<uint64_t>(lower);
  // Keeps span + 1 from wrapping and the byte size of this dimension within size_t. For 0..4 the
  // span is 4 and the count 5.
  if (span >= std::numeric_limits<size_t>::max() / sizeof(double)) return false;
  count = static_cast<size_t>(span) + 1;
  return true;
}

}  // namespace

NUMARRAY::~NUMARRAY() { std::free(data_); }

// The assignment frees data_ before it takes the other array's block, so data_ must already hold
// its initial value, not garbage, when this body runs.
NUMARRAY::NUMARRAY(NUMARRAY&& other) noexcept { *this = static_cast<NUMARRAY&&>(other); }

// Frees this array's block and takes over the other's without copying elements. The source ends
// with no dimensions and bounds 0..-1, so its Contains is false for every index and it can be
// resized again.
NUMARRAY& NUMARRAY::operator=(NUMARRAY&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    dimensions_ = other.dimensions_;
    for (int d = 0; d < 2; ++d) {
      lower_[d] = other.lower_[d];
      upper_[d] = other.upper_[d];
    }
    // Without this both destructors would free the same block.
    other.data_ = nullptr;
    other.size_ = 0;
    other.dimensions_ = 0;
    other.lower_[0] = other.lower_[1] = 0;
    other.upper_[0] = other.upper_[1] = -1;
  }
  return *this;
}

// Works out the element count, takes a zeroed block and only then drops the old one, so a false
// return leaves the array as it was. Old values are not carried over on success. dimensions must
// be 1 or 2, because lower_ and upper_ have two slots. One empty dimension makes the whole array
// empty, but its bounds are still recorded.
bool NUMARRAY::Allocate(int dimensions, const int64_t* lower, const int64_t* upper) noexcept {
  size_t total = 1;
  for (int d = 0; d < dimensions; ++d) {
    size_t count = 0;
    if (!SlotCount(lower[d], upper[d], count)) return false;
    // Dividing instead of multiplying finds an overflow of total * count * sizeof(double) before
    // it happens. The count != 0 test also guards the division.
    if (count != 0 && total > std::numeric_limits<size_t>::max() / sizeof(double) / count) {
      return false;
    }
    total *= count;
  }
  double* block = nullptr;
  // An empty array has a null block and still counts as success, so null here does not mean
  // failure.
  if (total != 0) {
    block = static_cast<double*>(std::calloc(total, sizeof(double)));  // owned by this array
    if (block == nullptr) return false;                                // the old contents stay
  }
  // Nothing can fail from here on, so block, size and bounds change together.
  std::free(data_);
  data_ = block;
  size_ = total;
  dimensions_ = dimensions;
  // A one-dimensional array gets the empty range 0..-1 for its second dimension. The caller's
  // lower and upper then have only one element, so index 1 must not be read.
  for (int d = 0; d < 2; ++d) {
    lower_[d] = d < dimensions ? lower[d] : 0;
    upper_[d] = d < dimensions ? upper[d] : -1;
  }
  return true;
}

bool NUMARRAY::Resize(int64_t lower, int64_t upper) noexcept {
  const int64_t lo[1] = {lower};
  const int64_t hi[1] = {upper};
  return Allocate(1, lo, hi);
}

bool NUMARRAY::Resize(int64_t lower1, int64_t upper1, int64_t lower2, int64_t upper2) noexcept {
  const int64_t lo[2] = {lower1, lower2};
  const int64_t hi[2] = {upper1, upper2};
  return Allocate(2, lo, hi);
}

// A dimension the array does not have reports 0 here and -1 from Upper, so a loop from Lower to
// Upper runs zero times.
int64_t NUMARRAY::Lower(int dimension) const noexcept {
  return dimension >= 0 && dimension < dimensions_ ? lower_[dimension] : 0;
}

int64_t NUMARRAY::Upper(int dimension) const noexcept {
  return dimension >= 0 && dimension < dimensions_ ? upper_[dimension] : -1;
}

// Tests the number of dimensions as well as the range: a two-dimensional array answers false to a
// single index, and the other overload answers false for a one-dimensional one.
bool NUMARRAY::Contains(int64_t i) const noexcept {
  return dimensions_ == 1 && i >= lower_[0] && i <= upper_[0];
}

bool NUMARRAY::Contains(int64_t i, int64_t j) const noexcept {
  return dimensions_ == 2 && i >= lower_[0] && i <= upper_[0] && j >= lower_[1] && j <= upper_[1];
}

// ---- numeric array readers ---------------------------------------------------

namespace {

// Fail copies these texts by array size, so the trailing blanks in some of them reach the caller
// too.
constexpr const char kRowsDiffer[] = "Rows 1 array <>  Rows 2 array ";
constexpr const char kColumnsDiffer[] = "Columns 1 array <>  Columns 2 array ";
constexpr const char kNotVectors[] = "Arrays must be 1 x n or n x 1";
constexpr const char kMissingArray[] = "Missing array";
constexpr const char kArraysNonNumeric[] = "Arrays contain non-numeric items";
constexpr const char kNotVector[] = "Array must be n x 1 or 1 x n ";
constexpr const char kArrayNonNumeric[] = "Array contains non-numeric items";
constexpr const char kBadBase[] = "Index base must be 0 or 1";
constexpr const char kTooLarge[] = "Array has more than 32767 items";
constexpr const char kNoMemory[] = "Not enough memory for the values";
constexpr const char kValuesTooSmall[] = "Values array too small for input";

// Every message, with its NUL, fits the caller's buffer.
static_assert(sizeof(kRowsDiffer) <= kOperarrMessageSize);
// Equality ties the buffer size to this text of 36 characters plus its NUL. Changing either one
// alone stops the build.
static_assert(sizeof(kColumnsDiffer) == kOperarrMessageSize);  // the longest
static_assert(sizeof(kNotVectors) <= kOperarrMessageSize);
static_assert(sizeof(kMissingArray) <= kOperarrMessageSize);
static_assert(sizeof(kArraysNonNumeric) <= kOperarrMessageSize);
static_assert(sizeof(kNotVector) <= kOperarrMessageSize);
static_assert(sizeof(kArrayNonNumeric) <= kOperarrMessageSize);
static_assert(sizeof(kBadBase) <= kOperarrMessageSize);
static_assert(sizeof(kTooLarge) <= kOperarrMessageSize);
static_assert(sizeof(kNoMemory) <= kOperarrMessageSize);
static_assert(sizeof(kValuesTooSmall) <= kOperarrMessageSize);

constexpr int64_t kMaxItems = 32767;  // the readers' 16-bit signed counts

// N is deduced from the literal and includes the NUL, so no length is measured at run time. The
// readers return this void call directly, which sets ok to 0 and leaves in one statement. A null
// message drops only the text.
template <size_t N>
void Fail(const char (&text)[N], char* message, int16_t& ok) noexcept {
  if (message != nullptr) std::memcpy(message, text, N);  // the text and its NUL
  ok = 0;
}

// Exactly xltypeMulti, with an element block wherever it has elements.
bool IsArray(const XLOPER* record) noexcept {
  // The type is compared whole, not masked, so an array record with an extra flag bit such as
  // xlbitDLLFree is not accepted.
  if (record == nullptr || record->xltype != xltypeMulti) return false;
  // Widening rows first makes the product size_t arithmetic: 65535 * 65535 does not fit a 32-bit
  // int.
  const size_t n = size_t{record->val.array.rows} * record->val.array.columns;
  return n == 0 || record->val.array.lparray != nullptr;
}

// Each side is tested as well as the product, since 40000 x 0 has product 0. With both sides small
// the product decides: 181 x 181 is 32761 and passes, 200 x 200 is 40000 and does not.
bool TooLarge(const XLOPER* array) noexcept {
  const int64_t rows = array->val.array.rows;
  const int64_t columns = array->val.array.columns;
  return rows > kMaxItems || columns > kMaxItems || rows * columns > kMaxItems;
}

enum class ElementKind { kNumber, kZero, kRefused };

// How a reader takes an element: a number, 0.0 (an empty cell, where allowed),
// or not at all.
ElementKind Classify(const XLOPER& element, bool empty_is_zero) noexcept {
  // Only xltypeNum counts as a number. Integers, booleans, text and errors are refused, and so is
  // an empty cell when empty_is_zero is false.
  if (element.xltype == xltypeNum) return ElementKind::kNumber;
  if (element.xltype == xltypeNil && empty_is_zero) return ElementKind::kZero;
  return ElementKind::kRefused;
}

// The vector length of one array for the one-vector readers, or 0 if it is no
// vector of at least two elements.
int64_t VectorLength(const XLOPER* array) noexcept {
  // 1 x 5 and 5 x 1 both give 5, while 1 x 1, 2 x 3 and shapes with a zero side give 0, which the
  // caller reports as no vector.
  const int64_t rows = array->val.array.rows;
  const int64_t columns = array->val.array.columns;
  if (rows == 1 && columns > 1) return columns;
  if (rows > 1 && columns == 1) return rows;
  return 0;
}

// The one-vector readers: values sized 0..n (one_dimensional) or 0..n by 0..1.
void ReadOneVector(const XLOPER* array, NUMARRAY& values, int16_t base, char* message, int16_t& ok,
                   bool one_dimensional) noexcept {
  // base is checked before any indexing because i + base is the target slot. With n = 3, base 0
  // fills 0..2 and base 1 fills 1..3, and both fit 0..3. The slot left over keeps the 0.0 from
  // Resize.
  if (base != 0 && base != 1) return Fail(kBadBase, message, ok);
  if (!IsArray(array)) return Fail(kMissingArray, message, ok);
  const int64_t n = VectorLength(array);
  if (n == 0) return Fail(kNotVector, message, ok);
  if (n > kMaxItems) return Fail(kTooLarge, message, ok);
  // The old contents of values go here, before any element has been looked at. If a later element
  // is refused, values has its new size and holds the numbers read up to that point.
  const bool sized = one_dimensional ? values.Resize(0, n) : values.Resize(0, n, 0, 1);
  if (!sized) return Fail(kNoMemory, message, ok);
  const XLOPER* elements = array->val.array.lparray;
  for (int64_t i = 0; i < n; ++i) {
    const ElementKind kind = Classify(elements[i], true);
    if (kind == ElementKind::kRefused) return Fail(kArrayNonNumeric, message, ok);
    const double value = kind == ElementKind::kNumber ? elements[i].val.num : 0.0;
    if (one_dimensional) {
      values(i + base) = value;
    } else {
      // The two-dimensional form puts the numbers in column 1, and column 0 stays zero.
      // MAKE_ONE_COL_OPERARRAY reads from the same column.
      values(i + base, 1) = value;
    }
  }
  // Reached only when every element was accepted, so ok = 1 means values is complete.
  ok = 1;
}

}  // namespace

// Pairs two columns of equal height or two rows of equal width, element by element. The first
// array goes to column 1 of values and the second to column 2, starting at row base. values is
// resized here, so a refusal during the copy leaves it partly filled.
void READ_TWO_OPERARRAY(const XLOPER* first, const XLOPER* second, NUMARRAY& values,
                        const int16_t& base, char* message, int16_t& ok) noexcept {
  if (base != 0 && base != 1) return Fail(kBadBase, message, ok);
  if (!IsArray(first) || !IsArray(second)) return Fail(kMissingArray, message, ok);
  const auto& a = first->val.array;
  const auto& b = second->val.array;
  int64_t n = 0;
  // Two 1 x 1 arrays take this branch and give n = 1, a length the one-vector readers refuse. A 3
  // x 1 against a 1 x 3 fails both tests and is reported as not being vectors.
  if (a.columns == 1 && b.columns == 1) {
    if (a.rows != b.rows) return Fail(kRowsDiffer, message, ok);
    n = a.rows;
  } else if (a.rows == 1 && b.rows == 1) {
    if (a.columns != b.columns) return Fail(kColumnsDiffer, message, ok);
    n = a.columns;
  } else {
    return Fail(kNotVectors, message, ok);
  }
  if (n > kMaxItems) return Fail(kTooLarge, message, ok);
  // Rows 0..n leave room for either base. Row 0 stays zero with base 1, row n with base 0, and
  // column 0 in both cases.
  if (!values.Resize(0, n, 0, 2)) return Fail(kNoMemory, message, ok);
  for (int64_t i = 0; i < n; ++i) {
    // Empty cells are refused here, unlike in the other readers. Both elements are therefore
    // xltypeNum below, and val.num can be read without another test.
    if (Classify(a.lparray[i], false) == ElementKind::kRefused ||
        Classify(b.lparray[i], false) == ElementKind::kRefused) {
      return Fail(kArraysNonNumeric, message, ok);
    }
    values(i + base, 1) = a.lparray[i].val.num;
    values(i + base, 2) = b.lparray[i].val.num;
  }
  ok = 1;
}

// Leaves values one-dimensional with bounds 0..n, the form MAKE_ONE_OPERARRAY takes.
void READ_ONE_OPERARRAY(const XLOPER* array, NUMARRAY& values, const int16_t& base, char* message,
                        int16_t& ok) noexcept {
  ReadOneVector(array, values, base, message, ok, true);
}

void READ_ONE_COL_OPERARRAY(const XLOPER* array, NUMARRAY& values, const int16_t& base,
                            char* message, int16_t& ok) noexcept {
  ReadOneVector(array, values, base, message, ok, false);
}

// Copies a whole rectangle into an array the caller has already sized. values is not resized here,
// and slots outside the copied rectangle keep their contents.
void READ_MULTIOPERARRAY(const XLOPER* array, NUMARRAY& values, const int16_t& base, char* message,
                         int16_t& ok) noexcept {
  if (base != 0 && base != 1) return Fail(kBadBase, message, ok);
  if (!IsArray(array)) return Fail(kMissingArray, message, ok);
  if (TooLarge(array)) return Fail(kTooLarge, message, ok);
  const int64_t m = array->val.array.rows;
  const int64_t n = array->val.array.columns;
  // Each dimension is one unbroken range, so two opposite corners prove the whole rectangle: with
  // base 1 and a 3 x 2 input these are (1,1) and (3,2). An input with no elements needs only a
  // two-dimensional values, as it has no corners to test.
  if (values.Dimensions() != 2 ||
      (m > 0 && n > 0 &&
       !(values.Contains(base, base) && values.Contains(base + m - 1, base + n - 1)))) {
    return Fail(kValuesTooSmall, message, ok);
  }
  const XLOPER* elements = array->val.array.lparray;
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      // Elements lie row after row: with 4 columns, row 1, column 2 is element 6.
      const XLOPER& element = elements[i * n + j];
      const ElementKind kind = Classify(element, true);
      // The elements before the refused one are already in values, so after ok = 0 its contents
      // are a mixture of old and new.
      if (kind == ElementKind::kRefused) return Fail(kArraysNonNumeric, message, ok);
      values(i + base, j + base) = kind == ElementKind::kNumber ? element.val.num : 0.0;
    }
  }
  ok = 1;
}

// The size is ignored: callers share one block of 61440 bytes (0xF000), so what one writes there
// is seen by the next. If the first GlobalAlloc fails, the null is kept and returned by later
// calls too.
void* MEMALLOC(int32_t /*size*/) noexcept {
  // Initialised once per process, also when threads race for the first call
  // (the language guarantees it for a local static). The block belongs to the
  // process and is never released.
  static void* const block = GlobalAlloc(GMEM_FIXED, 0xF000);
  return block;
}

// ---- result array builders ---------------------------------------------------

namespace {

// The two overloads differ in the width of val.err, 16 bits here and the full code in XLOPER12.
// Neither releases anything the record pointed to before.
void SetError(XLOPER& record, int32_t code) noexcept {
  record.xltype = xltypeErr;
  record.val.err = static_cast<uint16_t>(code);
}

void SetError(XLOPER12& record, int32_t code) noexcept {
  record.xltype = xltypeErr;
  record.val.err = code;
}

// A failed build still gives the caller a usable record: result becomes #VALUE! and result_address
// points to it, as it does after success. Any block already taken must be freed before this call.
void BuildFailed(XLOPER& result, XLOPER*& result_address) noexcept {
  SetError(result, xlerrValue);
  result_address = &result;
}

// Whether a two-dimensional values array covers rows base..base + rows - 1 and
// columns base..base + columns - 1 (rows and columns at least 1).
bool Covers(const NUMARRAY& values, int64_t base, int64_t rows, int64_t columns) noexcept {
  // Contains with two indexes also demands a two-dimensional array, so one-dimensional values fail
  // here whatever their bounds.
  return values.Contains(base, base) && values.Contains(base + rows - 1, base + columns - 1);
}

// A zero-filled block of n element records (calloc), handed to the caller's
// result record; null when the heap has none.
XLOPER* NewElements(size_t n) noexcept {
  return static_cast<XLOPER*>(std::calloc(n, sizeof(XLOPER)));
}

// Called last by each builder, once the block is filled, so result does not refer to a half-built
// array. The largest row count comes from the header builder, 32767 + 1 = 32768, which still fits
// the unsigned 16-bit field.
void SetArray(XLOPER& result, XLOPER* block, int64_t rows, int64_t columns,
              XLOPER*& result_address) noexcept {
  result.xltype = xltypeMulti;
  result.val.array.lparray = block;
  result.val.array.rows = static_cast<uint16_t>(rows);
  result.val.array.columns = static_cast<uint16_t>(columns);
  result_address = &result;
}

void SetNumber(XLOPER& cell, double number) noexcept {
  cell.xltype = xltypeNum;
  cell.val.num = number;
}

// The length is stored in one byte, so the cap must stay at or below 255.
constexpr size_t kMaxTitle = 254;

// A counted copy of a title, cut to 254 characters, with a terminating NUL
// (malloc; owned by the element it goes into).
char* NewTitle(const char* title) noexcept {
  size_t n = 0;
  // A null title is treated as an empty one: n stays 0 and the result is a zero count followed by
  // the NUL.
  if (title != nullptr) {
    while (n < kMaxTitle && title[n] != 0) ++n;
  }
  // Two bytes more than the text, for the count in front and the NUL behind. "Rate" takes 6 bytes:
  // 4, the four letters, 0.
  auto* counted = static_cast<char*>(std::malloc(n + 2));
  if (counted == nullptr) return nullptr;
  counted[0] = static_cast<char>(static_cast<unsigned char>(n));
  if (n != 0) std::memcpy(counted + 1, title, n);
  counted[n + 1] = 0;
  return counted;
}

}  // namespace

// Copies the rectangle starting at (base, base) into a new row-ordered block. rows is only read
// here, although the one-vector builders may change it. The shape is checked before Covers, which
// needs at least one row and one column.
void MAKE_TWO_OPERARRAY(XLOPER& result, const NUMARRAY& values, int16_t& rows,
                        const int16_t& columns, const int16_t& base,
                        XLOPER*& result_address) noexcept {
  const int64_t m = rows;
  const int64_t n = columns;
  if (m < 1 || n < 1 || !Covers(values, base, m, n)) return BuildFailed(result, result_address);
  XLOPER* block = NewElements(static_cast<size_t>(m * n));  // the caller's, see the header
  if (block == nullptr) return BuildFailed(result, result_address);
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) SetNumber(block[i * n + j], values(i + base, j + base));
  }
  SetArray(result, block, m, n, result_address);
}

// Builds one row of titles above the m rows of numbers. titles must hold at least n pointers, of
// which single ones may be null.
void MAKE_TWO_HEADER_OPERARRAY(XLOPER& result, const NUMARRAY& values, const char* const* titles,
                               int16_t& rows, const int16_t& columns, const int16_t& base,
                               XLOPER*& result_address) noexcept {
  const int64_t m = rows;
  const int64_t n = columns;
  if (m < 0 || n < 1 || titles == nullptr) return BuildFailed(result, result_address);
  // With m = 0 the result is the title row alone. values is then not consulted, so even an empty
  // array will do.
  if (m > 0 && !Covers(values, base, m, n)) return BuildFailed(result, result_address);
  XLOPER* block = NewElements(static_cast<size_t>((m + 1) * n));  // the caller's
  if (block == nullptr) return BuildFailed(result, result_address);
  for (int64_t j = 0; j < n; ++j) {
    char* title = NewTitle(titles[j]);  // owned by the block's element j
    if (title == nullptr) {
      // Only titles 0..j-1 exist at this point: a failure at j = 2 frees those of elements 0 and
      // 1, then the block. Freeing the block first would lose the pointers.
      for (int64_t k = 0; k < j; ++k) std::free(block[k].val.str);
      std::free(block);
      return BuildFailed(result, result_address);
    }
    block[j].xltype = xltypeStr;
    block[j].val.str = title;
  }
  // Block row r takes values row r - 1 + base, because row 0 holds the titles. With base 1, block
  // row 1 shows values row 1.
  for (int64_t r = 1; r <= m; ++r) {
    for (int64_t j = 0; j < n; ++j) SetNumber(block[r * n + j], values(r - 1 + base, j + base));
  }
  SetArray(result, block, m + 1, n, result_address);
}

// Builds a single row or column from one-dimensional values and keeps the shape asked for. One of
// the two sides must be 1. On failure rows is left alone.
void MAKE_ONE_OPERARRAY(XLOPER& result, const NUMARRAY& values, int16_t& rows,
                        const int16_t& columns, const int16_t& base,
                        XLOPER*& result_address) noexcept {
  const int64_t m = rows;
  const int64_t n = columns;
  if (m < 1 || n < 1 || (m != 1 && n != 1)) return BuildFailed(result, result_address);
  const int64_t count = m == 1 ? n : m;
  // The first and last slots prove the whole range. For 1 x 5 with base 1 these are slots 1 and 5.
  if (!values.Contains(base) || !values.Contains(base + count - 1)) {
    return BuildFailed(result, result_address);
  }
  XLOPER* block = NewElements(static_cast<size_t>(count));  // the caller's
  if (block == nullptr) return BuildFailed(result, result_address);
  for (int64_t k = 0; k < count; ++k) SetNumber(block[k], values(k + base));
  SetArray(result, block, m, n, result_address);
  // For a row result, rows is changed to the number of items: 1 x 5 comes back with rows = 5
  // although the record itself stays 1 x 5. This waits until the record is finished, so a failed
  // call changes nothing.
  if (m == 1) rows = columns;
}

// Takes column 1 of two-dimensional values and always builds a column. A request for 1 x 5 gives a
// 5 x 1 record and sets rows to 5. With more than one row, columns is not used beyond the test
// that it is at least 1.
void MAKE_ONE_COL_OPERARRAY(XLOPER& result, const NUMARRAY& values, int16_t& rows,
                            const int16_t& columns, const int16_t& base,
                            XLOPER*& result_address) noexcept {
  const int64_t m = rows;
  const int64_t n = columns;
  if (m < 1 || n < 1) return BuildFailed(result, result_address);
  const int64_t count = m == 1 ? n : m;
  if (!values.Contains(base, 1) || !values.Contains(base + count - 1, 1)) {
    return BuildFailed(result, result_address);
  }
  XLOPER* block = NewElements(static_cast<size_t>(count));  // the caller's
  if (block == nullptr) return BuildFailed(result, result_address);
  for (int64_t k = 0; k < count; ++k) SetNumber(block[k], values(k + base, 1));
  SetArray(result, block, count, 1, result_address);
  if (m == 1) rows = columns;
}

// ---- element access ----------------------------------------------------------

namespace {

// The #N/A records of element access: written here once, read ever after.
XLOPER g_not_available{.val = {.err = static_cast<uint16_t>(xlerrNA)}, .xltype = xltypeErr};
XLOPER12 g_not_available12{.val = {.err = xlerrNA}, .xltype = xltypeErr};

// Returns a pointer into the caller's array or to the shared #N/A record. Neither is a new
// allocation, so the result is not to be freed, and an element pointer lasts only as long as the
// array's block.
template <class Record>
Record* PickElement(Record* array, int16_t row, int16_t column, Record* not_available) noexcept {
  if (array == nullptr || array->xltype != xltypeMulti || array->val.array.lparray == nullptr) {
    return not_available;
  }
  const int64_t rows = array->val.array.rows;
  const int64_t columns = array->val.array.columns;
  // Indexes count from 0: in a 3 x 4 array, row 2, column 3 is element 2 * 4 + 3 = 11, and row 3
  // gives #N/A.
  if (row < 0 || row >= rows || column < 0 || column >= columns) return not_available;
  return &array->val.array.lparray[row * columns + column];
}

}  // namespace

XLOPER* GET_ARRELEMENT(XLOPER* array, int16_t row, int16_t column) noexcept {
  return PickElement(array, row, column, &g_not_available);
}

XLOPER12* GET_ARRELEMENT12(XLOPER12* array, int16_t row, int16_t column) noexcept {
  return PickElement(array, row, column, &g_not_available12);
}

// ---- sheet references ----------------------------------------------------------

namespace {

constexpr int kCoerce = xlCoerce | xlIntl;  // 0x6002
constexpr int kFree = xlFree | xlIntl;      // 0x6000

// The widths' differences: area records, limits and the road into Excel.
template <class Record>
struct Width;

template <>
struct Width<XLOPER> {
  using MRef = XLMREF;
  // The limits have two uses: FromTable cuts a last row down to kLastRow, and the reference
  // builders report valid = 0 for a last row or column above them.
  static constexpr int32_t kLastRow = 65534;
  static constexpr int32_t kLastColumn = 254;
  static XLOPER* TypeRecord(int16_t type) noexcept { return TEMPINT(type); }
  static int Coerce(XLOPER* result, XLOPER* reference, XLOPER* type) noexcept {
    return Excel4(kCoerce, result, 2, reference, type);
  }
  static void Free(XLOPER* record) noexcept { Excel4(kFree, nullptr, 1, record); }
};

template <>
struct Width<XLOPER12> {
  using MRef = XLMREF12;
  static constexpr int32_t kLastRow = 1048576;
  static constexpr int32_t kLastColumn = 16384;
  static XLOPER12* TypeRecord(int16_t type) noexcept { return TEMPINT12(type); }
  static int Coerce(XLOPER12* result, XLOPER12* reference, XLOPER12* type) noexcept {
    return Excel12(kCoerce, result, 2, reference, type);
  }
  static void Free(XLOPER12* record) noexcept { Excel12(kFree, nullptr, 1, record); }
};

// Whether a record Excel filled can hold memory of Excel's, to go back with xlFree.
bool HoldsExcelMemory(uint32_t type) noexcept {
  // Other types, such as numbers and errors, carry their value inside the record, so no call to
  // Excel is needed for them.
  return type == xltypeStr || type == xltypeMulti || type == xltypeRef;
}

// Holds an area of either width in 32-bit fields, so the code after ReadArea need not know which
// record it came from. The zero defaults matter: CREATESUBXLOPERARRAY uses them as they are when
// its source is no reference.
struct Area {
  IDSHEET sheet = 0;
  int32_t first_row = 0;
  int32_t last_row = 0;  // bounded
  int32_t first_column = 0;
  int32_t last_column = 0;
};

template <class Record, class MRef>
bool FromTable(const MRef* table, IDSHEET sheet, Area& area) noexcept {
  // Only the first area is used, so a reference with several areas reports just that one. An empty
  // or absent table counts as unreadable.
  if (table == nullptr || table->count < 1) return false;
  const auto& first = table->reftbl[0];
  area.sheet = sheet;
  area.first_row = first.rwFirst;
  // Only the last row is limited. A last row of 65535 in an XLOPER becomes 65534, while the first
  // row and both columns pass through unchanged.
  area.last_row = first.rwLast > Width<Record>::kLastRow ? Width<Record>::kLastRow : first.rwLast;
  area.first_column = first.colFirst;
  area.last_column = first.colLast;
  return true;
}

// The sheet and first area of an xltypeRef (as it stands) or an xltypeSRef
// (coerced, then handed back); false for anything else or a failed coercion.
template <class Record>
bool ReadArea(const Record* reference, Area& area) noexcept {
  using W = Width<Record>;
  if (reference == nullptr) return false;
  if (reference->xltype == xltypeRef) {
    return FromTable<Record>(reference->val.mref.lpmref, reference->val.mref.idSheet, area);
  }
  // An xltypeSRef means the current sheet and carries no sheet id. Coercing it to xltypeRef makes
  // Excel supply one.
  if (reference->xltype != xltypeSRef) return false;
  Record* type = W::TypeRecord(static_cast<int16_t>(xltypeRef));  // scratch memory
  if (type == nullptr) return false;                              // no call without it
  Record coerced{};  // filled by Excel; Excel's until handed back below
  if (W::Coerce(&coerced, const_cast<Record*>(reference), type) != xlretSuccess) {
    return false;  // a failed call hands out nothing
  }
  const bool read = coerced.xltype == xltypeRef &&
                    FromTable<Record>(coerced.val.mref.lpmref, coerced.val.mref.idSheet, area);
  // The area table belongs to Excel, so this must follow FromTable, which has copied the numbers
  // out by now. It runs also when the record turned out unusable, since it may still hold Excel's
  // memory.
  if (HoldsExcelMemory(coerced.xltype)) W::Free(&coerced);
  return read;
}

// Returns 0 on failure and does not touch the outputs then, so callers can preset them.
// SheetIdPlus below behaves the same way, and XLOPER_VAL_OPERARRAY depends on that.
template <class Record>
IDSHEET SheetId(const Record* reference, int32_t& first_row, int32_t& first_column) noexcept {
  Area area;
  if (!ReadArea(reference, area)) return 0;
  first_row = area.first_row;
  first_column = area.first_column;
  return area.sheet;
}

template <class Record>
IDSHEET SheetIdPlus(const Record* reference, int32_t& first_row, int32_t& last_row,
                    int32_t& first_column, int32_t& last_column) noexcept {
  Area area;
  if (!ReadArea(reference, area)) return 0;
  first_row = area.first_row;
  last_row = area.last_row;
  first_column = area.first_column;
  last_column = area.last_column;
  return area.sheet;
}

}  // namespace

IDSHEET GETSHEETID(const XLOPER* reference, int32_t& first_row, int32_t& first_column) noexcept {
  return SheetId(reference, first_row, first_column);
}

IDSHEET GETSHEETID12(const XLOPER12* reference, int32_t& first_row,
                     int32_t& first_column) noexcept {
  return SheetId(reference, first_row, first_column);
}

IDSHEET GETSHEETIDPLUSS(const XLOPER* reference, int32_t& first_row, int32_t& last_row,
                        int32_t& first_column, int32_t& last_column) noexcept {
  return SheetIdPlus(reference, first_row, last_row, first_column, last_column);
}

IDSHEET GETSHEETIDPLUSS12(const XLOPER12* reference, int32_t& first_row, int32_t& last_row,
                          int32_t& first_column, int32_t& last_column) noexcept {
  return SheetIdPlus(reference, first_row, last_row, first_column, last_column);
}

// ---- one-area reference builders ---------------------------------------------

void CREATECELLREF(XLOPER* record, const IDSHEET& sheet, const int32_t& first_row,
                   const int32_t& last_row, const uint8_t& first_column, const uint8_t& last_column,
                   int32_t& valid) noexcept {
  // Set first so that both early returns report failure. Success is -1, not 1.
  valid = 0;
  if (record == nullptr) return;
  auto* table = static_cast<XLMREF*>(std::malloc(sizeof(XLMREF)));  // the caller's, see the header
  if (table == nullptr) return SetError(*record, xlerrRef);
  // The record gets a table of exactly one area. XLMREF has room for one entry, so raising count
  // would need a larger allocation.
  table->count = 1;
  table->reftbl[0] = XLREF{static_cast<uint16_t>(first_row), static_cast<uint16_t>(last_row),
                           first_column, last_column};
  record->xltype = xltypeRef;
  record->val.mref.lpmref = table;
  record->val.mref.idSheet = sheet;
  const XLREF& stored = table->reftbl[0];
  // Judged after the record is complete: with valid = 0 for a last row of 65535 or a last column
  // of 255, the record still owns its table, which must be released. Only a null record or a
  // failed malloc leaves no table.
  valid = stored.rwLast > Width<XLOPER>::kLastRow || stored.colLast > Width<XLOPER>::kLastColumn
              ? 0
              : -1;
}

void CREATERANGEREF(XLOPER* record, const IDSHEET& sheet, const int32_t& first_row,
                    const int32_t& last_row, const uint8_t& first_column,
                    const uint8_t& last_column, int32_t& valid) noexcept {
  CREATECELLREF(record, sheet, first_row, last_row, first_column, last_column, valid);
}

void CREATECELLREF12(XLOPER12* record, const IDSHEET& sheet, const int32_t& first_row,
                     const int32_t& last_row, const int32_t& first_column,
                     const int32_t& last_column, int32_t& valid) noexcept {
  valid = 0;
  if (record == nullptr) return;
  auto* table = static_cast<XLMREF12*>(std::malloc(sizeof(XLMREF12)));  // the caller's
  if (table == nullptr) return SetError(*record, xlerrRef);
  table->count = 1;
  table->reftbl[0] = XLREF12{first_row, last_row, first_column, last_column};
  record->xltype = xltypeRef;
  record->val.mref.lpmref = table;
  record->val.mref.idSheet = sheet;
  // As in CREATECELLREF, the record is already filled and owns its table when this gives 0. Rows
  // and columns are 32 bits wide here, so they are stored without narrowing.
  valid =
      last_row > Width<XLOPER12>::kLastRow || last_column > Width<XLOPER12>::kLastColumn ? 0 : -1;
}

void CREATERANGEREF12(XLOPER12* record, const IDSHEET& sheet, const int32_t& first_row,
                      const int32_t& last_row, const int32_t& first_column,
                      const int32_t& last_column, int32_t& valid) noexcept {
  CREATECELLREF12(record, sheet, first_row, last_row, first_column, last_column, valid);
}

// ---- reference dimensions and sub-references -----------------------------------

void GETXLOPERREFDIMS(const XLOPER* reference, IDSHEET& sheet, int32_t& first_row,
                      int32_t& last_row, int32_t& first_column, int32_t& last_column,
                      int32_t& found) noexcept {
  // The five outputs are written only when found becomes -1. After 0 they hold whatever the caller
  // had in them.
  found = 0;
  Area area;
  if (!ReadArea(reference, area)) return;
  sheet = area.sheet;
  first_row = area.first_row;
  last_row = area.last_row;
  first_column = area.first_column;
  last_column = area.last_column;
  found = -1;
}

// Makes a one-column reference over the source's rows. column counts from 1 within the source: if
// the source starts at column 2, column 3 gives 2 + 3 - 1 = 4. It is not compared with the
// source's width. target is overwritten without releasing what it held.
void CREATESUBXLOPERARRAY(const XLOPER* source, XLOPER* target, const uint8_t& column) noexcept {
  if (target == nullptr) return;
  Area area;  // all zero: what a source that is no reference gives
  const bool is_reference =
      source != nullptr && (source->xltype == xltypeRef || source->xltype == xltypeSRef);
  // A reference that cannot be read gives #REF!, whereas a source that is no reference continues
  // with the zero area.
  if (is_reference && !ReadArea(source, area)) return SetError(*target, xlerrRef);
  // 8-bit columns: the sum wraps modulo 256.
  const auto col = static_cast<uint8_t>(area.first_column + column - 1);
  auto* table = static_cast<XLMREF*>(std::malloc(sizeof(XLMREF)));  // the caller's, see the header
  if (table == nullptr) return SetError(*target, xlerrRef);
  table->count = 1;
  table->reftbl[0] =
      XLREF{static_cast<uint16_t>(area.first_row), static_cast<uint16_t>(area.last_row), col, col};
  *target = XLOPER{};
  target->xltype = xltypeRef;
  target->val.mref.lpmref = table;
  target->val.mref.idSheet = area.sheet;
}

void CREATESUBXLOPERARRAY12(const XLOPER12* source, XLOPER12* target,
                            const int32_t& column) noexcept {
  if (target == nullptr) return;
  Area area;
  const bool is_reference =
      source != nullptr && (source->xltype == xltypeRef || source->xltype == xltypeSRef);
  if (is_reference && !ReadArea(source, area)) return SetError(*target, xlerrRef);
  // 32-bit columns: the sum wraps modulo 2^32, worked unsigned.
  const auto col = static_cast<int32_t>(static_cast<uint32_t>(area.first_column) +
                                        static_cast<uint32_t>(column) - 1u);
  // target is still untouched here and area is a copy, so source and target may be the same
  // record.
  auto* table = static_cast<XLMREF12*>(std::malloc(sizeof(XLMREF12)));  // the caller's
  if (table == nullptr) return SetError(*target, xlerrRef);
  table->count = 1;
  table->reftbl[0] = XLREF12{area.first_row, area.last_row, col, col};
  *target = XLOPER12{};
  target->xltype = xltypeRef;
  target->val.mref.lpmref = table;
  target->val.mref.idSheet = area.sheet;
}

// ---- value collector -----------------------------------------------------------

XLOPERSTORE::~XLOPERSTORE() { std::free(records_); }

// Makes slots 0..upper usable, and -1 empties the store. Growing may move the block, so pointers
// to its records do not survive a call that enlarges it. Shrinking keeps the block and its
// capacity.
bool XLOPERSTORE::Resize(int64_t upper) noexcept {
  constexpr size_t kMaxRecords = std::numeric_limits<size_t>::max() / sizeof(XLOPER);
  if (upper < -1 || (upper >= 0 && static_cast<uint64_t>(upper) >= kMaxRecords)) return false;
  const auto wanted = static_cast<size_t>(upper + 1);
  if (wanted > capacity_) {
    // Doubling keeps repeated growth by one slot cheap: from nothing, a need for 20 records goes
    // 8, 16, 32. Near the limit it jumps to kMaxRecords instead of overflowing.
    size_t capacity = capacity_ < 8 ? 8 : capacity_;
    while (capacity < wanted) capacity = capacity > kMaxRecords / 2 ? kMaxRecords : capacity * 2;
    // The store's own block: released by the destructor.
    auto* records = static_cast<XLOPER*>(std::realloc(records_, capacity * sizeof(XLOPER)));
    if (records == nullptr) return false;  // the old block stays
    records_ = records;
    capacity_ = capacity;
  }
  const auto held = static_cast<size_t>(upper_ + 1);
  // Clears only the slots that are newly in use, including those given up by an earlier shrink.
  // The comparison also keeps wanted - held from wrapping when the store gets smaller.
  if (wanted > held) std::memset(records_ + held, 0, (wanted - held) * sizeof(XLOPER));
  upper_ = upper;
  return true;
}

// Collects the numeric cells of a reference into one column, skipping cells of other types. The
// result's array lies inside store, so store must outlive the result and stay unresized while it
// is in use, and the result's block is not freed separately.
void XLOPER_VAL_OPERARRAY(const XLOPER* reference, XLOPER* result, XLOPERSTORE& store) noexcept {
  if (result == nullptr) return;
  // FALSE is set first as the answer for every early return below. It is replaced by the array
  // only at the very end.
  result->xltype = xltypeBool;
  result->val.xbool = 0;
  if (reference == nullptr || (reference->xltype != xltypeRef && reference->xltype != xltypeSRef)) {
    return;
  }
  int32_t first_row = 0;
  int32_t last_row = 0;
  int32_t first_column = 0;
  int32_t last_column = 0;
  // When the area cannot be read the bounds stay 0: one row, FALSE below.
  const IDSHEET sheet = GETSHEETIDPLUSS(reference, first_row, last_row, first_column, last_column);
  // A single row is answered with FALSE whatever its width. The 64-bit sum cannot overflow.
  if (int64_t{last_row} - first_row + 1 == 1) return;
  // Cuts an earlier use of the store down to slot 0. That slot is not used for values: the numbers
  // start at slot 1.
  if (!store.Resize(0)) return;
  constexpr int64_t kMaxNumbers = 65535;  // what an XLOPER array's rows can count
  int64_t count = 0;
  // Goes down each column before moving right, which fixes the order of the collected numbers.
  for (int64_t c = first_column; c <= last_column; ++c) {
    for (int64_t r = first_row; r <= last_row; ++r) {
      XLOPER cell{};
      int32_t valid = 0;
      const auto row = static_cast<int32_t>(r);
      const auto col = static_cast<uint8_t>(c);
      CREATECELLREF(&cell, sheet, row, row, col, col, valid);  // cell's block: freed below
      // valid is 0 for a column above the limit as well as for a failed malloc. Either one ends
      // the whole collection with FALSE, even if numbers were found before.
      if (valid == 0) {
        FREEXLOPERT(&cell);
        return;
      }
      XLOPER value{};  // filled by Excel; handed back with xlFree once read
      // No target type is passed, so Excel returns the cell's value in its own type and text is
      // not turned into a number.
      const int code = Excel4(kCoerce, &value, 1, &cell);
      // Freed before the code is tested, so the continue below cannot leak the table.
      std::free(cell.val.mref.lpmref);
      if (code != xlretSuccess) continue;  // a failed call hands out nothing
      bool refused = false;
      if (value.xltype == xltypeNum) {
        // Number 65536 makes the whole result FALSE instead of a shortened list.
        if (count == kMaxNumbers || !store.Resize(count + 1)) {
          refused = true;
        } else {
          // Incremented before storing, so the first number lands in slot 1, which Resize(count +
          // 1) has just made available.
          ++count;
          store[static_cast<size_t>(count)].xltype = xltypeNum;
          store[static_cast<size_t>(count)].val.num = value.val.num;
        }
      }
      // value goes back to Excel before the return for a refusal, which is why refused is only
      // noted above.
      Excel4(kFree, nullptr, 1, &value);
      if (refused) return;
    }
  }
  if (count == 0) return;
  result->xltype = xltypeMulti;
  // Taken after the last Resize, since an address from inside the loop could be stale once the
  // block has moved.
  result->val.array.lparray = &store[1];
  result->val.array.rows = static_cast<uint16_t>(count);
  result->val.array.columns = 1;
}
