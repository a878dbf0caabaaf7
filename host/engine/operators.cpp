// operators.cpp: the formula operators on scalars, and their lifting over arrays.
#include "operators.h"

#include <algorithm>
#include <cmath>

#include "args.h"
#include "sheet_limits.h"
#include "workbook.h"

namespace xllhost {

namespace {

enum class Op : uint8_t { Add, Sub, Mul, Div, Pow, Join, Eq, Ne, Lt, Gt, Le, Ge, Neg, Percent };

Op opFor(std::string_view op) {
  if (op == "+") return Op::Add;
  if (op == "-") return Op::Sub;
  if (op == "*") return Op::Mul;
  if (op == "/") return Op::Div;
  if (op == "^") return Op::Pow;
  if (op == "&") return Op::Join;
  if (op == "=") return Op::Eq;
  if (op == "<>") return Op::Ne;
  if (op == "<") return Op::Lt;
  if (op == ">") return Op::Gt;
  if (op == "<=") return Op::Le;
  return Op::Ge;
}

Value arithmetic(Op op, double x, double y) {
  switch (op) {
    case Op::Add:
      return fn::NumberResult(x + y);
    case Op::Sub:
      return fn::NumberResult(x - y);
    case Op::Mul:
      return fn::NumberResult(x * y);
    case Op::Div:
      if (y == 0) return ErrorValue{xlerrDiv0};
      return fn::NumberResult(x / y);
    default:
      break;
  }
  // ^
  if (x == 0) {
    if (y == 0) return ErrorValue{xlerrNum};
    if (y < 0) return ErrorValue{xlerrDiv0};
    return 0.0;
  }
  if (x < 0 && y != std::trunc(y)) {
    // Excel allows an odd root of a negative number: (-8)^(1/3) is -2.
    const double inverse = 1 / y;
    if (std::fabs(inverse - std::round(inverse)) < 1e-10 &&
        std::fmod(std::round(inverse), 2.0) != 0) {
      return fn::NumberResult(-std::pow(-x, y));
    }
    return ErrorValue{xlerrNum};
  }
  return fn::NumberResult(std::pow(x, y));
}

Value scalarInfix(Op op, const Value& a, const Value& b, const fn::Env& env) {
  switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div:
    case Op::Pow: {
      const fn::Number x = fn::ToNumberValue(a, env);
      if (!x.ok()) return ErrorValue{x.error};
      const fn::Number y = fn::ToNumberValue(b, env);
      if (!y.ok()) return ErrorValue{y.error};
      return arithmetic(op, x.value, y.value);
    }
    case Op::Join: {
      fn::TextOr x = fn::ToTextValue(a);
      if (!x.ok()) return ErrorValue{x.error};
      const fn::TextOr y = fn::ToTextValue(b);
      if (!y.ok()) return ErrorValue{y.error};
      if (x.value.size() + y.value.size() > kMaxCellText) return ErrorValue{xlerrValue};
      x.value += y.value;
      return std::move(x.value);
    }
    default:
      break;
  }
  if (const ErrorValue* e = std::get_if<ErrorValue>(&a.v)) return *e;
  if (const ErrorValue* e = std::get_if<ErrorValue>(&b.v)) return *e;
  const int c = fn::CompareValues(a, b);
  switch (op) {
    case Op::Eq:
      return c == 0;
    case Op::Ne:
      return c != 0;
    case Op::Lt:
      return c < 0;
    case Op::Gt:
      return c > 0;
    case Op::Le:
      return c <= 0;
    default:
      return c >= 0;
  }
}

// An operand's element at (r, c) of the lifted result; a scalar is every element.
const Value& element(const Value& v, int64_t r, int64_t c, const Value& na) {
  const Array* a = std::get_if<Array>(&v.v);
  if (a == nullptr) return v;
  const int64_t rr = a->rows == 1 ? 0 : r;
  const int64_t cc = a->columns == 1 ? 0 : c;
  if (rr >= a->rows || cc >= a->columns) return na;
  return a->cells[static_cast<std::size_t>(rr * a->columns + cc)];
}

template <class F>
Value lift(const Value& a, const Value& b, F&& f) {
  const Array* x = std::get_if<Array>(&a.v);
  const Array* y = std::get_if<Array>(&b.v);
  if (x == nullptr && y == nullptr) return f(a, b);
  const int64_t rows = std::max<int64_t>(x ? x->rows : 1, y ? y->rows : 1);
  const int64_t columns = std::max<int64_t>(x ? x->columns : 1, y ? y->columns : 1);
  if (rows * columns > kMaxArrayCells) return ErrorValue{xlerrValue};
  const Value na = ErrorValue{xlerrNA};
  Array out;
  out.rows = static_cast<int32_t>(rows);
  out.columns = static_cast<int32_t>(columns);
  out.cells.reserve(static_cast<std::size_t>(rows * columns));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < columns; ++c) {
      out.cells.push_back(f(element(a, r, c, na), element(b, r, c, na)));
    }
  }
  return out;
}

}  // namespace

Value ApplyInfix(std::string_view op, const Value& left, const Value& right, const fn::Env& env) {
  const Op o = opFor(op);
  return lift(left, right,
              [&](const Value& a, const Value& b) { return scalarInfix(o, a, b, env); });
}

Value ApplyUnary(std::string_view op, const Value& operand, const fn::Env& env) {
  const bool negate = op == "-";
  const bool percent = op == "%";  // else "--": the number of the operand, its sign kept
  return lift(operand, Value(Nil{}), [&](const Value& a, const Value&) -> Value {
    const fn::Number x = fn::ToNumberValue(a, env);
    if (!x.ok()) return ErrorValue{x.error};
    return fn::NumberResult(negate ? -x.value : percent ? x.value / 100 : x.value);
  });
}

}  // namespace xllhost
