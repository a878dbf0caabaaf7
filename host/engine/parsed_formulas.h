// parsed_formulas.h: every formula of a workbook parsed once before a calculation, and
// the formulas that are copies of one another sharing one tree.
//
// A column of =B1*2, =B2*2, =B3*2 ... is one formula copied down: written with its
// references relative to its own cell (R[0]C[-1]*2), each copy reads the same. The
// formulas are grouped by that relative form (copyKey), each group is parsed once,
// and a copy's references move by the distance between its cell and the cell the tree
// was parsed for (ParsedFormulas::Form::shift). Only bounds written without `$`
// move (RefExpr::moves).
//
// The relative form comes from a scan of the text, not from the parser, so the two
// could disagree about what is a cell reference (a function name such as LOG10, a
// sheet named AB1). A group shares its tree only when, for the formula it was parsed
// from, the parser's cell references begin exactly where the scan's do; any other
// formula of the group differs from that one only inside those references, in letters
// and digits of the same shape, which the parser reads alike. A formula the scan
// cannot put in a group, one the parser refuses, and every formula beyond
// kMaxSharedForms groups is parsed on its own each time it is wanted.
//
// Ownership: ParsedFormulas owns the shared trees; a Form borrows one (valid until the
// next build() or clear()) or owns the tree parsed for it alone. Built by one caller
// (with threads of its own); afterwards const, so any number of threads may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formula.h"
#include "side_by_side.h"
#include "workbook.h"

namespace xllhost {

inline constexpr std::size_t kMaxSharedForms = std::size_t{1} << 16;

// How far a copy's relative references move: its cell less the cell its tree was parsed for.
struct Shift {
  int32_t rows = 0;
  int32_t columns = 0;
  bool none() const { return rows == 0 && columns == 0; }
};

// The area of a one-area reference as it reads in a cell `shift` away.
Area ShiftedArea(const RefExpr& ref, Shift shift);

// The relative form of a formula standing in (row, column): the text, each cell
// reference (A1, $B$2, C$3, the corners of A1:B2) replaced by a code of its shape and
// its distance from the cell, or its position where it has `$`. `starts` gets the index
// of each reference replaced. None when the text holds what the code could be mistaken
// for (U+0001).
std::optional<Text> copyKey(std::u16string_view formula, int32_t row, int32_t column,
                            std::vector<uint32_t>* starts);

class ParsedFormulas {
 public:
  class Form {
   public:
    const ParseResult& parsed() const { return *parsed_; }
    Shift shift() const { return shift_; }
    // The group it shares its tree with; none when parsed alone.
    std::optional<uint32_t> group() const { return group_; }

   private:
    friend class ParsedFormulas;
    const ParseResult* parsed_ = nullptr;
    std::unique_ptr<ParseResult> own_;
    Shift shift_;
    std::optional<uint32_t> group_;
  };

  // Every formula the workbook holds now; `threads` find the formulas' forms at once.
  void build(const Workbook& workbook, unsigned threads = 1);
  void clear();
  // Formula `id` (one the workbook holds): its group's tree, or one parsed now when it
  // has no group or came after build().
  Form form(const Workbook& workbook, Workbook::FormulaId id) const;
  std::size_t groups() const { return groups_.size(); }
  const ParseResult& groupTree(uint32_t group) const { return groups_[group].parsed; }

 private:
  static constexpr uint32_t kAlone = UINT32_MAX;
  struct Group {
    ParseResult parsed;
    int32_t row = 0;  // the cell it was parsed for
    int32_t column = 0;
  };
  std::vector<Group> groups_;
  SideBySideVector<uint32_t> groupOf_;  // by FormulaId; kAlone: parsed when wanted
};

}  // namespace xllhost
