// criteria.h: the criteria of COUNTIF, SUMIF, AVERAGEIF and the *IFS functions.
//
// A criterion is a value or a text with an optional comparison in front:
//   5, TRUE, #N/A     the cells equal to it; a number also matches a text that reads
//                     as that number ("5" is counted by 5, and 5 by "5")
//   "=x", "x"         texts equal to x without case, with the wildcards ? (one
//                     character), * (any run) and ~ (the next ? * ~ is plain)
//   "<>x"             every cell not matched by "=x", empty cells included
//   "<5", ">=x"       numbers against a number, texts against a text (no wildcards);
//                     the other kinds never match
//   "", "="           empty cells (and texts of no characters)
//   "<>"              cells that are not empty
// A criterion given as an empty cell is taken as "" (the empty cells).
#pragma once

#include <string>
#include <vector>

#include "args.h"

namespace xllhost {
struct CriteriaIndex;
}

namespace xllhost::fn {

class Criterion {
 public:
  Criterion(const Value& criterion, const Env& env);
  bool matches(const Value& cell) const;
  // Whether an empty cell matches: when it cannot, a walk may skip the empty cells.
  bool matchesEmpty() const { return matches(Value()); }
  // The same answers from an index of the range (criteria_cache.h) built in the same
  // date system: how many of its cells match, empty ones included; and the positions of
  // the non-empty cells that match, in order (into `out`, emptied first), for a
  // criterion no empty cell matches (false: this one is left to a scan).
  double countIn(const CriteriaIndex& index) const;
  bool positionsIn(const CriteriaIndex& index, std::vector<int64_t>& out) const;

 private:
  enum class Op : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };
  enum class Kind : uint8_t { Number, Text, Bool, Error, Empty };
  bool equalsValue(const Value& cell) const;
  // The non-empty cells of `index` that equalsValue() (`how` Eq) or the comparison `how`
  // (not Ne) holds for: their number, their positions appended to `out` if given.
  int64_t matchingIn(const CriteriaIndex& index, Op how, std::vector<int64_t>* out) const;
  Op op_ = Op::Eq;
  Kind kind_ = Kind::Empty;
  double number_ = 0;
  bool bool_ = false;
  int32_t error_ = 0;
  Text text_;
  bool wild_ = false;
  const Env& env_;
};

// The functions over criteria (their rows are in math.cpp and statistical.cpp).
// Ranges of the *IFS functions must all have one shape (#VALUE! otherwise); SUMIF's
// and AVERAGEIF's sum range takes the shape of the criteria range from its top-left.
Value SumIf(Env& env, Args& args);
Value SumIfs(Env& env, Args& args);
Value CountIf(Env& env, Args& args);
Value CountIfs(Env& env, Args& args);
Value AverageIf(Env& env, Args& args);
Value AverageIfs(Env& env, Args& args);
Value MaxIfs(Env& env, Args& args);
Value MinIfs(Env& env, Args& args);

}  // namespace xllhost::fn
