// math.cpp: SUM, ROUND, the trigonometric functions and the rest of Math & Trig
// (the *IF sums are in criteria.cpp, the matrix functions in matrix.cpp).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <numeric>
#include <string>

#include "args.h"
#include "criteria.h"
#include "library.h"
#include "stats.h"
#include "text_format.h"
#include "values.h"

namespace xllhost::fn {

namespace {

// SUM(number1, ...): numbers, booleans and numeric texts given directly count;
// inside a range or an array only numbers do. The first error met is the result.
Value Sum(Env& env, Args& args) {
  double total = 0;
  Value error;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The visitor stores the error before it returns false, and returning false is what stops the
    // walk, so `error` is already filled when the function leaves through it and no later argument
    // is looked at.
    const bool go = ForEach(env, args[i], false, [&](const Value& v, Origin origin) {
      if (const ErrorValue* e = std::get_if<ErrorValue>(&v.v)) {
        error = *e;
        return false;
      }
      // A value given directly goes through conversion, and one that does not convert ends the sum
      // with its error. A text or boolean met inside a range falls to the branch below, which
      // passes over it silently.
      if (origin == Origin::Direct) {
        Number n = ToNumberValue(v, env);
        if (!n.ok()) {
          error = ErrorValue{n.error};
          return false;
        }
        total += n.value;
      } else if (const double* x = std::get_if<double>(&v.v)) {
        total += *x;
      }
      return true;
    });
    if (!go) return error;
  }
  return NumberResult(total);
}

// ---- one number in, one out -------------------------------------------------------

template <double (*F)(double)>
Value Unary(Env& env, Args& args) {
  // F is a template argument, not a run-time one, so each table entry gets its own function with
  // the signature the table wants. The conversion error is returned before F runs, so F sees only
  // converted numbers.
  Number n = ToNumberValue(args[0], env);
  if (!n.ok()) return Error(n.error);
  return NumberResult(F(n.value));
}

// The functions below return a bare double and cannot name an error, so an argument outside the
// domain comes back as NaN and Unary hands that on to NumberResult.
double nan() { return std::numeric_limits<double>::quiet_NaN(); }
double fAbs(double x) { return std::fabs(x); }
// INT rounds down, not toward zero: -2.5 gives -3, where TRUNC gives -2.
double fInt(double x) { return std::floor(x); }
double fSign(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }
double fSqrt(double x) { return x < 0 ? nan() : std::sqrt(x); }
double fSqrtPi(double x) { return x < 0 ? nan() : std::sqrt(x * std::numbers::pi); }
double fExp(double x) { return std::exp(x); }
// Zero is refused along with the negatives, since the logarithm there is minus infinity.
double fLn(double x) { return x <= 0 ? nan() : std::log(x); }
double fLog10(double x) { return x <= 0 ? nan() : std::log10(x); }
// Excel refuses the circular functions of numbers of 2^27 and more.
bool tooBig(double x) { return std::fabs(x) >= 134217728.0; }
double fSin(double x) { return tooBig(x) ? nan() : std::sin(x); }
double fCos(double x) { return tooBig(x) ? nan() : std::cos(x); }
double fTan(double x) { return tooBig(x) ? nan() : std::tan(x); }
double fAsin(double x) { return std::fabs(x) > 1 ? nan() : std::asin(x); }
double fAcos(double x) { return std::fabs(x) > 1 ? nan() : std::acos(x); }
double fAtan(double x) { return std::atan(x); }
double fSinh(double x) { return std::sinh(x); }
double fCosh(double x) { return std::cosh(x); }
double fTanh(double x) { return std::tanh(x); }
double fAsinh(double x) { return std::asinh(x); }
double fAcosh(double x) { return x < 1 ? nan() : std::acosh(x); }
// The bounds themselves are refused here, unlike in ASIN and ACOS, because the function is
// infinite at 1 and -1.
double fAtanh(double x) { return std::fabs(x) >= 1 ? nan() : std::atanh(x); }
double fDegrees(double x) { return x * 180.0 / std::numbers::pi; }
double fRadians(double x) { return x * std::numbers::pi / 180.0; }
// Halves the magnitude, rounds it up and doubles it, so the result moves away from zero on both
// sides: 3 gives ceil(1.5) * 2 = 4 and -1 gives -2. An even number, and 0, stays as it is.
double fEven(double x) {
  const double c = std::ceil(std::fabs(x) / 2) * 2;
  return x < 0 ? -c : c;
}
// Rounds the magnitude up and steps on by one if that is even: 1.5 becomes 2, then 3, and -2
// becomes -3. Zero counts as even and is not negative, so ODD(0) is 1.
double fOdd(double x) {
  double c = std::ceil(std::fabs(x));
  if (std::fmod(c, 2) == 0) c += 1;
  return x < 0 ? -c : c;
}

// COT, SEC, CSC: #DIV/0! where the function has a pole at 0 (COT, CSC).
Value Reciprocal(Env& env, Args& args, double (*f)(double), bool poleAtZero) {
  // The checks come in a fixed order: conversion error, then size, then the pole. The pole has to
  // be caught before the division, which would otherwise give infinity at 0. SEC passes false
  // because the cosine of 0 is 1.
  Number n = ToNumberValue(args[0], env);
  if (!n.ok()) return Error(n.error);
  if (tooBig(n.value)) return Error(xlerrNum);
  if (poleAtZero && n.value == 0) return Error(xlerrDiv0);
  return NumberResult(1.0 / f(n.value));
}
Value Cot(Env& env, Args& args) {
  return Reciprocal(
      env, args, [](double x) { return std::tan(x); }, true);
}
Value Sec(Env& env, Args& args) {
  return Reciprocal(
      env, args, [](double x) { return std::cos(x); }, false);
}
Value Csc(Env& env, Args& args) {
  return Reciprocal(
      env, args, [](double x) { return std::sin(x); }, true);
}

Value Pi(Env&, Args&) { return std::numbers::pi; }

// ---- two numbers in -----------------------------------------------------------------

struct Two {
  // The numbers mean something only while `error` is 0, so callers test it first.
  double a = 0, b = 0;
  int32_t error = 0;
};
Two TwoNumbers(Env& env, Args& args, double bDefault = 0) {
  // The first argument's error wins over the second's. A second argument that was not given takes
  // bDefault: 0 unless the caller says otherwise, 10 for LOG.
  Number a = ToNumberValue(args[0], env);
  if (!a.ok()) return {0, 0, a.error};
  Number b{bDefault};
  if (args.given(1)) b = ToNumberValue(args[1], env);
  if (!b.ok()) return {0, 0, b.error};
  return {a.value, b.value, 0};
}

// ROUND, ROUNDUP, ROUNDDOWN and TRUNC round the number as the spreadsheet shows it,
// its 15 significant decimal digits (ROUND(2.675, 2) is 2.68, though the double
// nearest 2.675 lies below it).
enum class RoundMode { Half, Up, Down };
double RoundDecimal(double x, double digitsArg, RoundMode mode) {
  // Zero must leave here: ROUNDUP(0, -1) would reach keep == 0 below, be bumped and return 10.
  // Infinities and NaN have no digits to take apart.
  if (x == 0 || !std::isfinite(x)) return x;
  // The digit count is truncated, so 2.9 means 2. The clamp keeps the cast to int within range and
  // changes no result, because the decimal exponents of doubles lie well inside 400 either way.
  const int digits = static_cast<int>(std::clamp(std::trunc(digitsArg), -400.0, 400.0));
  // Most numbers are nowhere near a half at the place rounded to (RoundedClearOfHalf).
  // From 1 at that place on, the digits kept are 1 to 14 and the result is the same
  // division as below.
  if (mode == RoundMode::Half && digits >= 0 && digits <= 22 &&
      std::fabs(x) * kExactPowersOfTen[digits] >= 1) {
    // The shortcut works on the magnitude and the sign is put back after, so halves go away from
    // zero on both sides. An empty answer falls through to the digits below.
    if (std::optional<double> r = RoundedClearOfHalf(std::fabs(x), digits)) return x < 0 ? -*r : *r;
  }
  // std::to_chars writes no terminator. The zero fill, with the last byte held back from it, is
  // what ends the text for atoi below.
  char buf[40] = {};
  // printf's %.14e (the same digits, without the cost of printf)
  std::to_chars(buf, buf + sizeof buf - 1, std::fabs(x), std::chars_format::scientific, 14);
  // buf: d.dddddddddddddde[+-]XX; mant: its 15 digits
  char mant[15];
  // The leading digit is at buf[0] and the point at buf[1], so the other 14 digits start at
  // buf[2]. That puts the 'e' at buf[16] and the exponent's sign at buf[17]. Changing the
  // precision of 14 moves all of these offsets.
  mant[0] = buf[0];
  std::memcpy(mant + 1, buf + 2, 14);
  const int exp10 = std::atoi(buf + 17);
  // Digits kept: those at decimal places up to `digits`.
  const int keep = exp10 + 1 + digits;
  // With 15 or more digits to keep there is nothing to drop, and x goes back unchanged rather than
  // rebuilt from its digits. For 123.456 and 12 places, exp10 is 2 and keep is 2 + 1 + 12 = 15.
  if (keep >= 15) return x;
  bool bump = false;
  // The place rounded to lies above the leading digit, so the result is either 0 or one unit of
  // that place. Half can reach the unit only when keep is exactly 0: ROUND(7, -1) has keep 0 and
  // leading digit 7, giving 10, while ROUND(0.04, 0) has keep -1 and gives 0.
  if (keep <= 0) {
    if (mode == RoundMode::Half) {
      bump = keep == 0 && mant[0] >= '5';
    } else if (mode == RoundMode::Up) {
      bump = true;
    }
    if (!bump) return 0;
    // One unit at the last place kept.
    const double unit = std::pow(10.0, -digits);
    // ROUNDUP(0.02, 1) comes here: exp10 is -2, keep is 0, and the result is 10^-1 = 0.1.
    return x < 0 ? -unit : unit;
  }
  // keep is 1 to 14 from here on, so mant[keep] is the first digit dropped and lies inside the
  // array. For ROUND(2.675, 2) keep is 3, the digit is '5', and the 267 kept becomes 268, then
  // 2.68.
  if (mode == RoundMode::Half) {
    bump = mant[keep] >= '5';
  } else if (mode == RoundMode::Up) {
    // Up looks at every dropped digit, not only the first. ROUNDUP(3.141, 3) drops only zeros and
    // stays, ROUNDUP(3.1411, 3) goes to 3.142. Binary noise past the 15th digit is not in `mant`
    // and so cannot cause a step up.
    bump = std::any_of(mant + keep, mant + 15, [](char d) { return d != '0'; });
  }
  // The digits kept as a whole number (a carry out of 9s makes it one digit longer):
  // the result is it times 10^-digits, below 10^15, so exact where that power is, and
  // then one division or product rounds as reading the digits as text would.
  int64_t kept = 0;
  // At most 14 digits are gathered, so int64_t has ample room. For 9.99 at one place the digits
  // kept are 99, the bump makes 100, and the division gives 10.
  for (int i = 0; i < keep; ++i) kept = kept * 10 + (mant[i] - '0');
  if (bump) ++kept;
  double r;
  // 10^22 is the largest power of ten a double holds exactly. Within it one operation on two exact
  // numbers rounds only once; beyond it the text route below avoids multiplying by an inexact
  // power.
  if (digits >= 0 && digits <= 22) {
    r = static_cast<double>(kept) / kExactPowersOfTen[digits];
  } else if (digits < 0 && -digits <= 22) {
    r = static_cast<double>(kept) * kExactPowersOfTen[-digits];
  } else {
    // For example, 1.5e-30 at 30 places keeps the digit 1, is bumped to 2 and is read back from
    // "2e-30". The text has no decimal point, so the locale's choice of one does not matter to
    // strtod.
    const std::string text = std::to_string(kept) + "e" + std::to_string(-digits);
    r = std::strtod(text.c_str(), nullptr);
  }
  return x < 0 ? -r : r;
}

template <RoundMode M>
Value Round(Env& env, Args& args) {
  Two t = TwoNumbers(env, args);
  if (t.error != 0) return Error(t.error);
  return NumberResult(RoundDecimal(t.a, t.b, M));
}

// Same rounding as ROUNDDOWN, but the digits may be left out, in which case TwoNumbers supplies 0.
Value Trunc(Env& env, Args& args) {
  Two t = TwoNumbers(env, args);
  if (t.error != 0) return Error(t.error);
  return NumberResult(RoundDecimal(t.a, t.b, RoundMode::Down));
}

// A quotient that lies within rounding noise of a whole number is that number, so
// that CEILING(1.1, 0.1) is 1.1 and not 1.2.
double Snap(double q) {
  // The tolerance is relative for quotients above 1 and a flat 1e-12 below. 0.3 / 0.1 comes out as
  // 2.9999999999999996. Without the snap FLOOR(0.3, 0.1) would take the floor 2 and give 0.2
  // instead of three tenths.
  const double r = std::round(q);
  if (std::fabs(q - r) <= 1e-12 * std::max(1.0, std::fabs(q))) return r;
  return q;
}

// A zero multiple gives 0 before the signs are compared or anything is divided. Number and
// multiple must share a sign, so the quotient is never negative and its halves round up:
// MROUND(7.5, 5) has q = 1.5, then 2, giving 10, and MROUND(-7.5, -5) gives -10.
Value MRound(Env& env, Args& args) {
  Two t = TwoNumbers(env, args);
  if (t.error != 0) return Error(t.error);
  if (t.b == 0) return 0.0;
  if ((t.a > 0 && t.b < 0) || (t.a < 0 && t.b > 0)) return Error(xlerrNum);
  const double q = RoundDecimal(Snap(t.a / t.b), 0, RoundMode::Half);
  return NumberResult(q * t.b);
}

// The sign of the significance sets the direction for negative numbers, because the quotient is
// rounded and not the number. CEILING(-7, 2) has quotient -3.5, then -3, giving -6; CEILING(-7,
// -2) has 3.5, then 4, giving -8. Only a positive number with a negative significance is refused.
Value Ceiling(Env& env, Args& args) {
  Two t = TwoNumbers(env, args);
  if (t.error != 0) return Error(t.error);
  if (t.b == 0) return 0.0;
  if (t.a > 0 && t.b < 0) return Error(xlerrNum);
  return NumberResult(std::ceil(Snap(t.a / t.b)) * t.b);
}

// Mirrors CEILING: FLOOR(-7, 2) is -8 and FLOOR(-7, -2) is -6. It differs at a significance of
// zero, which gives #DIV/0! unless the number is zero too, where CEILING gives 0 for any number.
Value Floor(Env& env, Args& args) {
  Two t = TwoNumbers(env, args);
  if (t.error != 0) return Error(t.error);
  if (t.b == 0) return t.a == 0 ? Value(0.0) : Error(xlerrDiv0);
  if (t.a > 0 && t.b < 0) return Error(xlerrNum);
  return NumberResult(std::floor(Snap(t.a / t.b)) * t.b);
}

// CEILING.MATH(number, [significance=1], [mode]) and FLOOR.MATH: the significance's
// sign is ignored; a mode other than 0 rounds negative numbers away from zero
// (CEILING.MATH) or toward zero (FLOOR.MATH).
Value MathRounding(Env& env, Args& args, bool ceiling) {
  // All three arguments are converted before the significance is tested for zero, so an error in
  // the mode still shows when the significance is 0.
  Number x = ToNumberValue(args[0], env);
  if (!x.ok()) return Error(x.error);
  Number s{1};
  if (args.given(1)) s = ToNumberValue(args[1], env);
  if (!s.ok()) return Error(s.error);
  Number mode{0};
  if (args.given(2)) mode = ToNumberValue(args[2], env);
  if (!mode.ok()) return Error(mode.error);
  const double sig = std::fabs(s.value);
  if (sig == 0) return 0.0;
  const double q = Snap(x.value / sig);
  double r = 0;
  // With -5.5 and 2 the quotient is -2.75. CEILING.MATH gives -4 in mode 0 and -6 in any other
  // mode; FLOOR.MATH gives -6 and -4. Positive numbers ignore the mode.
  if (x.value < 0 && mode.value != 0) {
    r = ceiling ? std::floor(q) : std::ceil(q);
  } else {
    r = ceiling ? std::ceil(q) : std::floor(q);
  }
  return NumberResult(r * sig);
}
Value CeilingMath(Env& env, Args& args) { return MathRounding(env, args, true); }
Value FloorMath(Env& env, Args& args) { return MathRounding(env, args, false); }

// Taking the floor of the quotient gives the result the divisor's sign: MOD(-3, 2) has q = -2 and
// r = -3 + 4 = 1, and MOD(3, -2) has q = -2 and r = 3 - 4 = -1. std::fmod would follow the
// dividend's sign instead.
Value Mod(Env& env, Args& args) {
  Two t = TwoNumbers(env, args);
  if (t.error != 0) return Error(t.error);
  if (t.b == 0) return Error(xlerrDiv0);
  const double q = std::floor(Snap(t.a / t.b));
  double r = t.a - t.b * q;
  // Once the quotient has been snapped, the subtraction may leave a tiny rest of either sign.
  // MOD(0.3, 0.1) has q = 3 and a rest near -5.6e-17, which is below 3e-16 and becomes 0.
  if (std::fabs(r) < 1e-15 * std::fabs(t.a)) r = 0;
  return NumberResult(r);
}

// Truncates toward zero, so QUOTIENT(-10, 3) is -3, where the floor that MOD uses would be -4.
Value Quotient(Env& env, Args& args) {
  Two t = TwoNumbers(env, args);
  if (t.error != 0) return Error(t.error);
  if (t.b == 0) return Error(xlerrDiv0);
  return NumberResult(std::trunc(Snap(t.a / t.b)));
}

// The two cases with base zero come before std::pow, which would answer 1 for 0^0 and infinity for
// a negative exponent.
Value Power(Env& env, Args& args) {
  Two t = TwoNumbers(env, args);
  if (t.error != 0) return Error(t.error);
  if (t.a == 0 && t.b == 0) return Error(xlerrNum);
  if (t.a == 0 && t.b < 0) return Error(xlerrDiv0);
  if (t.a < 0 && t.b != std::trunc(t.b)) {
    // An odd root of a negative number (1/3, 1/5 ...) is real.
    const double inv = 1.0 / t.b;
    const double ri = std::round(inv);
    if (std::fabs(inv - ri) < 1e-10 && std::fmod(ri, 2) != 0) {
      return NumberResult(-std::pow(-t.a, t.b));
    }
    return Error(xlerrNum);
  }
  return NumberResult(std::pow(t.a, t.b));
}

// The base is 10 when left out. A base of 1 is caught because its logarithm, the divisor below, is
// 0.
Value Log(Env& env, Args& args) {
  Two t = TwoNumbers(env, args, 10);
  if (t.error != 0) return Error(t.error);
  if (t.a <= 0 || t.b <= 0) return Error(xlerrNum);
  if (t.b == 1) return Error(xlerrDiv0);
  return NumberResult(std::log(t.a) / std::log(t.b));
}

// The worksheet function takes x first and std::atan2 takes y first, hence the swapped arguments:
// ATAN2(0, 1) is pi/2. The origin is caught beforehand, since std::atan2 returns an angle for it
// instead of failing.
Value Atan2(Env& env, Args& args) {
  Two t = TwoNumbers(env, args);
  if (t.error != 0) return Error(t.error);
  if (t.a == 0 && t.b == 0) return Error(xlerrDiv0);
  return NumberResult(std::atan2(t.b, t.a));  // ATAN2(x, y)
}

// ---- counting ---------------------------------------------------------------------

Value Fact(Env& env, Args& args) {
  // 170 is the last whole number whose factorial fits a double, so the product stays finite. The
  // number is truncated before the test, so -0.5 counts as 0 and gives 1.
  Number n = ToNumberValue(args[0], env);
  if (!n.ok()) return Error(n.error);
  const double k = std::trunc(n.value);
  if (k < 0 || k > 170) return Error(xlerrNum);
  double r = 1;
  for (int i = 2; i <= static_cast<int>(k); ++i) r *= i;
  return r;
}

// Multiplies down in steps of two: 7 gives 7 * 5 * 3 = 105. For 0 and 1 the loop does not run and
// the result is 1. 300 is the last argument whose double factorial fits a double.
Value FactDouble(Env& env, Args& args) {
  Number n = ToNumberValue(args[0], env);
  if (!n.ok()) return Error(n.error);
  const double k = std::trunc(n.value);
  if (k < 0 || k > 300) return Error(xlerrNum);
  double r = 1;
  for (int i = static_cast<int>(k); i > 1; i -= 2) r *= i;
  return NumberResult(r);
}

// Expects whole numbers with 0 <= k <= n. The smaller of k and n - k keeps the loop short. After
// step i, r is the number of ways to choose i from n - k + i, so each division comes out whole
// while doubles are exact: for 5 and 3, k becomes 2 and r goes 4, then 4 * 5 / 2 = 10. Multiplying
// before dividing is what this depends on; the final rounding removes noise from large values.
double Combinations(double n, double k) {
  k = std::min(k, n - k);
  double r = 1;
  for (int i = 1; i <= static_cast<int>(k); ++i) r = r * (n - k + i) / i;
  return std::round(r);
}

Value Combin(Env& env, Args& args) {
  Two t = TwoNumbers(env, args);
  if (t.error != 0) return Error(t.error);
  const double n = std::trunc(t.a), k = std::trunc(t.b);
  if (n < 0 || k < 0 || k > n) return Error(xlerrNum);
  return NumberResult(Combinations(n, k));
}

// Choosing k from n with repetition equals choosing k from n + k - 1 without: COMBINA(4, 3) is 6
// over 3 = 20. k = 0 is settled first, since n = 0 would otherwise pass -1 to Combinations,
// outside its range.
Value Combina(Env& env, Args& args) {
  Two t = TwoNumbers(env, args);
  if (t.error != 0) return Error(t.error);
  const double n = std::trunc(t.a), k = std::trunc(t.b);
  if (n < 0 || k < 0 || (n == 0 && k > 0)) return Error(xlerrNum);
  if (k == 0) return 1.0;
  return NumberResult(Combinations(n + k - 1, k));
}

// The product of the k largest factors: PERMUT(5, 2) is 4 * 5 = 20. With k = 0 the loop starts
// past n and the result is 1.
Value Permut(Env& env, Args& args) {
  Two t = TwoNumbers(env, args);
  if (t.error != 0) return Error(t.error);
  const double n = std::trunc(t.a), k = std::trunc(t.b);
  if (n < 0 || k < 0 || k > n) return Error(xlerrNum);
  double r = 1;
  for (double i = n - k + 1; i <= n; ++i) r *= i;
  return NumberResult(r);
}

// GCD and LCM: whole numbers (truncated), none negative, below 2^53.
Value GcdLcm(Env& env, Args& args, bool lcm) {
  Numbers xs = CollectNumbers(env, args, 0, Rule::Plain);
  if (!xs.ok()) return Error(xs.error);
  // The start values are neutral: the greatest common divisor of 0 and n is n, and the least
  // common multiple of 1 and n is n. Below 2^53 whole numbers are exact in a double, so the
  // std::fmod steps of Euclid's method are exact as well.
  double acc = lcm ? 1 : 0;
  for (double x : xs.values) {
    const double n = std::trunc(x);
    if (n < 0 || n >= 9007199254740992.0) return Error(xlerrNum);
    if (lcm) {
      // A zero settles LCM at once, and the numbers after it are not checked any more. It also
      // keeps `acc` from ever being zero.
      if (n == 0) return 0.0;
      double a = acc, b = n;
      while (b != 0) {
        const double r = std::fmod(a, b);
        a = b;
        b = r;
      }
      // `a` now holds the greatest common divisor. Dividing first keeps the intermediate small and
      // whole: 12 and 18 share 6, so 12 / 6 * 18 = 36.
      acc = acc / a * n;
      if (acc >= 9007199254740992.0) return Error(xlerrNum);
    } else {
      // Euclid's method goes on from the divisor found so far: 12 and 18 run through (18, 12),
      // (12, 6) and (6, 0), leaving 6.
      double a = acc, b = n;
      while (b != 0) {
        const double r = std::fmod(a, b);
        a = b;
        b = r;
      }
      acc = a;
    }
  }
  return acc;
}
Value Gcd(Env& env, Args& args) { return GcdLcm(env, args, false); }
Value Lcm(Env& env, Args& args) { return GcdLcm(env, args, true); }

// ---- aggregates ---------------------------------------------------------------------

Value Product(Env& env, Args& args) {
  Numbers xs = CollectNumbers(env, args, 0, Rule::Plain);
  if (!xs.ok()) return Error(xs.error);
  // With no number at all the result is 0, not the 1 an empty product would leave in r.
  if (xs.values.empty()) return 0.0;
  double r = 1;
  for (double x : xs.values) r *= x;
  return NumberResult(r);
}

Value SumSq(Env& env, Args& args) {
  Numbers xs = CollectNumbers(env, args, 0, Rule::Plain);
  if (!xs.ok()) return Error(xs.error);
  double r = 0;
  for (double x : xs.values) r += x * x;
  return NumberResult(r);
}

// SUMX2MY2, SUMX2PY2, SUMXMY2: pairs of the two arrays' elements, position by
// position; a pair with a non-number on either side is passed over. Arrays of
// different sizes are #N/A.
template <double (*F)(double, double)>
Value SumPairs(Env& env, Args& args) {
  Cells a = ReadCells(env, args[0]);
  if (!a.ok()) return Error(a.error);
  Cells b = ReadCells(env, args[1]);
  if (!b.ok()) return Error(b.error);
  // Only the element counts are compared, not the shapes, so a row of three pairs with a column of
  // three. SUMPRODUCT is stricter and compares rows and columns.
  if (a.values.size() != b.values.size()) return Error(xlerrNA);
  double r = 0;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    const Value& x = a.values[i];
    const Value& y = b.values[i];
    // Errors are tested before the number check, which would otherwise pass over them as
    // non-numbers. At one position the first array's error wins.
    if (x.is<ErrorValue>()) return x;
    if (y.is<ErrorValue>()) return y;
    if (!x.is<double>() || !y.is<double>()) continue;
    r += F(x.as<double>(), y.as<double>());
  }
  return NumberResult(r);
}
double x2my2(double x, double y) { return x * x - y * y; }
double x2py2(double x, double y) { return x * x + y * y; }
double xmy2(double x, double y) { return (x - y) * (x - y); }

// SUMPRODUCT(array1, ...): arrays of one size multiplied element by element; a
// non-number counts as 0; an error in any is the result.
Value SumProduct(Env& env, Args& args) {
  std::vector<Cells> arrays;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].is<Missing>()) return Error(xlerrValue);
    Cells c = ReadCells(env, args[i]);
    if (!c.ok()) return Error(c.error);
    // Each array is held to the shape of the first, which is why one index k may walk all of them
    // below.
    if (!arrays.empty() && (c.rows != arrays[0].rows || c.columns != arrays[0].columns)) {
      return Error(xlerrValue);
    }
    arrays.push_back(std::move(c));
  }
  double total = 0;
  const std::size_t n = arrays[0].values.size();
  for (std::size_t k = 0; k < n; ++k) {
    double p = 1;
    for (const Cells& c : arrays) {
      const Value& v = c.values[k];
      // The error test runs even where an earlier factor has made the product 0. The error at the
      // lowest position is returned, and at one position that of the earlier array.
      if (v.is<ErrorValue>()) return v;
      p *= v.is<double>() ? v.as<double>() : 0.0;
    }
    total += p;
  }
  return NumberResult(total);
}

// ---- random ---------------------------------------------------------------------------

Value Rand(Env& env, Args&) { return env.random(); }

Value RandBetween(Env& env, Args& args) {
  Two t = TwoNumbers(env, args);
  if (t.error != 0) return Error(t.error);
  // The bounds are drawn inward to whole numbers, so 1.2 to 1.8 becomes 2 to 1, which is #NUM!.
  // The + 1 gives the upper bound a share of its own: for 2 to 4 a draw of 0.5 gives 2 +
  // floor(1.5) = 3.
  const double lo = std::ceil(t.a), hi = std::floor(t.b);
  if (lo > hi) return Error(xlerrNum);
  return NumberResult(lo + std::floor(env.random() * (hi - lo + 1)));
}

// ---- numerals -------------------------------------------------------------------------

// ROMAN(number, [form]): form 0 (or TRUE) classic, 1 to 4 ever more concise, each
// form allowing more subtractive pairs (form 4: 499 is ID); FALSE is form 4.
Value Roman(Env& env, Args& args) {
  Number n = ToNumberValue(args[0], env);
  if (!n.ok()) return Error(n.error);
  int form = 0;
  if (args.given(1)) {
    // Booleans are taken before the numeric conversion, because TRUE means form 0 here and not 1.
    if (const bool* b = std::get_if<bool>(&args[1].v)) {
      form = *b ? 0 : 4;
    } else {
      Number f = ToNumberValue(args[1], env);
      if (!f.ok()) return Error(f.error);
      // The range is tested before the fraction is dropped: 4.9 is form 4, while -0.5 is refused.
      if (f.value < 0 || f.value >= 5) return Error(xlerrValue);
      form = static_cast<int>(f.value);
    }
  }
  const double x = std::trunc(n.value);
  if (x < 0 || x > 3999) return Error(xlerrValue);
  struct Token {
    int value;
    const char16_t* text;
    int form;  // the least form that allows it
  };
  // The loop below is greedy, so the values must stay in falling order. With 499, form 0 takes CD,
  // XC and IX; form 2 takes XD first and ends as XDIX; form 4 takes ID at once.
  static const Token kTokens[] = {
      {1000, u"M", 0}, {999, u"IM", 4}, {995, u"VM", 3}, {990, u"XM", 2}, {950, u"LM", 1},
      {900, u"CM", 0}, {500, u"D", 0},  {499, u"ID", 4}, {495, u"VD", 3}, {490, u"XD", 2},
      {450, u"LD", 1}, {400, u"CD", 0}, {100, u"C", 0},  {99, u"IC", 2},  {95, u"VC", 1},
      {90, u"XC", 0},  {50, u"L", 0},   {49, u"IL", 2},  {45, u"VL", 1},  {40, u"XL", 0},
      {10, u"X", 0},   {9, u"IX", 0},   {5, u"V", 0},    {4, u"IV", 0},   {1, u"I", 0},
  };
  // Each value is used as often as it fits before the next smaller one is tried. Zero takes none
  // and gives an empty text.
  int rest = static_cast<int>(x);
  Text out;
  for (const Token& t : kTokens) {
    if (t.form > form) continue;
    while (rest >= t.value) {
      out += t.text;
      rest -= t.value;
    }
  }
  return out;
}

// Setting bit 0x20 turns an ASCII capital into its small letter, so both cases match. 0 means the
// character is no numeral.
int RomanDigit(char16_t c) {
  switch (c | 0x20) {
    case u'i':
      return 1;
    case u'v':
      return 5;
    case u'x':
      return 10;
    case u'l':
      return 50;
    case u'c':
      return 100;
    case u'd':
      return 500;
    case u'm':
      return 1000;
    default:
      return 0;
  }
}

Value Arabic(Env&, Args& args) {
  TextOr t = ToTextValue(args[0]);
  if (!t.ok()) return Error(t.error);
  std::u16string_view s = t.value;
  while (!s.empty() && s.front() == u' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
  // The length limit applies after the outer spaces are removed and before the minus sign is.
  if (s.size() > 255) return Error(xlerrValue);
  bool negative = false;
  if (!s.empty() && s.front() == u'-') {
    negative = true;
    s.remove_prefix(1);
  }
  // A numeral below its right neighbour is subtracted, any other is added: XIV is 10 - 1 + 5 = 14.
  // Only the next character is looked at and no canonical spelling is demanded, so IIX adds up to
  // 1 - 1 + 10 = 10. An unknown neighbour reads as 0 here and is refused on the next turn. Empty
  // text gives 0.
  double total = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int v = RomanDigit(s[i]);
    if (v == 0) return Error(xlerrValue);
    const int next = i + 1 < s.size() ? RomanDigit(s[i + 1]) : 0;
    total += next > v ? -v : v;
  }
  return negative ? -total : total;
}

Value Base(Env& env, Args& args) {
  Number n = ToNumberValue(args[0], env);
  if (!n.ok()) return Error(n.error);
  Number radix = ToNumberValue(args[1], env);
  if (!radix.ok()) return Error(radix.error);
  Number len{0};
  if (args.given(2)) len = ToNumberValue(args[2], env);
  if (!len.ok()) return Error(len.error);
  const double x = std::trunc(n.value), r = std::trunc(radix.value), l = std::trunc(len.value);
  // The limit of 2^53 keeps the number exact as a double and makes the conversion to uint64_t
  // below well defined.
  if (x < 0 || x >= 9007199254740992.0 || r < 2 || r > 36 || l < 0 || l > 255) {
    return Error(xlerrNum);
  }
  Text out;
  auto v = static_cast<uint64_t>(x);
  const auto base = static_cast<uint64_t>(r);
  // Digits come out lowest first and are put in front. The body runs at least once, so 0 gives "0"
  // and not an empty text. BASE(10, 2, 6) yields 1010 and is then padded to 001010; a result
  // longer than the length asked for is not cut.
  do {
    const auto d = static_cast<char16_t>(v % base);
    out.insert(out.begin(), static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + d - 10));
    v /= base;
  } while (v != 0);
  while (out.size() < static_cast<std::size_t>(l)) out.insert(out.begin(), u'0');
  return out;
}

Value Decimal(Env& env, Args& args) {
  TextOr t = ToTextValue(args[0]);
  if (!t.ok()) return Error(t.error);
  Number radix = ToNumberValue(args[1], env);
  if (!radix.ok()) return Error(radix.error);
  const double r = std::trunc(radix.value);
  if (r < 2 || r > 36 || t.value.size() > 255) return Error(xlerrNum);
  double total = 0;
  for (char16_t c : t.value) {
    // 99 stands for a character that is neither digit nor letter. It exceeds every radix allowed,
    // so the one comparison below refuses it along with digits too large for the radix.
    int d = 99;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    if (c >= u'A' && c <= u'Z') d = c - u'A' + 10;
    if (c >= u'a' && c <= u'z') d = c - u'a' + 10;
    if (d >= r) return Error(xlerrNum);
    total = total * r + d;
  }
  // Testing once after the loop is enough: the total never falls, and one that overflows to
  // infinity also compares as too large. "FF" in radix 16 runs 15, then 15 * 16 + 15 = 255.
  if (total >= 9007199254740992.0) return Error(xlerrNum);
  return total;
}

// ---- SUBTOTAL and AGGREGATE ---------------------------------------------------------

// The numbers of references for SUBTOTAL and AGGREGATE: cells whose formula is itself
// a SUBTOTAL or AGGREGATE are left out, so totals of totals do not count twice. The
// host's sheets have no hidden rows, so 101-111 compute as 1-11.
struct Gathered {
  // `numbers` feeds the calculations, while `nonEmpty` also counts texts and booleans and serves
  // function 3 alone. An `error` of 0 means none.
  std::vector<double> numbers;
  std::size_t nonEmpty = 0;
  int32_t error = 0;
};

// The formula text is raised to ASCII capitals and searched as a whole, so a call anywhere in it
// counts: a cell holding =A1+subtotal(9,B1:B3) is left out too. Cells without formula text are
// kept.
bool IsTotalFormula(const Env& env, IDSHEET sheet, int32_t row, int32_t column) {
  auto f = env.formulaText(sheet, row, column);
  if (!f) return false;
  std::u16string up;
  for (char16_t c : *f) up += (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  return up.find(u"SUBTOTAL(") != std::u16string::npos ||
         up.find(u"AGGREGATE(") != std::u16string::npos;
}

Gathered Gather(Env& env, const Value& arg, bool skipErrors, bool skipTotals) {
  Gathered g;
  // One rule for cells and array elements: the first error is remembered unless errors are
  // skipped, blanks are ignored, and texts or booleans count as non-empty without adding a number.
  // The walk goes on after an error; callers look at `error` when it is over.
  auto take = [&](const Value& v) {
    if (const ErrorValue* e = std::get_if<ErrorValue>(&v.v)) {
      if (!skipErrors && g.error == 0) g.error = e->code;
      return;
    }
    if (v.is<Nil>()) return;
    ++g.nonEmpty;
    if (const double* x = std::get_if<double>(&v.v)) g.numbers.push_back(*x);
  };
  if (const Reference* r = std::get_if<Reference>(&arg.v)) {
    // A reference to a sheet that is gone is #REF! even when error values are to be skipped, since
    // it is not a cell's value.
    if (!env.cells().hasSheet(r->sheet)) {
      g.error = xlerrRef;
      return g;
    }
    // Areas are walked one after another, so a cell lying in two of them is taken twice.
    for (const Area& a : r->areas) {
      env.cells().forEachCell(r->sheet, a, [&](int32_t row, int32_t col, const Value& v) {
        if (skipTotals && IsTotalFormula(env, r->sheet, row, col)) return;
        take(v);
      });
    }
    return g;
  }
  if (const Array* a = std::get_if<Array>(&arg.v)) {
    for (const Value& v : a->cells) take(v);
    return g;
  }
  if (arg.is<Missing>()) return g;
  // An error given directly goes through `take`, so the option to skip errors applies to it as
  // well.
  if (arg.is<ErrorValue>()) {
    take(arg);
    return g;
  }
  // A direct value is converted, so a numeric text counts as a number here though it would not
  // inside a cell. A failed conversion is an error whatever skipErrors says.
  Number n = ToNumberValue(arg, env);
  if (!n.ok()) {
    g.error = n.error;
    return g;
  }
  ++g.nonEmpty;
  g.numbers.push_back(n.value);
  return g;
}

// One of SUBTOTAL's eleven (AGGREGATE's first eleven and more).
Value Apply(int fn, const Gathered& g, std::optional<double> k = std::nullopt) {
  const auto& xs = g.numbers;
  Number r;
  switch (fn) {
    case 1:
      r = Mean(xs);
      break;
    case 2:
      return static_cast<double>(xs.size());
    case 3:
      return static_cast<double>(g.nonEmpty);
    case 4:
      r = MaxOf(xs);
      break;
    case 5:
      r = MinOf(xs);
      break;
    case 6:
      r = fn::Product(xs);
      // The qualifier is needed: a plain Product would find the worksheet function of that name
      // above, which takes Env and Args. The parameter `fn` does not get in the way, because a
      // name before :: is looked up only among scopes. The same holds for fn::Sum below.
      break;
    case 7:
      // true asks for the sample form (STDEV, VAR) and false for the population form (STDEVP,
      // VARP).
      r = StdDev(xs, true);
      break;
    case 8:
      r = StdDev(xs, false);
      break;
    case 9:
      r = fn::Sum(xs);
      break;
    case 10:
      r = Variance(xs, true);
      break;
    case 11:
      r = Variance(xs, false);
      break;
    case 12:
      r = Median(xs);
      break;
    case 13:
      r = ModeOf(xs);
      break;
    case 14:
      // From 14 on k is dereferenced without a test. This holds because Aggregate passes k for
      // those functions and Subtotal stops at 11.
      r = KthLargest(xs, *k);
      break;
    case 15:
      r = KthSmallest(xs, *k);
      break;
    case 16:
      r = Percentile(xs, *k, false);
      // false selects the inclusive percentile and quartile (16, 17), true the exclusive ones (18,
      // 19).
      break;
    case 17:
      r = Quartile(xs, *k, false);
      break;
    case 18:
      r = Percentile(xs, *k, true);
      break;
    case 19:
      r = Quartile(xs, *k, true);
      break;
    default:
      return Error(xlerrValue);
  }
  if (!r.ok()) return Error(r.error);
  return NumberResult(r.value);
}

Value Subtotal(Env& env, Args& args) {
  Number f = ScalarNumber(env, args[0]);
  if (!f.ok()) return Error(f.error);
  int fn = static_cast<int>(std::trunc(f.value));
  // 109 becomes 9. 100 itself is not reduced and fails the range test, as does 112, which becomes
  // 12.
  if (fn > 100) fn -= 100;
  if (fn < 1 || fn > 11) return Error(xlerrValue);
  Gathered all;
  // The numbers of all arguments are pooled before the function is applied, so an average is taken
  // over every cell and not over the averages of the ranges. The first argument with an error ends
  // the call.
  for (std::size_t i = 1; i < args.size(); ++i) {
    Gathered g = Gather(env, args[i], false, true);
    if (g.error != 0) return Error(g.error);
    all.numbers.insert(all.numbers.end(), g.numbers.begin(), g.numbers.end());
    all.nonEmpty += g.nonEmpty;
  }
  return Apply(fn, all);
}

// AGGREGATE(function_num, options, ref1, ...) or (function_num, options, array, k):
// options 0-7; 2, 3, 6 and 7 pass over error values; 0-3 pass over SUBTOTAL and
// AGGREGATE cells. (Hidden rows: the host's sheets have none.)
Value Aggregate(Env& env, Args& args) {
  Number f = ScalarNumber(env, args[0]);
  if (!f.ok()) return Error(f.error);
  Number o = ScalarNumber(env, args[1]);
  if (!o.ok()) return Error(o.error);
  const int fn = static_cast<int>(std::trunc(f.value));
  const int options = static_cast<int>(std::trunc(o.value));
  if (fn < 1 || fn > 19 || options < 0 || options > 7) return Error(xlerrValue);
  const bool skipErrors = options == 2 || options == 3 || options == 6 || options == 7;
  const bool skipTotals = options <= 3;
  // Functions 14 to 19 take one array and k. The function table admits three arguments, so the
  // presence of the fourth has to be tested here before args[3] is read.
  if (fn >= 14) {
    if (args.size() < 4) return Error(xlerrValue);
    Gathered g = Gather(env, args[2], skipErrors, skipTotals);
    if (g.error != 0) return Error(g.error);
    Number k = ScalarNumber(env, args[3]);
    if (!k.ok()) return Error(k.error);
    return Apply(fn, g, k.value);
  }
  Gathered all;
  for (std::size_t i = 2; i < args.size(); ++i) {
    Gathered g = Gather(env, args[i], skipErrors, skipTotals);
    if (g.error != 0) return Error(g.error);
    all.numbers.insert(all.numbers.end(), g.numbers.begin(), g.numbers.end());
    all.nonEmpty += g.nonEmpty;
  }
  return Apply(fn, all);
}

// ---- matrices and generated arrays --------------------------------------------------

// A matrix of numbers: every element a number (#VALUE! otherwise, as MMULT gives).
struct Matrix {
  // Elements lie row after row, so element (r, c) is at r * columns + c. A non-zero `error` comes
  // with an empty matrix.
  int64_t rows = 0, columns = 0;
  std::vector<double> a;
  int32_t error = 0;
  double& at(int64_t r, int64_t c) { return a[static_cast<std::size_t>(r * columns + c)]; }
};
Matrix ReadMatrix(Env& env, const Value& v) {
  Cells c = ReadCells(env, v);
  if (!c.ok()) return {0, 0, {}, c.error};
  Matrix m{c.rows, c.columns, {}, 0};
  // An error element keeps its own code. A blank, text or boolean is #VALUE! and is not read as 0.
  // The elements are copied in the order given, which must be row by row for at() to find them.
  for (const Value& x : c.values) {
    if (x.is<ErrorValue>()) return {0, 0, {}, x.as<ErrorValue>().code};
    if (!x.is<double>()) return {0, 0, {}, xlerrValue};
    m.a.push_back(x.as<double>());
  }
  return m;
}

Value MatrixResult(Matrix& m) {
  Array out;
  out.rows = static_cast<int32_t>(m.rows);
  out.columns = static_cast<int32_t>(m.columns);
  for (double x : m.a) out.cells.push_back(NumberResult(x));
  // A single element is returned as a plain value, not as an array of one cell, so MUNIT(1) is
  // simply 1.
  if (out.cells.size() == 1) return out.cells.front();
  return out;
}

Value MMult(Env& env, Args& args) {
  Matrix x = ReadMatrix(env, args[0]);
  if (x.error) return Error(x.error);
  Matrix y = ReadMatrix(env, args[1]);
  if (y.error) return Error(y.error);
  if (x.columns != y.rows) return Error(xlerrValue);
  Matrix out{x.rows, y.columns, std::vector<double>(static_cast<std::size_t>(x.rows * y.columns)),
             0};
  for (int64_t i = 0; i < x.rows; ++i) {
    for (int64_t j = 0; j < y.columns; ++j) {
      double s = 0;
      // Each result element is a row of x times a column of y. The check above makes the shared
      // length x.columns equal to y.rows, so k stays inside both.
      for (int64_t k = 0; k < x.columns; ++k) s += x.at(i, k) * y.at(k, j);
      out.at(i, j) = s;
    }
  }
  return MatrixResult(out);
}

// LU decomposition with partial pivoting: the determinant, and the inverse.
struct Lu {
  // One matrix holds both factors: U on and above the diagonal, and below it the multipliers of L,
  // whose diagonal of ones is implied. perm[i] is the original row now standing in row i, and
  // `sign` flips with each exchange.
  Matrix m;
  std::vector<int64_t> perm;
  double sign = 1;
  bool singular = false;
};
// The matrix must be square, since its row count is used for the columns too; both callers check
// that first.
Lu Decompose(Matrix m) {
  Lu lu{std::move(m), {}, 1, false};
  const int64_t n = lu.m.rows;
  lu.perm.resize(static_cast<std::size_t>(n));
  std::iota(lu.perm.begin(), lu.perm.end(), 0);
  for (int64_t k = 0; k < n; ++k) {
    // The largest magnitude in the column becomes the pivot, which keeps every multiplier at 1 or
    // below and limits rounding error.
    int64_t p = k;
    for (int64_t i = k + 1; i < n; ++i) {
      if (std::fabs(lu.m.at(i, k)) > std::fabs(lu.m.at(p, k))) p = i;
    }
    if (lu.m.at(p, k) == 0) {
      // A column with no pivot is left as it stands and the others are still worked through. The
      // factors are then of no use, so callers test `singular` before reading them.
      lu.singular = true;
      continue;
    }
    if (p != k) {
      // Whole rows are exchanged, including the multipliers already stored to the left, so L stays
      // in step with perm.
      for (int64_t j = 0; j < n; ++j) std::swap(lu.m.at(p, j), lu.m.at(k, j));
      std::swap(lu.perm[static_cast<std::size_t>(p)], lu.perm[static_cast<std::size_t>(k)]);
      lu.sign = -lu.sign;
    }
    // For rows (4, 3) and (6, 3) the pivot is 6 after an exchange, the multiplier is 4/6 and the
    // last element becomes 3 - 4/6 * 3 = 1. The determinant is then -1 * 6 * 1 = -6.
    for (int64_t i = k + 1; i < n; ++i) {
      lu.m.at(i, k) /= lu.m.at(k, k);
      for (int64_t j = k + 1; j < n; ++j) lu.m.at(i, j) -= lu.m.at(i, k) * lu.m.at(k, j);
    }
  }
  return lu;
}

Value MDeterm(Env& env, Args& args) {
  Matrix m = ReadMatrix(env, args[0]);
  if (m.error) return Error(m.error);
  if (m.rows != m.columns) return Error(xlerrValue);
  Lu lu = Decompose(std::move(m));
  if (lu.singular) return 0.0;
  double d = lu.sign;
  for (int64_t i = 0; i < lu.m.rows; ++i) d *= lu.m.at(i, i);
  return NumberResult(d);
}

Value MInverse(Env& env, Args& args) {
  Matrix m = ReadMatrix(env, args[0]);
  if (m.error) return Error(m.error);
  if (m.rows != m.columns) return Error(xlerrValue);
  const int64_t n = m.rows;
  Lu lu = Decompose(std::move(m));
  if (lu.singular) return Error(xlerrNum);
  Matrix inv{n, n, std::vector<double>(static_cast<std::size_t>(n * n)), 0};
  // Each column of the inverse is solved on its own, with column c of the identity as the right
  // side.
  for (int64_t c = 0; c < n; ++c) {
    std::vector<double> x(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      // The identity column has to follow the row exchanges, hence the look into perm. This pass
      // solves with L from the top down and needs no division because L's diagonal is ones.
      double s = lu.perm[static_cast<std::size_t>(i)] == c ? 1.0 : 0.0;
      for (int64_t k = 0; k < i; ++k) s -= lu.m.at(i, k) * x[static_cast<std::size_t>(k)];
      x[static_cast<std::size_t>(i)] = s;
    }
    // The second pass solves with U from the bottom up, overwriting x in place: entries after i
    // are final, entry i is still the first pass's value. The diagonal is never 0 here, as a
    // singular matrix has already been turned away.
    for (int64_t i = n - 1; i >= 0; --i) {
      double s = x[static_cast<std::size_t>(i)];
      for (int64_t k = i + 1; k < n; ++k) s -= lu.m.at(i, k) * x[static_cast<std::size_t>(k)];
      x[static_cast<std::size_t>(i)] = s / lu.m.at(i, i);
    }
    for (int64_t i = 0; i < n; ++i) inv.at(i, c) = x[static_cast<std::size_t>(i)];
  }
  return MatrixResult(inv);
}

// Dimensions of a generated array: whole numbers from 1, at most the host's array size.
Integer Dimension(Env& env, Args& args, std::size_t i) {
  // A size that was not given is 1. Zero and negative sizes lie within the conversion's range and
  // are refused by the test after it.
  if (!args.given(i)) return {1, 0};
  Integer n = ToIntegerValue(args[i], env, -(int64_t{1} << 40), int64_t{1} << 40);
  if (!n.ok()) return n;
  if (n.value < 1) return {0, xlerrValue};
  return n;
}

Value MUnit(Env& env, Args& args) {
  Integer n = Dimension(env, args, 0);
  if (!n.ok()) return Error(n.error);
  if (n.value * n.value > (int64_t{1} << 22)) return Error(xlerrValue);
  Matrix m{n.value, n.value, std::vector<double>(static_cast<std::size_t>(n.value * n.value)), 0};
  for (int64_t i = 0; i < n.value; ++i) m.at(i, i) = 1;
  return MatrixResult(m);
}

// SEQUENCE(rows, [columns=1], [start=1], [step=1]).
Value Sequence(Env& env, Args& args) {
  Integer r = Dimension(env, args, 0);
  if (!r.ok()) return Error(r.error);
  Integer c = Dimension(env, args, 1);
  if (!c.ok()) return Error(c.error);
  if (r.value * c.value > (int64_t{1} << 22)) return Error(xlerrValue);
  Number start{1}, step{1};
  if (args.given(2)) start = ToNumberValue(args[2], env);
  if (!start.ok()) return Error(start.error);
  if (args.given(3)) step = ToNumberValue(args[3], env);
  if (!step.ok()) return Error(step.error);
  Matrix m{r.value, c.value, {}, 0};
  // Elements are filled along the rows: SEQUENCE(2, 3, 10, 5) gives 10, 15, 20 and then 25, 30,
  // 35. Each is computed from the start value rather than from the one before it, so rounding
  // errors do not pile up.
  for (int64_t i = 0; i < r.value * c.value; ++i)
    m.a.push_back(start.value + static_cast<double>(i) * step.value);
  return MatrixResult(m);
}

// RANDARRAY([rows=1], [columns=1], [min=0], [max=1], [whole_number=FALSE]).
Value RandArray(Env& env, Args& args) {
  Integer r = Dimension(env, args, 0);
  if (!r.ok()) return Error(r.error);
  Integer c = Dimension(env, args, 1);
  if (!c.ok()) return Error(c.error);
  if (r.value * c.value > (int64_t{1} << 22)) return Error(xlerrValue);
  Number lo{0}, hi{1};
  if (args.given(2)) lo = ToNumberValue(args[2], env);
  if (!lo.ok()) return Error(lo.error);
  if (args.given(3)) hi = ToNumberValue(args[3], env);
  if (!hi.ok()) return Error(hi.error);
  bool whole = false;
  if (args.given(4)) {
    BoolOr b = ToBoolValue(args[4]);
    if (!b.ok()) return Error(b.error);
    whole = b.value;
  }
  // Equal bounds are allowed. The defaults take part in the test, so a minimum of 2 with the
  // maximum left at 1 is #VALUE!. Whole numbers need whole bounds, where RANDBETWEEN would round
  // them inward.
  if (lo.value > hi.value) return Error(xlerrValue);
  if (whole && (lo.value != std::trunc(lo.value) || hi.value != std::trunc(hi.value))) {
    return Error(xlerrValue);
  }
  Matrix m{r.value, c.value, {}, 0};
  for (int64_t i = 0; i < r.value * c.value; ++i) {
    // Every element has its own draw. From 1 to 6 a draw of 0.5 gives 1 + floor(0.5 * 6) = 4 as a
    // whole number and 1 + 0.5 * 5 = 3.5 otherwise.
    const double u = env.random();
    m.a.push_back(whole ? lo.value + std::floor(u * (hi.value - lo.value + 1))
                        : lo.value + u * (hi.value - lo.value));
  }
  return MatrixResult(m);
}

// The argument counts are preconditions of the code above: functions read their required arguments
// without testing for them, and SUMPRODUCT takes its first array for granted. Lowering a minimum
// therefore needs a check in the function. Functions that draw from env.random() carry Volatile.
const FunctionInfo kFunctions[] = {
    {"SUM", 4, 1, 255, "R", 0, Sum},
    {"MDETERM", 163, 1, 1, "R", 0, MDeterm},
    {"MINVERSE", 164, 1, 1, "R", 0, MInverse},
    {"MMULT", 165, 2, 2, "R", 0, MMult},
    {"MUNIT", kNoFunctionNumber, 1, 1, "V", NoLifting, MUnit},
    {"SEQUENCE", kNoFunctionNumber, 1, 4, "V", NoLifting, Sequence},
    {"RANDARRAY", kNoFunctionNumber, 0, 5, "V", Volatile | NoLifting, RandArray},
    {"SIN", 15, 1, 1, "V", 0, Unary<fSin>},
    {"COS", 16, 1, 1, "V", 0, Unary<fCos>},
    {"TAN", 17, 1, 1, "V", 0, Unary<fTan>},
    {"ATAN", 18, 1, 1, "V", 0, Unary<fAtan>},
    {"PI", 19, 0, 0, "", 0, Pi},
    {"SQRT", 20, 1, 1, "V", 0, Unary<fSqrt>},
    {"EXP", 21, 1, 1, "V", 0, Unary<fExp>},
    {"LN", 22, 1, 1, "V", 0, Unary<fLn>},
    {"LOG10", 23, 1, 1, "V", 0, Unary<fLog10>},
    {"ABS", 24, 1, 1, "V", 0, Unary<fAbs>},
    {"INT", 25, 1, 1, "V", 0, Unary<fInt>},
    {"SIGN", 26, 1, 1, "V", 0, Unary<fSign>},
    {"ROUND", 27, 2, 2, "V", 0, Round<RoundMode::Half>},
    {"MOD", 39, 2, 2, "V", 0, Mod},
    {"RAND", 63, 0, 0, "", Volatile, Rand},
    {"ATAN2", 97, 2, 2, "V", 0, Atan2},
    {"ASIN", 98, 1, 1, "V", 0, Unary<fAsin>},
    {"ACOS", 99, 1, 1, "V", 0, Unary<fAcos>},
    {"LOG", 109, 1, 2, "V", 0, Log},
    {"PRODUCT", 183, 1, 255, "R", 0, Product},
    {"FACT", 184, 1, 1, "V", 0, Fact},
    {"TRUNC", 197, 1, 2, "V", 0, Trunc},
    {"ROUNDUP", 212, 2, 2, "V", 0, Round<RoundMode::Up>},
    {"ROUNDDOWN", 213, 2, 2, "V", 0, Round<RoundMode::Down>},
    {"SUMPRODUCT", 228, 1, 255, "R", 0, SumProduct},
    {"SINH", 229, 1, 1, "V", 0, Unary<fSinh>},
    {"COSH", 230, 1, 1, "V", 0, Unary<fCosh>},
    {"TANH", 231, 1, 1, "V", 0, Unary<fTanh>},
    {"ASINH", 232, 1, 1, "V", 0, Unary<fAsinh>},
    {"ACOSH", 233, 1, 1, "V", 0, Unary<fAcosh>},
    {"ATANH", 234, 1, 1, "V", 0, Unary<fAtanh>},
    {"COMBIN", 276, 2, 2, "V", 0, Combin},
    {"EVEN", 279, 1, 1, "V", 0, Unary<fEven>},
    {"FLOOR", 285, 2, 2, "V", 0, Floor},
    {"CEILING", 288, 2, 2, "V", 0, Ceiling},
    {"ODD", 298, 1, 1, "V", 0, Unary<fOdd>},
    {"PERMUT", 299, 2, 2, "V", 0, Permut},
    {"SUMXMY2", 303, 2, 2, "R", 0, SumPairs<xmy2>},
    {"SUMX2MY2", 304, 2, 2, "R", 0, SumPairs<x2my2>},
    {"SUMX2PY2", 305, 2, 2, "R", 0, SumPairs<x2py2>},
    {"SUMSQ", 321, 1, 255, "R", 0, SumSq},
    {"POWER", 337, 2, 2, "V", 0, Power},
    {"RADIANS", 342, 1, 1, "V", 0, Unary<fRadians>},
    {"DEGREES", 343, 1, 1, "V", 0, Unary<fDegrees>},
    {"SUBTOTAL", 344, 2, 255, "VR", 0, Subtotal},
    {"SUMIF", 345, 2, 3, "RVR", 0, SumIf},
    {"ROMAN", 354, 1, 2, "V", 0, Roman},
    {"SUMIFS", 482, 3, 255, "R", 0, SumIfs},
    {"MROUND", kNoFunctionNumber, 2, 2, "V", 0, MRound},
    {"CEILING.MATH", kNoFunctionNumber, 1, 3, "V", 0, CeilingMath},
    {"FLOOR.MATH", kNoFunctionNumber, 1, 3, "V", 0, FloorMath},
    {"QUOTIENT", kNoFunctionNumber, 2, 2, "V", 0, Quotient},
    {"SQRTPI", kNoFunctionNumber, 1, 1, "V", 0, Unary<fSqrtPi>},
    {"COT", kNoFunctionNumber, 1, 1, "V", 0, Cot},
    {"SEC", kNoFunctionNumber, 1, 1, "V", 0, Sec},
    {"CSC", kNoFunctionNumber, 1, 1, "V", 0, Csc},
    {"FACTDOUBLE", kNoFunctionNumber, 1, 1, "V", 0, FactDouble},
    {"COMBINA", kNoFunctionNumber, 2, 2, "V", 0, Combina},
    {"GCD", kNoFunctionNumber, 1, 255, "R", 0, Gcd},
    {"LCM", kNoFunctionNumber, 1, 255, "R", 0, Lcm},
    {"RANDBETWEEN", kNoFunctionNumber, 2, 2, "V", Volatile, RandBetween},
    {"AGGREGATE", kNoFunctionNumber, 3, 255, "VVR", 0, Aggregate},
    {"ARABIC", kNoFunctionNumber, 1, 1, "V", 0, Arabic},
    {"BASE", kNoFunctionNumber, 2, 3, "V", 0, Base},
    {"DECIMAL", kNoFunctionNumber, 2, 2, "V", 0, Decimal},
};

}  // namespace

// The span views a static table, so it stays valid for the life of the program and the caller owns
// nothing.
std::span<const FunctionInfo> MathFunctions() { return kFunctions; }

}  // namespace xllhost::fn
