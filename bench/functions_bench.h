// functions_bench.h: the sizes the worksheet functions' benchmarks use, and the
// whole-column join run on its own.
#pragma once

#include <cstddef>

namespace bench {

constexpr size_t kJoinCells = 1000;        // cells of the joined range, each with a text
constexpr long kLookupRows = 1000;         // rows of the lookup table
constexpr long kSmallLookupRows = 10;      // a table so small that MATCH costs next to nothing
constexpr int kWholeColumnRows = 1048576;  // a whole column of the wide sheet

// Joins a whole column (its first kJoinCells rows hold texts, the rest are
// empty) once, and prints the time and the process's peak memory before and
// after. Returns 0, or 1 when the join went wrong.
int RunWholeColumn();

}  // namespace bench
