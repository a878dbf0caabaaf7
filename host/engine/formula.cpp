/*
 * Turns the text of a spreadsheet formula into an expression tree and holds the text helpers that
 * go with it. parseFormula builds one Parser and calls formula(), which descends from binary
 * operators through signs, postfix '%' and intersections to single operands; call arguments and
 * parentheses climb back to the top through expr(). The parsing methods share one cursor, i_, and
 * an attempt that may be abandoned, such as tryReference, puts it back before returning. A syntax
 * error travels as a thrown Failure holding a text index, and leaves parseFormula as a ParseError
 * holding a column. The functions after the parser mostly go the other way, writing numbers,
 * cells, areas, sheet names and errors in formula notation, and both directions draw on
 * kErrorTexts and cellShape.
 */
#include "formula.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "utf.h"

namespace xllhost {

namespace {

// One table serves reading (errorLiteral, errorFromText) and writing (errorText), so a new error
// needs one entry here and the array size raised. errorLiteral takes the first entry that matches
// at the cursor; no text here is a prefix of another, so the order does not matter, and a new text
// should keep it that way.
constexpr std::array<std::pair<int32_t, std::u16string_view>, 8> kErrorTexts = {{
    {xlerrNull, u"#NULL!"},
    {xlerrDiv0, u"#DIV/0!"},
    {xlerrValue, u"#VALUE!"},
    {xlerrRef, u"#REF!"},
    {xlerrName, u"#NAME?"},
    {xlerrNum, u"#NUM!"},
    {xlerrNA, u"#N/A"},
    {xlerrSpill, u"#SPILL!"},
}};

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
// Characters of names: function names and unquoted sheet names.
bool isWordChar(char16_t c) {
  // The test for 0x80 and above also lets surrogate halves through, so a character outside the
  // basic plane passes as two word characters.
  return isAsciiLetter(c) || isDigit(c) || c == u'_' || c == u'.' || c >= 0x80;
}

// A text of letters and digits that names a cell inside the sheet ("XFD1048576"):
// used to tell an out-of-range reference from an unknown name, and to quote sheet names.
enum class CellShape { None, Inside, Outside };
CellShape cellShape(std::u16string_view w) {
  std::size_t i = 0;
  while (i < w.size() && isAsciiLetter(w[i])) ++i;
  std::size_t letters = i;
  while (i < w.size() && isDigit(w[i])) ++i;
  // Letters alone, digits alone, or anything after the digits is not a cell shape: "ABC", "12" and
  // "A1B" all give None.
  if (letters == 0 || i == letters || i != w.size()) return CellShape::None;
  int64_t column = 0;
  // The loop stops as soon as the value passes the limit, so a long word cannot overflow the sum.
  // XFD gives 24*676 + 6*26 + 4 = 16384, the last column; "Sheet1" passes the limit at its fourth
  // letter and is Outside.
  for (std::size_t k = 0; k < letters && column <= kMaxColumns; ++k) {
    column = column * 26 + (foldCase(w[k]) - u'a' + 1);
  }
  int64_t row = 0;
  for (std::size_t k = letters; k < w.size() && row <= kMaxRows; ++k)
    row = row * 10 + (w[k] - u'0');
  // Row 0 counts as Outside, so "A0" is reported as a reference beyond the sheet and not as an
  // unknown name.
  return column <= kMaxColumns && row >= 1 && row <= kMaxRows ? CellShape::Inside
                                                              : CellShape::Outside;
}

struct Failure {  // thrown inside the parser only; parseFormula turns it into a ParseError
  // Counts UTF-16 units from the start of the text, a leading '=' included; columnAt turns it into
  // the column that is shown.
  std::size_t index;
  std::string message;
};

// Recursive descent over a view of the text, which must outlive the parser. Each parsing method
// starts at i_ and leaves it just after what it consumed; trailing spaces are skipped by whoever
// looks next.
class Parser {
 public:
  // The text is scanned once for surrogates, so that in the common case columnAt and indexOfColumn
  // are plain arithmetic and need not count from the start for each node.
  Parser(std::u16string_view text, std::vector<uint32_t>* corners) : s_(text), corners_(corners) {
    for (char16_t c : s_) {
      if (c >= 0xD800 && c <= 0xDFFF) surrogates_ = true;
    }
  }

  // Columns are 1-based and count code points, not UTF-16 units. Without surrogates index 4 is
  // column 5; with one surrogate pair before it, it is column 4.
  int32_t columnAt(std::size_t index) const {
    if (!surrogates_) return static_cast<int32_t>(index + 1);
    return static_cast<int32_t>(codePointCount(s_.substr(0, index)) + 1);
  }

  Expr formula() {
    if (peek() == u'=') ++i_;
    // The limit applies to what follows the '=', leading spaces included, and the error points at
    // the first character beyond it.
    if (s_.size() - i_ > kMaxFormulaLength) {
      fail(i_ + kMaxFormulaLength, "formula longer than 8192 characters");
    }
    skipSpaces();
    if (atEnd()) fail(i_, "empty formula");
    Expr e = expr(0);
    skipSpaces();
    // Whatever expr could not take as an operator or operand ends up here, such as the second
    // number in "1 2" or a stray ')'.
    if (!atEnd()) fail(i_, "unexpected " + show(i_) + " after the expression");
    return e;
  }

 private:
  [[noreturn]] void fail(std::size_t index, std::string message) const {
    throw Failure{index, std::move(message)};
  }

  bool atEnd() const { return i_ >= s_.size(); }
  // Past the end it returns 0, which equals no character the grammar looks for, so callers can
  // compare without a bounds check. A zero character in the text looks the same, which is why the
  // end itself is tested with atEnd.
  char16_t peek(std::size_t ahead = 0) const {
    return i_ + ahead < s_.size() ? s_[i_ + ahead] : char16_t{0};
  }
  void skipSpaces() {
    while (!atEnd() && (s_[i_] == u' ' || s_[i_] == u'\t' || s_[i_] == u'\n' || s_[i_] == u'\r'))
      ++i_;
  }
  // "'x'" for the character at index, "the end" past it.
  std::string show(std::size_t index) const {
    if (index >= s_.size()) return "end of formula";
    std::size_t n = 1;
    // Both halves of a surrogate pair are taken, so that the conversion to UTF-8 gets a whole
    // character.
    if (s_[index] >= 0xD800 && s_[index] <= 0xDBFF && index + 1 < s_.size()) n = 2;
    std::string out = "'";  // built by appending: gcc 12 -O3 misreads "x" + string
    out += utf16ToUtf8(s_.substr(index, n));
    return out += "'";
  }

  // Nodes keep a column, not an index; where an error must later point at a finished node,
  // indexOfColumn converts it back.
  Expr make(std::size_t start, decltype(Expr::node) node) const {
    return Expr{std::move(node), columnAt(start)};
  }

  Expr expr(int depth) {
    skipSpaces();
    // Call arguments and parentheses pass depth + 1, so this bounds how deep they can nest and,
    // with that, the recursion they cause. The check stands before the descent into binary.
    if (depth > kMaxNesting) fail(i_, "more than 64 nested levels");
    return binary(depth, 0);
  }

  // The operator of precedence `level` at i_, or an empty view.
  std::u16string_view operatorAt(int level) const {
    // Rows run from the loosest operators to the tightest. Within a row "<>" and "<=" stand before
    // "<", or "<=" would be read as "<" with a stray "=" after it. Shorter rows are filled up with
    // empty views, which must be skipped because an empty view would match anywhere.
    static constexpr std::u16string_view kLevels[][6] = {
        {u"<>", u"<=", u">=", u"=", u"<", u">"}, {u"&"}, {u"+", u"-"}, {u"*", u"/"}, {u"^"}};
    for (std::u16string_view op : kLevels[level]) {
      if (!op.empty() && s_.substr(i_, op.size()) == op) return op;
    }
    return {};
  }

  static constexpr int kBinaryLevels = 5;

  // A run of operands joined by operators of one precedence level, left to right.
  Expr binary(int depth, int level) {
    // Beyond the last level come the signs, so they bind tighter than '^': -2^2 is (-2)^2.
    if (level == kBinaryLevels) return unary(depth);
    skipSpaces();
    std::size_t start = i_;
    Expr first = binary(depth, level + 1);
    // One node holds the whole run: 1-2+3 becomes the operands 1, 2, 3 with the operators "-",
    // "+". There is always one operand more than there are operators, and columns runs parallel to
    // ops so that each operator has its own position.
    OpExpr run;
    for (;;) {
      skipSpaces();
      std::u16string_view op = operatorAt(level);
      if (op.empty()) break;
      run.ops.push_back(utf16ToUtf8(op));
      run.columns.push_back(columnAt(i_));
      i_ += op.size();
      skipSpaces();
      if (atEnd()) fail(i_, "expected an operand after '" + run.ops.back() + "'");
      // The first operand moves into the run only once an operator has been seen. Without an
      // operator it is still intact and is returned below without a wrapping node, which keeps a
      // plain operand from gaining one node per level.
      if (run.operands.empty()) run.operands.push_back(std::move(first));
      run.operands.push_back(binary(depth, level + 1));
    }
    if (run.ops.empty()) return first;
    return make(start, std::move(run));
  }

  // Prefix signs, then an operand with its postfix '%'. A run of signs is one sign:
  // '+' changes nothing (Excel's =+TRUE is TRUE), an odd count of '-' negates, and an
  // even one ("--") still makes a number of its operand (--TRUE is 1), as the two
  // negations in turn would.
  Expr unary(int depth) {
    skipSpaces();
    std::size_t start = i_;
    bool negative = false;
    bool minus = false;
    bool signs = false;
    int32_t signColumn = columnAt(i_);
    // '@' applies to everything unary reads after it, further signs and '%' included: @A1% is '@'
    // applied to A1%.
    if (peek() == u'@') {
      ++i_;
      skipSpaces();
      if (atEnd()) fail(i_, "expected an operand after '@'");
      OpExpr op{OpExpr::Form::Prefix, {"@"}, {signColumn}, {}};
      op.operands.push_back(unary(depth));
      return make(start, std::move(op));
    }
    while (peek() == u'+' || peek() == u'-') {
      if (peek() == u'-') {
        negative = !negative;
        minus = true;
      }
      signs = true;
      ++i_;
      skipSpaces();
    }
    if (atEnd()) fail(i_, signs ? "expected an operand after the sign" : "expected an expression");
    if (!signs) return postfix(depth);
    // A sign before a literal is folded into the constant, so -5 is one value and not an operator
    // on 5, and --5 is simply 5. The row range test keeps the 1 of -1:3 from being taken as a
    // number. A '%' after the literal is still read, by postfixOn.
    if ((isDigit(peek()) || peek() == u'.') && !rowRangeAt(i_)) {
      return postfixOn(make(start, Value(signed_(negative, number()))));
    }
    // The operand takes its '%' before the sign applies. An '@' after signs, as in -@A1, has to go
    // back through unary, because postfix does not know it.
    Expr operand = peek() == u'@' ? unary(depth) : postfix(depth);
    // The whole run of signs shrinks to one operator: "---A1" gives "-", "+--A1" gives "--",
    // "++A1" gives "+". The column is that of the first sign.
    OpExpr op{OpExpr::Form::Prefix, {negative ? "-" : minus ? "--" : "+"}, {signColumn}, {}};
    op.operands.push_back(std::move(operand));
    return make(start, std::move(op));
  }

  // Zero keeps its positive sign, so -0 in a formula is the same constant as 0.
  static double signed_(bool negative, double x) { return negative && x != 0 ? -x : x; }

  // Tells the row range 1:3 from the number 1: digits with a ':' directly after them, no space
  // between.
  bool rowRangeAt(std::size_t j) const {
    while (j < s_.size() && isDigit(s_[j])) ++j;
    return j < s_.size() && s_[j] == u':';
  }

  Expr postfix(int depth) { return postfixOn(intersection(depth)); }

  // References joined by spaces (A1:C3 B2:B9): their intersection. A space before
  // anything that cannot begin a reference is only a space.
  Expr intersection(int depth) {
    std::size_t start = i_;
    Expr first = primary(depth);
    // Other kinds, such as numbers, texts and operator expressions, cannot be the left side of an
    // intersection, so a space after them is left for the caller.
    if (!std::holds_alternative<RefExpr>(first.node) && !std::holds_alternative<CallExpr>(first.node) &&
        !std::holds_alternative<NameExpr>(first.node) &&
        !std::holds_alternative<TableRefExpr>(first.node)) {
      return first;
    }
    OpExpr run;
    for (;;) {
      std::size_t save = i_;
      skipSpaces();
      const char16_t c = peek();
      const bool startsReference =
          i_ > save && (isAsciiLetter(c) || c == u'$' || c == u'\'' || c == u'(' || c == u'[');
      if (!startsReference) {
        // The cursor goes back to before the spaces, as if nothing had been looked at, and the
        // callers skip them again before the next operator.
        i_ = save;
        break;
      }
      run.ops.push_back(" ");
      // The operator here is the space itself, so its column is that of the first space after the
      // left operand.
      run.columns.push_back(columnAt(save));
      if (run.operands.empty()) run.operands.push_back(std::move(first));
      run.operands.push_back(primary(depth));
    }
    if (run.ops.empty()) return first;
    return make(start, std::move(run));
  }

  Expr postfixOn(Expr e) {
    std::size_t save = i_;
    skipSpaces();
    if (peek() != u'%') {
      i_ = save;
      return e;
    }
    // Read before e is moved into the operator node, which takes the column of its operand.
    int32_t column = e.column;
    OpExpr op{OpExpr::Form::Postfix, {}, {}, {}};
    // Repeated signs share one node with one operand: 50%% has the operators "%", "%" and stands
    // for two divisions by 100.
    while (peek() == u'%') {
      op.ops.push_back("%");
      op.columns.push_back(columnAt(i_));
      ++i_;
      // Marks the place after the latest '%', so that spaces following the last one are given
      // back.
      save = i_;
      skipSpaces();
    }
    i_ = save;
    op.operands.push_back(std::move(e));
    return Expr{std::move(op), column};
  }

  // A name may begin with a letter, '_' or '\\' (not a digit, '.', or a character
  // outside the basic plane).
  static bool isNameStart(char16_t c) {
    return isAsciiLetter(c) || c == u'_' || c == u'\\' || (c >= 0x80 && (c < 0xD800 || c > 0xDFFF));
  }

  // Reads one operand, choosing by its first character. For words the order of the tests decides:
  // '(' makes a call, '!' a sheet, then come TRUE and FALSE, then a reference, a range of sheets,
  // a table, and last a name. A test that does not match must leave i_ at the start of the word,
  // because the later ones measure from there.
  Expr primary(int depth) {
    skipSpaces();
    std::size_t start = i_;
    char16_t c = peek();
    if (atEnd()) fail(i_, "expected an expression");
    switch (c) {
      case u'"':
        return make(start, Value(text()));
      case u'{':
        return make(start, Value(array()));
      case u'#':
        return make(start, Value(errorLiteral()));
      case u'(':
        return parenthesised(depth);
      case u'\'': {
        Text sheet = quotedSheet();
        return qualified(start, std::move(sheet));
      }
      case u'$':
        return make(start, reference(std::nullopt));
      case u'[':  // [@Col], [#This Row]; or a file's link: [1]Sheet1!A1, [Book.xlsx]Sheet1!A1
        if (linkAt(i_)) fail(i_, "a link to another workbook, which the host does not follow");
        return make(start, tableReference(Text()));
      default:
        break;
    }
    if (isDigit(c) || c == u'.') {
      if (rowRangeAt(i_)) return make(start, reference(std::nullopt));
      return make(start, Value(number()));
    }
    if (!isWordChar(c) && c != u'\\') fail(i_, "unexpected " + show(i_));
    std::size_t end = i_;
    while (end < s_.size() && (isWordChar(s_[end]) || s_[end] == u'\\')) ++end;
    std::u16string_view word = s_.substr(i_, end - i_);
    // Stands before the tests for TRUE and for references, so TRUE() is a call, and LOG10(5) is
    // not taken for the cell LOG10.
    if (end < s_.size() && s_[end] == u'(') return call(depth, word, end);
    if (end < s_.size() && s_[end] == u'!') {
      i_ = end + 1;
      return qualified(start, Text(word));
    }
    if (equalsIgnoreCase(word, u"TRUE") || equalsIgnoreCase(word, u"FALSE")) {
      i_ = end;
      return make(start, Value(equalsIgnoreCase(word, u"TRUE")));
    }
    if (std::optional<RefExpr> ref = tryReference(std::nullopt)) return make(start, *ref);
    std::size_t after = end;
    while (after < s_.size() && s_[after] == u' ') ++after;
    // Comes after tryReference on purpose: in A1 (B1:B3) the word is a reference and the space an
    // intersection. For any other word the '(' after a space is refused here, with a hint on how
    // to write the call.
    if (after > end && after < s_.size() && s_[after] == u'(') {
      fail(end, "a space between the function name '" + utf16ToUtf8(word) +
                    "' and its '(': write " + utf16ToUtf8(word) + "(...)");
    }
    // Sheets with names like cells get here too: in Q1:Q3!A1 tryReference reads Q1:Q3, sees the
    // '!' and gives up, so the words are taken as sheets.
    if (end < s_.size() && s_[end] == u':') {  // Sheet1:Sheet3!A1, Sheet1:'Sheet 3'!A1
      std::size_t j = end + 1;
      if (j < s_.size() && s_[j] == u'\'') {
        i_ = j;
        Text last = quotedSheet();  // past its '!'
        RefExpr r = reference(Text(word));
        r.lastSheet = std::move(last);
        return make(start, std::move(r));
      }
      while (j < s_.size() && isWordChar(s_[j])) ++j;
      if (j > end + 1 && j < s_.size() && s_[j] == u'!') {
        Text last(s_.substr(end + 1, j - end - 1));
        i_ = j + 1;
        RefExpr r = reference(Text(word));
        r.lastSheet = std::move(last);
        return make(start, std::move(r));
      }
    }
    if (end < s_.size() && s_[end] == u'[') {  // Table1[Amount]
      i_ = end;
      return make(start, tableReference(Text(word)));
    }
    // No reference was read, so a word shaped like a cell is explained here instead of becoming a
    // name: XFE1 is one column too far, A1048577 one row too far.
    CellShape shape = cellShape(word);
    if (shape == CellShape::Outside) {
      fail(start, "reference " + utf16ToUtf8(word) + " is outside the sheet (A1:XFD1048576)");
    }
    // Reached by words that began like a reference but did not finish as one, such as A1:B, whose
    // corners differ in kind. i_ is still at the start of the word, so end - i_ is the offset of
    // the character after it.
    if (shape == CellShape::Inside || peek(end - i_) == u':' || peek(end - i_) == u'$') {
      fail(start, "not a reference within A1:XFD1048576");
    }
    if (!isNameStart(word[0])) fail(start, "unknown name '" + utf16ToUtf8(word) + "'");
    i_ = end;
    // A file writes LET's names with _xlpm.: the name is the one LET binds.
    if (word.size() > 6 && equalsIgnoreCase(word.substr(0, 6), u"_xlpm.")) word.remove_prefix(6);
    return make(start, NameExpr{Text(word), std::nullopt});
  }

  Expr call(int depth, std::u16string_view name, std::size_t openParen) {
    std::size_t start = i_;
    if (!(isAsciiLetter(name[0]) || name[0] == u'_' || name[0] >= 0x80)) {
      fail(start, "'" + utf16ToUtf8(name) + "' is not a function name");
    }
    i_ = openParen + 1;
    CallExpr c;
    // How a file writes the spill operator and @: _xlfn.ANCHORARRAY(A1), _xlfn.SINGLE(x).
    const bool anchorArray = equalsIgnoreCase(name, u"_xlfn.ANCHORARRAY");
    const bool single = equalsIgnoreCase(name, u"_xlfn.SINGLE");
    // Each prefix is tried once, in this order, so _xlfn._xlws.SORT loses both and becomes SORT. A
    // name that is nothing but the prefix is kept.
    for (std::u16string_view prefix : {u"_xll.", u"_xlfn.", u"_xlws."}) {
      if (name.size() > prefix.size() && equalsIgnoreCase(name.substr(0, prefix.size()), prefix)) {
        name.remove_prefix(prefix.size());
      }
    }
    c.name = utf16ToUtf8(name);
    skipSpaces();
    // Empty parentheses mean no arguments at all, so F() is told apart from F(,), which goes
    // through the loop and gets two Missing arguments.
    if (peek() == u')') {
      ++i_;
      return make(start, std::move(c));
    }
    for (;;) {
      skipSpaces();
      // Tested before the next argument is read, so the error points at the first one too many.
      if (c.args.size() == kMaxArguments) fail(i_, "more than 255 arguments");
      if (peek() == u',' || peek() == u')') {
        // An omitted argument holds its place as a Missing value, so the positions of later
        // arguments stay right: F(1,,3) has three. The separator itself is left for the code
        // below.
        c.args.push_back(make(i_, Value(Missing{})));
      } else {
        c.args.push_back(expr(depth + 1));
      }
      skipSpaces();
      if (peek() == u',') {
        ++i_;
        continue;
      }
      if (peek() == u')') {
        ++i_;
        // With any other number of arguments these two stay ordinary calls, under their name
        // without the prefix.
        if ((anchorArray || single) && c.args.size() == 1) return fileOperator(start, anchorArray, c);
        return make(start, std::move(c));
      }
      fail(i_, "expected ',' or ')' in the arguments of " + c.name + ", found " + show(i_));
    }
  }

  // _xlfn.ANCHORARRAY(A1) is A1#, _xlfn.SINGLE(x) is @x; ANCHORARRAY of anything but
  // one cell stays the call (the function is unknown, as it is in a cell).
  Expr fileOperator(std::size_t start, bool anchorArray, CallExpr& c) {
    if (anchorArray) {
      RefExpr* r = std::get_if<RefExpr>(&c.args[0].node);
      // r points into c, which is therefore moved away as a whole only on the path that gives up
      // on the spill.
      if (r == nullptr || r->spill || r->areas.size() != 1 || r->areas[0].rows() != 1 ||
          r->areas[0].columns() != 1) {
        return make(start, std::move(c));
      }
      RefExpr spill = std::move(*r);
      spill.spill = true;
      return make(start, std::move(spill));
    }
    OpExpr op{OpExpr::Form::Prefix, {"@"}, {columnAt(start)}, {}};
    op.operands.push_back(std::move(c.args[0]));
    return make(start, std::move(op));
  }

  Expr parenthesised(int depth) {
    std::size_t start = i_++;
    std::vector<Expr> items;
    for (;;) {
      items.push_back(expr(depth + 1));
      skipSpaces();
      if (peek() == u',') {
        ++i_;
        continue;
      }
      if (peek() == u')') {
        ++i_;
        break;
      }
      fail(i_, "expected ',' or ')', found " + show(i_));
    }
    // Plain grouping leaves no node: (A1) is the same expression as A1, with the column of A1 and
    // not of the '('. The tree already holds the precedence that the parentheses forced.
    if (items.size() == 1) return std::move(items[0]);
    RefExpr u;
    for (std::size_t k = 0; k < items.size(); ++k) {
      const RefExpr* r = std::get_if<RefExpr>(&items[k].node);
      if (!r) fail(indexOfColumn(items[k].column), "a union such as (A1,B2) holds references only");
      // The merged node does not take over the moves bits of its items, so a relative bound inside
      // a union would leave no trace. The marker in the corner list records that there was one.
      if (r->moves != 0 && corners_ != nullptr) corners_->push_back(kUnsharedCorner);
      // Either all areas name the same sheet, ignoring case, or none names one. (A1,Sheet1!B1) is
      // refused, since the parser cannot know which sheet the bare A1 will mean.
      bool sameSheet = k == 0 || (r->sheet.has_value() == u.sheet.has_value() &&
                                  (!r->sheet || equalsIgnoreCase(*r->sheet, *u.sheet)));
      if (!sameSheet) {
        fail(indexOfColumn(items[k].column), "all areas of a union must be on one sheet");
      }
      if (k == 0) u.sheet = r->sheet;
      // Areas are appended one after another, so a union inside a union is flattened: ((A1,B1),C1)
      // holds three areas. Overlaps and duplicates are kept.
      u.areas.insert(u.areas.end(), r->areas.begin(), r->areas.end());
    }
    return make(start, std::move(u));
  }

  // The inverse of columnAt. With surrogates it walks the text and steps over a pair as one
  // column.
  std::size_t indexOfColumn(int32_t column) const {
    if (!surrogates_) return static_cast<std::size_t>(column - 1);
    std::size_t index = 0;
    for (int32_t c = 1; c < column && index < s_.size(); ++c) {
      index += (s_[index] >= 0xD800 && s_[index] <= 0xDBFF && index + 1 < s_.size()) ? 2 : 1;
    }
    return index;
  }

  Text text() {
    std::size_t start = i_++;
    Text out;
    for (;;) {
      if (atEnd()) fail(start, "text without its closing quote mark");
      char16_t c = s_[i_++];
      if (c == u'"') {
        // A quote mark ends the text unless another follows directly; the pair stands for one
        // mark, so "a""b" reads as a"b. An unclosed text is reported at its opening mark, not at
        // the end of the formula.
        if (peek() != u'"') return out;
        ++i_;
      }
      out.push_back(c);
    }
  }

  // Consumes the '!' as well, so the cursor ends up on the reference. A colon in the name is kept
  // as it is; qualified splits a range of sheets.
  Text quotedSheet() {
    std::size_t start = i_++;
    Text out;
    for (;;) {
      if (atEnd()) fail(start, "sheet name without its closing quote");
      char16_t c = s_[i_++];
      if (c == u'\'') {
        if (peek() != u'\'') break;
        ++i_;
      }
      out.push_back(c);
    }
    if (out.empty()) fail(start, "empty sheet name");
    if (peek() != u'!') fail(i_, "expected '!' after the sheet name");
    ++i_;
    return out;
  }

  ErrorValue errorLiteral() {
    for (const auto& [code, name] : kErrorTexts) {
      if (s_.size() - i_ >= name.size() && equalsIgnoreCase(s_.substr(i_, name.size()), name)) {
        i_ += name.size();
        return ErrorValue{code};
      }
    }
    fail(i_, "unknown error value");
  }

  // For array constants, which hold values and no operators: signs collapse into the number, and a
  // sign before anything else is an error.
  double signedNumber() {
    bool negative = false;
    while (peek() == u'+' || peek() == u'-') {
      if (peek() == u'-') negative = !negative;
      ++i_;
      skipSpaces();
    }
    if (!(isDigit(peek()) || peek() == u'.')) fail(i_, "a sign must stand before a number");
    double x = number();
    return negative && x != 0 ? -x : x;
  }

  // Copies the literal into ASCII while checking its form, then leaves the value to readNumber.
  // "5." and ".5" are numbers, a lone "." is not.
  double number() {
    std::size_t start = i_;
    std::string ascii;
    auto digits = [&] {
      std::size_t n = 0;
      while (isDigit(peek())) {
        ascii.push_back(static_cast<char>(s_[i_++]));
        ++n;
      }
      return n;
    };
    std::size_t n = digits();
    if (peek() == u'.') {
      ascii.push_back('.');
      ++i_;
      n += digits();
    }
    if (n == 0) fail(start, "expected a number");
    if (peek() == u'e' || peek() == u'E') {
      ascii.push_back('e');
      ++i_;
      if (peek() == u'+' || peek() == u'-') ascii.push_back(static_cast<char>(s_[i_++]));
      // An 'e' directly after the digits commits to an exponent, so "1e" is an error and not the
      // number 1 with something after it.
      if (digits() == 0) fail(i_, "expected the digits of an exponent");
    }
    std::optional<double> x = readNumber(ascii);
    // The form has been checked by now, so what readNumber still refuses is a number too large for
    // a double, such as 1e400. One too small, such as 1e-400, reads as 0.
    if (!x) fail(start, "number out of range");
    return *x;
  }

  Array array() {
    ++i_;
    Array a;
    int32_t columns = 0;
    for (;;) {
      skipSpaces();
      a.cells.push_back(arrayElement());
      ++columns;
      skipSpaces();
      char16_t c = peek();
      if (c == u',') {
        ++i_;
        continue;
      }
      if (c != u';' && c != u'}')
        fail(i_, "expected ',', ';' or '}' in an array, found " + show(i_));
      // The first row sets the width and later rows must match it. Cells are stored row after row:
      // {1,2;3,4} gives 2 rows, 2 columns and the cells 1, 2, 3, 4. An empty {} fails earlier, in
      // arrayElement.
      if (a.rows == 0) {
        a.columns = columns;
      } else if (columns != a.columns) {
        fail(i_, "the rows of an array constant must be equally long");
      }
      ++a.rows;
      columns = 0;
      ++i_;
      if (c == u'}') break;
    }
    return a;
  }

  // Elements are read without expr, so references, calls and operators cannot get into an array
  // constant.
  Value arrayElement() {
    char16_t c = peek();
    if (c == u'"') return text();
    if (c == u'#') return errorLiteral();
    if (c == u'+' || c == u'-') return signedNumber();
    if (isDigit(c) || c == u'.') return number();
    std::size_t end = i_;
    while (end < s_.size() && isWordChar(s_[end])) ++end;
    std::u16string_view word = s_.substr(i_, end - i_);
    if (equalsIgnoreCase(word, u"TRUE") || equalsIgnoreCase(word, u"FALSE")) {
      i_ = end;
      return equalsIgnoreCase(word, u"TRUE");
    }
    fail(i_, "an array constant holds numbers, texts, booleans and errors only");
  }

  // ---- references ----

  // After `Sheet!` (the sheet as written, 'Jan:Mar' for a range of sheets): a
  // reference, a name of that sheet, or #REF! (a reference deleted).
  Expr qualified(std::size_t start, Text sheet) {
    std::optional<Text> last;
    // An unquoted sheet name never contains a colon, so only quoted names are split here. The part
    // after the colon must be copied before resize cuts it off.
    if (std::size_t colon = sheet.find(u':'); colon != Text::npos) {  // 'Jan 1:Mar 3'!A1
      last = sheet.substr(colon + 1);
      sheet.resize(colon);
      if (sheet.empty() || last->empty()) fail(start, "a range of sheets without its first or last sheet");
    }
    if (peek() == u'#' && s_.size() - i_ >= 5 && equalsIgnoreCase(s_.substr(i_, 5), u"#REF!")) {
      i_ += 5;
      // The result is the plain error value; which sheet the deleted reference was on is not kept.
      return make(start, Value(ErrorValue{xlerrRef}));
    }
    // The sheet is copied into the attempt, because it is needed again below if the text turns out
    // to be a name.
    if (std::optional<RefExpr> r = tryReference(sheet)) {
      r->lastSheet = std::move(last);
      return make(start, std::move(*r));
    }
    std::size_t end = i_;
    while (end < s_.size() && (isWordChar(s_[end]) || s_[end] == u'\\')) ++end;
    std::u16string_view word = s_.substr(i_, end - i_);
    // A name may be qualified by one sheet, not by a range of sheets. Words shaped like cells are
    // excluded, so Sheet1!XFE1 fails as a reference instead of becoming a name.
    if (!last && !word.empty() && isNameStart(word[0]) && cellShape(word) == CellShape::None &&
        (end >= s_.size() || (s_[end] != u'(' && s_[end] != u'[' && s_[end] != u':'))) {
      i_ = end;
      return make(start, NameExpr{Text(word), std::move(sheet)});
    }
    fail(i_, "expected a reference after the sheet name");
  }

  // The '[' at j opens a link to another workbook ([1]Sheet1!A1, [1]!Name), not a
  // structured reference: a sheet name or '!' follows its ']'.
  bool linkAt(std::size_t j) const {
    // A quote escapes the next character, so the scan steps over both, and a ']' after a quote
    // does not end the bracket. That step can carry k past the end, hence the comparison with >=
    // afterwards. In [[Col]:[Col2]] the scan stops at the second '[', which rules out a link.
    std::size_t k = j + 1;
    while (k < s_.size() && s_[k] != u']' && s_[k] != u'[') k += s_[k] == u'\'' ? 2 : 1;
    if (k >= s_.size() || s_[k] != u']') return false;
    ++k;
    return k < s_.size() && (isWordChar(s_[k]) || s_[k] == u'!' || s_[k] == u'\'');
  }

  // A column name up to its ']' (not consumed), ' escaping the next character.
  Text columnName() {
    Text out;
    for (;;) {
      if (atEnd()) fail(i_, "a structured reference without its closing ']'");
      char16_t c = s_[i_];
      if (c == u']') return out;
      if (c == u'[') fail(i_, "unexpected '[' in a column name (write '[ for the character)");
      if (c == u'\'') {
        // The escaped character is taken as it is, so a column called a]b is written a']b. A quote
        // at the very end has nothing to escape and counts as a missing bracket.
        ++i_;
        if (atEnd()) fail(i_, "a structured reference without its closing ']'");
        c = s_[i_];
      }
      out.push_back(c);
      ++i_;
    }
  }

  // "#This Row" and the other item specifiers, at i_ (on its '#'), up to the ']'.
  uint8_t tableItem() {
    // Reads up to the ']' instead of reading a word, since "#This Row" contains a space.
    std::size_t start = i_;
    std::size_t end = i_;
    while (end < s_.size() && s_[end] != u']') ++end;
    std::u16string_view word = s_.substr(i_, end - i_);
    static constexpr std::pair<std::u16string_view, uint8_t> kItems[] = {
        {u"#All", TableRefExpr::All},         {u"#Data", TableRefExpr::Data},
        {u"#Headers", TableRefExpr::Headers}, {u"#Totals", TableRefExpr::Totals},
        {u"#This Row", TableRefExpr::ThisRow}};
    for (const auto& [name, item] : kItems) {
      if (equalsIgnoreCase(word, name)) {
        i_ = end;
        return item;
      }
    }
    fail(start, "unknown item '" + utf16ToUtf8(word) + "' in a structured reference");
  }

  void closeBracket() {
    if (peek() != u']') fail(i_, "expected ']' in a structured reference, found " + show(i_));
    ++i_;
  }

  // [Col], [[Col]:[Col2]] and the others, at i_ on the first '['.
  TableRefExpr tableReference(Text table) {
    // Starts with no items and no columns, which is also the result for Table1[]. An empty
    // firstColumn serves below as the sign that no columns have been read yet.
    TableRefExpr t{std::move(table), 0, {}, {}};
    ++i_;  // '['
    auto columns = [&] {  // [Col] or [Col]:[Col2], on the first '['
      ++i_;
      t.firstColumn = columnName();
      closeBracket();
      if (peek() == u':') {
        ++i_;
        if (peek() != u'[') fail(i_, "expected '[' after ':' in a structured reference");
        ++i_;
        t.lastColumn = columnName();
        closeBracket();
      }
    };
    // Leading spaces are skipped only if another '[' follows. Otherwise the cursor goes back,
    // since in Sales[ Amount] the space belongs to the column name.
    const std::size_t afterBracket = i_;
    skipSpaces();  // Sales[ [#Data], [Amount] ]
    if (peek() != u'[') i_ = afterBracket;
    if (peek() == u'@') {
      ++i_;
      // Three forms follow: [@] is the row alone, [@Col] one column, and [@[A]:[B]] a range of
      // columns, which needs brackets of its own.
      t.items = TableRefExpr::ThisRow;
      if (peek() == u'[') {
        columns();
      } else if (peek() != u']') {
        t.firstColumn = columnName();
      }
    } else if (peek() == u'#') {
      t.items = tableItem();
    } else if (peek() == u'[') {
      for (;;) {
        skipSpaces();
        if (peek() != u'[') fail(i_, "expected '[' in a structured reference, found " + show(i_));
        if (peek(1) == u'#') {
          // Items come first and at most one column range after them, as in
          // Sales[[#Headers],[#Data],[Amount]]. The items are bits, so several combine and a
          // repeated one changes nothing.
          if (!t.firstColumn.empty()) fail(i_, "an item after the columns of a structured reference");
          ++i_;
          t.items |= tableItem();
          closeBracket();
        } else {
          if (!t.firstColumn.empty()) fail(i_, "two column ranges in one structured reference");
          columns();
        }
        skipSpaces();
        if (peek() != u',') break;
        ++i_;
      }
      skipSpaces();
    } else if (peek() != u']') {
      t.firstColumn = columnName();
    }
    closeBracket();
    return t;
  }

  // Both corners of a range must be of one kind, so A1:B and A:3 are no references.
  enum class Kind { Cell, Column, Row };
  struct Corner {
    Kind kind;
    int32_t row = 0;     // 0-based
    int32_t column = 0;  // 0-based
    bool fixedColumn = false;  // $A
    bool fixedRow = false;     // A$1, $1
    std::size_t at = 0;        // its first character
  };

  // One corner at i_: $A$1, A1, $A, A, $1, 1. Advances i_ only on success.
  std::optional<Corner> corner() {
    std::size_t j = i_;
    const bool dollar1 = j < s_.size() && s_[j] == u'$';
    if (dollar1) ++j;
    std::size_t lettersStart = j;
    while (j < s_.size() && isAsciiLetter(s_[j])) ++j;
    std::size_t letters = j - lettersStart;
    bool dollar2 = false;
    if (letters > 0 && j < s_.size() && s_[j] == u'$') {
      dollar2 = true;
      ++j;
    }
    std::size_t digitsStart = j;
    while (j < s_.size() && isDigit(s_[j])) ++j;
    std::size_t digitCount = j - digitsStart;
    if (letters == 0 && digitCount == 0) return std::nullopt;
    // A '$' after the letters promises a row, so "$A$" alone is not a corner.
    if (dollar2 && digitCount == 0) return std::nullopt;
    // Bounds the sums below well inside int32_t. Three letters reach at most ZZZ = 18278 and seven
    // digits at most 9999999, so the exact limits still have to be tested afterwards.
    if (letters > 3 || digitCount > 7) return std::nullopt;
    Corner c{digitCount == 0 ? Kind::Column : letters == 0 ? Kind::Row : Kind::Cell};
    c.fixedColumn = letters > 0 && dollar1;
    // A single leading '$' belongs to the column if there are letters and to the row if not: $A1
    // fixes the column, $1 the row.
    c.fixedRow = letters > 0 ? dollar2 : dollar1;
    c.at = i_;
    if (letters > 0) {
      int32_t col = 0;
      for (std::size_t k = lettersStart; k < lettersStart + letters; ++k) {
        col = col * 26 + (foldCase(s_[k]) - u'a' + 1);
      }
      if (col > kMaxColumns) return std::nullopt;
      c.column = col - 1;
    }
    if (digitCount > 0) {
      int32_t row = 0;
      for (std::size_t k = digitsStart; k < j; ++k) row = row * 10 + (s_[k] - u'0');
      if (row < 1 || row > kMaxRows) return std::nullopt;
      c.row = row - 1;
    }
    i_ = j;
    return c;
  }

  // Reads a cell, a range, or whole columns or rows. On failure it returns nothing and leaves i_
  // where it was, so that primary and qualified can try another reading of the same text.
  std::optional<RefExpr> tryReference(std::optional<Text> sheet) {
    std::size_t start = i_;
    std::optional<Corner> a = corner();
    if (!a) return std::nullopt;
    Corner b = *a;
    if (peek() == u':') {
      ++i_;
      std::optional<Corner> second = corner();
      if (!second || second->kind != a->kind) {
        i_ = start;
        return std::nullopt;
      }
      // A column or row without a ':' is not a reference: "A" may be a name, and "1" is a number.
      b = *second;
    } else if (a->kind != Kind::Cell) {
      i_ = start;
      return std::nullopt;
    }
    char16_t next = peek();
    // What follows can show that the match was only the front of something else: A1B is a word,
    // Q1! a sheet, LOG10( a call, and A1:B2:C3 has a corner too many.
    if (isWordChar(next) || next == u'$' || next == u'!' || next == u'(' || next == u':' || next == u'[') {
      i_ = start;
      return std::nullopt;
    }
    bool spill = false;
    // '#' marks a spill only after one cell, so in A1:B2# it is left unread and then reported as
    // unexpected.
    if (next == u'#' && a->kind == Kind::Cell && b.row == a->row && b.column == a->column) {
      ++i_;
      spill = true;
    }
    Area area;
    uint8_t moves = 0;
    if (a->kind == Kind::Row) {
      area = {std::min(a->row, b.row), std::max(a->row, b.row), 0, kMaxColumns - 1};
    } else if (a->kind == Kind::Column) {
      area = {0, kMaxRows - 1, std::min(a->column, b.column), std::max(a->column, b.column)};
    } else {
      area = {std::min(a->row, b.row), std::max(a->row, b.row), std::min(a->column, b.column),
              std::max(a->column, b.column)};
      // Each bound keeps the `$` of the corner it came from (B5:A1 is A1:B5).
      const Corner& top = a->row <= b.row ? *a : b;
      const Corner& bottom = a->row <= b.row ? b : *a;
      const Corner& left = a->column <= b.column ? *a : b;
      const Corner& right = a->column <= b.column ? b : *a;
      // Example: in B$5:A1 the top and left bounds come from A1, the bottom and right from B$5.
      // The top row and both columns move, the bottom row stays.
      if (!top.fixedRow) moves |= kMovesRowFirst;
      if (!bottom.fixedRow) moves |= kMovesRowLast;
      if (!left.fixedColumn) moves |= kMovesColumnFirst;
      if (!right.fixedColumn) moves |= kMovesColumnLast;
      if (corners_ != nullptr) {
        // Recorded only once the reference is accepted, so abandoned attempts leave nothing in the
        // list. A lone cell has b equal to a and is entered once. Whole rows and columns add no
        // entry and set no moves bits.
        corners_->push_back(static_cast<uint32_t>(a->at));
        if (b.at != a->at) corners_->push_back(static_cast<uint32_t>(b.at));
      }
    }
    return RefExpr{std::move(sheet), {area}, spill, std::nullopt, moves};
  }

  RefExpr reference(std::optional<Text> sheet) {
    // Noted before the sheet is moved away, since the message depends on it.
    bool qualified = sheet.has_value();
    std::size_t start = i_;
    std::optional<RefExpr> r = tryReference(std::move(sheet));
    if (!r) {
      fail(start, qualified ? "expected a reference after the sheet name"
                            : "not a reference within A1:XFD1048576");
    }
    return std::move(*r);
  }

  std::u16string_view s_;
  std::size_t i_ = 0;
  bool surrogates_ = false;
  // Not owned, and null if the caller does not want the positions.
  std::vector<uint32_t>* corners_ = nullptr;
};

}  // namespace

// Maps one unit to one unit for ASCII, Latin-1, Greek and basic Cyrillic capitals, which is why
// equalsIgnoreCase may compare lengths first. Other characters come back unchanged, so case
// differences outside these ranges count as differences. 0xD7 is the multiplication sign, not a
// letter.
char16_t foldCase(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F)) {
    return static_cast<char16_t>(c + 0x20);
  }
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
  return c;
}

bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (foldCase(a[k]) != foldCase(b[k])) return false;
  }
  return true;
}

std::optional<double> readNumber(std::string_view ascii) {
  // The form first: from_chars alone would take "inf", "nan" and refuse a leading '+'.
  std::size_t k = 0, n = ascii.size();
  auto digitsFrom = [&](std::size_t& at) {
    std::size_t from = at;
    while (at < n && ascii[at] >= '0' && ascii[at] <= '9') ++at;
    return at - from;
  };
  bool negative = k < n && ascii[k] == '-';
  if (k < n && (ascii[k] == '+' || ascii[k] == '-')) ++k;
  std::size_t mantissaStart = k;
  std::size_t intDigits = digitsFrom(k);
  std::size_t fracDigits = 0;
  if (k < n && ascii[k] == '.') {
    ++k;
    fracDigits = digitsFrom(k);
  }
  if (intDigits + fracDigits == 0) return std::nullopt;
  std::size_t mantissaEnd = k;
  int64_t exponent = 0;
  if (k < n && (ascii[k] == 'e' || ascii[k] == 'E')) {
    ++k;
    bool negativeExponent = k < n && ascii[k] == '-';
    if (k < n && (ascii[k] == '+' || ascii[k] == '-')) ++k;
    std::size_t from = k;
    if (digitsFrom(k) == 0) return std::nullopt;
    // The exponent stops growing once it reaches a million, far beyond any double, so a long run
    // of digits cannot overflow it.
    for (std::size_t d = from; d < k && exponent < 1'000'000; ++d) {
      exponent = exponent * 10 + (ascii[d] - '0');
    }
    if (negativeExponent) exponent = -exponent;
  }
  // Anything left over refuses the whole text, spaces included; trimming is up to the caller.
  if (k != n) return std::nullopt;

  std::string_view body = ascii.substr(mantissaStart);  // from_chars takes no '+'
  double x = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), x, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too small reads as 0, too large is refused: the decimal exponent of the first
    // significant digit tells which.
    int64_t magnitude = 0;
    bool significant = false;
    for (std::size_t d = mantissaStart, place = 0; d < mantissaEnd; ++d) {
      if (ascii[d] == '.') continue;
      if (ascii[d] != '0') {
        // Gives the power of ten of the first nonzero digit: 123 gives 2, 0.001 gives -3. So
        // 123e400 has 402 and is refused, while 0.001e-400 has -403 and reads as 0.
        magnitude = d < mantissaStart + intDigits ? int64_t(intDigits - place - 1)
                                                  : -int64_t(place - intDigits + 1);
        significant = true;
        break;
      }
      ++place;
    }
    if (!significant || magnitude + exponent < 0) return 0.0;
    return std::nullopt;
  }
  if (ec != std::errc{} || end != body.data() + body.size() || !std::isfinite(x)) {
    return std::nullopt;
  }
  if (x == 0 || std::fpclassify(x) == FP_SUBNORMAL) return 0.0;  // no -0, no subnormals
  // The sign was left out of body and is put back here, after zero and subnormal results have
  // returned without one.
  return negative ? -x : x;
}

ParseResult parseFormula(std::u16string_view formula, std::vector<uint32_t>* cellCorners) {
  // Stands outside the try block because the handler still needs it to turn the index into a
  // column.
  Parser p(formula, cellCorners);
  try {
    return ParseResult{p.formula(), {}};
  } catch (const Failure& f) {
    // Corners recorded before the error stay in cellCorners, and the vector is not cleared at the
    // start either. A caller that reuses one must empty it and ignore its contents after a
    // failure.
    return ParseResult{std::nullopt, ParseError{p.columnAt(f.index), f.message}};
  }
}

std::string describe(const ParseError& error) {
  return "syntax error at column " + std::to_string(error.column) + ": " + error.message;
}

std::string columnName(int32_t column) {
  std::string out;
  // Column letters have no zero digit, so 1 is taken off before each division. Column 27 starts
  // with c = 28: 27 % 26 gives 'B', 27 / 26 leaves 1, which gives 'A', so the name is "AB". The
  // sum is widened first so that the largest int32_t does not overflow.
  for (int64_t c = int64_t{column} + 1; c > 0; c = (c - 1) / 26) {
    out.insert(out.begin(), static_cast<char>('A' + (c - 1) % 26));
  }
  return out;
}

std::string cellName(int32_t row, int32_t column) {
  return columnName(column) + std::to_string(int64_t{row} + 1);
}

std::string areaName(const Area& a) {
  // An area that covers the whole sheet is both, and falls through to the form with two corners,
  // A1:XFD1048576.
  bool allRows = a.rwFirst == 0 && a.rwLast == kMaxRows - 1;
  bool allColumns = a.colFirst == 0 && a.colLast == kMaxColumns - 1;
  if (allRows && !allColumns) return columnName(a.colFirst) + ":" + columnName(a.colLast);
  if (allColumns && !allRows) {
    return std::to_string(int64_t{a.rwFirst} + 1) + ":" + std::to_string(int64_t{a.rwLast} + 1);
  }
  std::string first = cellName(a.rwFirst, a.colFirst);
  if (a.rwFirst == a.rwLast && a.colFirst == a.colLast) return first;
  return first + ":" + cellName(a.rwLast, a.colLast);
}

std::string quoteSheetName(std::u16string_view sheet) {
  // Only names of cells inside the sheet need quotes for their shape: "TAX2024" is a cell, while
  // "Sheet1" lies far outside and stays bare. An empty name or one that starts with a digit or '.'
  // is quoted as well.
  bool plain = !sheet.empty() && !isDigit(sheet[0]) && sheet[0] != u'.' &&
               cellShape(sheet) != CellShape::Inside && !equalsIgnoreCase(sheet, u"TRUE") &&
               !equalsIgnoreCase(sheet, u"FALSE");
  for (char16_t c : sheet) plain = plain && isWordChar(c);
  // R1C1-style names (R, C, R2C3) would read as references in Excel's other notation.
  if (plain) {
    std::size_t k = 0;
    auto letterThenDigits = [&](char16_t letter) {
      if (k < sheet.size() && foldCase(sheet[k]) == letter) {
        ++k;
        while (k < sheet.size() && isDigit(sheet[k])) ++k;
        return true;
      }
      return false;
    };
    // The two calls share k and must run in this order. "R2C3", "RC" and "C5" are used up
    // completely and get quotes; "Rate" stops after its R and stays plain.
    bool r = letterThenDigits(u'r');
    bool c = letterThenDigits(u'c');
    if ((r || c) && k == sheet.size()) plain = false;
  }
  std::string name = utf16ToUtf8(sheet);
  if (plain) return name;
  std::string out = "'";
  // Doubles each quote, as quotedSheet expects. Going byte by byte is enough, since no part of a
  // longer UTF-8 sequence equals an ASCII quote.
  for (char ch : name) {
    out.push_back(ch);
    if (ch == '\'') out.push_back('\'');
  }
  return out + "'";
}

std::string writeNumber(double x) {
  if (!std::isfinite(x)) return "#NUM!";
  // Catches negative zero too, which to_chars would write as "-0".
  if (x == 0) return "0";
  char buffer[64];
  // A whole number below 2^53 has its digits less trailing zeros as its shortest form;
  // written out in full where that is no longer than the exponent form ("1e+06" is
  // shorter than 1000000), as to_chars chooses, preferring the full digits on a tie.
  if (std::fabs(x) < 9007199254740992.0 && x == std::trunc(x)) {
    const auto n = static_cast<int64_t>(x);
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
    const char* first = buffer + (n < 0 ? 1 : 0);
    const auto digits = static_cast<std::size_t>(end - first);
    std::size_t significant = digits;
    while (significant > 1 && first[significant - 1] == '0') --significant;
    // d.ddde+XX: the exponent (below 16) takes four units, the point one if there are
    // digits after it.
    const std::size_t exponentForm = significant == 1 ? 5 : significant + 5;
    // 10000 has 5 digits against 5 for 1e+04 and is written in full; 1000000 has 7 against 5 and
    // goes on to to_chars; 1200000 has 7 against 7 for 1.2e+06 and stays in full. The minus sign
    // is left out of the count, as both forms have it.
    if (ec == std::errc{} && digits <= exponentForm) return std::string(buffer, end);
  }
  // Without a precision to_chars gives the shortest text that reads back as the same double.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
  if (ec != std::errc{}) return "#NUM!";
  return std::string(buffer, end);
}

std::string errorText(int32_t code) {
  for (const auto& [c, name] : kErrorTexts) {
    if (c == code) return utf16ToUtf8(name);
  }
  // A code outside the table still gets a visible text, but one that errorFromText does not
  // accept.
  return "#ERR?";
}

std::optional<int32_t> errorFromText(std::u16string_view text) {
  for (const auto& [code, name] : kErrorTexts) {
    // The whole text must match, ignoring case, unlike errorLiteral, which accepts a match at the
    // cursor with more text after it.
    if (equalsIgnoreCase(text, name)) return code;
  }
  return std::nullopt;
}

}  // namespace xllhost
