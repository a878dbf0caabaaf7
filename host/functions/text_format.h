// text_format.h: number format codes as TEXT, DOLLAR and FIXED apply them.
//
// Supported: General; up to four sections (positive;negative;zero;text), a negative
// section showing the number without its sign; digit placeholders 0 # ?, the decimal
// point, thousands separators and trailing commas (each divides by 1,000), % (times
// 100), scientific E+ / E-, literal text in quotes or after \, the characters $ - + ( )
// : / space and the like as themselves, @ for the text; dates and times: y yy yyyy,
// m mm mmm mmmm mmmmm (minutes after h or before s), d dd ddd dddd, h hh, s ss and
// fractions of a second (.0 .00 .000), AM/PM and A/P, elapsed [h] [m] [s]; fractions
// (# ?/?, ?/8: the nearest fraction with a denominator of that many digits, or the one
// given). Not supported (the result is none, and the caller says so): conditions
// ([>100]), colours, and locale codes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "value.h"

namespace xllhost::fn {

// The value (a number or a text) shown by `format`; none when the format uses what is
// not supported.
std::optional<std::u16string> FormatValue(const Value& v, std::u16string_view format,
                                          bool date1904);

// The number with `decimals` places (negative: rounded to tens, hundreds...) and, if
// `thousands`, commas between groups of three digits: FIXED's and DOLLAR's digits.
std::u16string FixedText(double x, int decimals, bool thousands);

// 10^0 to 10^22: the powers of ten a double holds exactly.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// `absX` (not negative) rounded half up at `decimals` places (0 to 22) in binary, where
// that gives what rounding its 15 significant digits gives: most numbers, nowhere near a
// half at that place. Its digits differ from it by less than 6e-15 of it, so a scaled
// value below 1e13 farther than 1e-14 of itself from a half rounds alike; none otherwise.
std::optional<double> RoundedClearOfHalf(double absX, int decimals);

}  // namespace xllhost::fn
