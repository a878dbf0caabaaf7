// text_format.cpp: number format codes (text_format.h).
#include "text_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "coerce.h"
#include "dates.h"
#include "utf.h"

namespace xllhost::fn {

namespace {

// Turns a value and a format code into the text shown. FormatValue splits the code into sections,
// picks one by text, sign or zero, and sends the number down the date road or the number road. The
// number road first tries a short cut for plain zeros, hands codes with an unquoted slash to the
// fraction code, and otherwise scans the section into pieces before filling them with digits.
// Decimal rounding for numbers goes through Digits, which FixedText shares. An empty optional
// means the code holds something these functions do not format, so callers must test for it.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// Sections split at ';' outside quotes, brackets and escapes.
std::vector<std::u16string> Sections(std::u16string_view f) {
  // Starts with one empty section, so the result has at least one entry and sections[0] exists
  // even for an empty code.
  std::vector<std::u16string> out(1);
  bool quoted = false, bracket = false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const char16_t c = f[i];
    if (!quoted && c == u'\\' && i + 1 < f.size()) {
      // The backslash stays in the section, as quotes do, because the later scanners resolve
      // escapes themselves. Stripping it here would turn an escaped letter back into a format
      // letter.
      out.back() += c;
      out.back() += f[++i];
      continue;
    }
    if (c == u'"') quoted = !quoted;
    if (!quoted && c == u'[') bracket = true;
    if (!quoted && c == u']') bracket = false;
    if (!quoted && !bracket && c == u';') {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  return out;
}

// x (finite, not negative) rounded to the 15 significant digits shown: the double strtod
// reads from printf's %.14e of x. Those digits are a whole number below 2^53 times a
// power of ten, so where that power is exact one division (or product) rounds the
// same way strtod does.
double Shown15(double x) {
  // to_chars writes no terminator. The zero fill, with the last byte held back, is what lets atoi
  // and strtod read probe as a C string.
  char probe[64] = {};
  auto [end, ec] =
      std::to_chars(probe, probe + sizeof probe - 1, x, std::chars_format::scientific, 14);
  // Checks the exact layout before indexing into it. Infinity and NaN print as words, fail here
  // and go to strtod.
  if (ec == std::errc{} && end - probe >= 19 && probe[1] == '.' && probe[16] == 'e') {
    int64_t m = probe[0] - '0';  // probe: d.dddddddddddddde[+-]XX
    for (int i = 2; i < 16; ++i) m = m * 10 + (probe[i] - '0');
    // 2.345 prints as 2.34500000000000e+00, so m is 234500000000000 and places is 14. For 1e20
    // places is -6 and m is multiplied instead. Ten to the 22nd is the largest power of ten a
    // double holds exactly, hence the limit of 22 on both branches.
    const int places = 14 - std::atoi(probe + 17);  // x is m / 10^places
    if (places >= 0 && places <= 22) return static_cast<double>(m) / kExactPowersOfTen[places];
    if (places < 0 && -places <= 22) return static_cast<double>(m) * kExactPowersOfTen[-places];
  }
  return std::strtod(probe, nullptr);
}

// The digits of |x| rounded to `decimals` places, as "123.4500" (decimals may be 0).
std::string Digits(double x, int decimals) {
  // What printf's %.*f writes, by std::to_chars where the text fits its buffer.
  auto fixed = [decimals](double v) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (ec == std::errc{}) return std::string(buf, end);
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return std::string(buf);
  };
  if (decimals <= 15) {
    const double scale = decimals >= 0 ? kExactPowersOfTen[decimals] : std::pow(10.0, decimals);
    if (decimals >= 0) {
      // The quick way, taken when the scaled value is plainly not a half. Near halves fall through
      // to the slower rounding below.
      if (std::optional<double> r = RoundedClearOfHalf(std::fabs(x), decimals)) return fixed(*r);
    }
    // Round as the shown 15 digits round: nudge halves printf takes down.
    const double shown = Shown15(std::fabs(x));
    // std::round takes halves away from zero, where printf rounds an exact tie to even: 0.125 at 2
    // places scales to 12.5, becomes 13 and prints as 0.13, not 0.12.
    const double r = std::round(shown * scale) / scale;
    if (std::fabs(r) < 1e15) return fixed(r);
  }
  // Reached for more than 15 decimals or a rounded value of 1e15 and up. The double is then
  // printed as it stands, without the rounding to 15 digits.
  return fixed(std::fabs(x) + 0.0);
}

// Expects bare digits, with no sign or point, since it counts characters. A comma follows a digit
// when the number of digits after it is a nonzero multiple of three: in 1234567 six digits follow
// the 1, giving 1,234,567.
std::u16string Group(const std::string& whole) {
  std::u16string out;
  const std::size_t n = whole.size();
  for (std::size_t i = 0; i < n; ++i) {
    out += static_cast<char16_t>(whole[i]);
    if ((n - i - 1) % 3 == 0 && i + 1 < n) out += u',';
  }
  return out;
}

// One date or time letter outside quotes and escapes is enough to send the whole section to
// FormatDate, so literal words in a number format must be quoted: 0 "days" stays a number format.
bool IsDateSection(std::u16string_view s) {
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c == u'\\') {
      ++i;
      continue;
    }
    if (c == u'"') quoted = !quoted;
    if (quoted) continue;
    const char16_t l = Lower(c);
    if (l == u'y' || l == u'd' || l == u'h' || l == u's' || l == u'm') return true;
    if (c == u'[') {
      const char16_t n = i + 1 < s.size() ? Lower(s[i + 1]) : 0;
      if (n == u'h' || n == u'm' || n == u's') return true;
    }
  }
  return false;
}

// Indexed by month minus one. FormatDate cuts the short forms from these names, so the first three
// letters must serve as the abbreviation.
const char16_t* const kMonths[] = {u"January",   u"February", u"March",    u"April",
                                   u"May",       u"June",     u"July",     u"August",
                                   u"September", u"October",  u"November", u"December"};
const char16_t* const kDays[] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                 u"Thursday", u"Friday", u"Saturday"};

// The width is a minimum: 7 at width 2 gives 07, while 123 at width 2 stays 123. Zeros go in front
// of the whole text, so v must not be negative.
std::u16string Pad(int64_t v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return utf8ToUtf16(s);
}

std::optional<std::u16string> FormatDate(double x, std::u16string_view s, bool date1904) {
  if (x < 0) return std::nullopt;
  // Seconds shown with fractions: the fraction digits asked for decide the rounding.
  int secondDecimals = 0;
  // Looks ahead over the section because the rounding has to be settled before the first field is
  // written. For ss.00 this finds 2.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (Lower(s[i]) == u's' && s[i + 1] == u'.') {
      std::size_t j = i + 2;
      while (j < s.size() && s[j] == u'0') ++j;
      secondDecimals = static_cast<int>(j - i - 2);
    }
  }
  const double day = std::floor(x);
  double secondsOfDay = (x - day) * 86400.0;
  const double unit = std::pow(10.0, secondDecimals);
  // Rounds the time once, up front, so that hours, minutes and seconds all come from the same
  // value and none can show 60.
  secondsOfDay = std::round(secondsOfDay * unit) / unit;
  double whole = day;
  // Rounding can reach midnight. For 1.999999 the seconds are 86399.9136, which round to 86400, so
  // the time becomes 0 and the day 2. This must come before YmdFromSerial, or the date would lag
  // behind the time.
  if (secondsOfDay >= 86400.0) {
    secondsOfDay -= 86400.0;
    whole += 1;
  }
  auto ymd = YmdFromSerial(whole, date1904);
  if (!ymd) return std::nullopt;
  const auto secs = static_cast<int64_t>(std::floor(secondsOfDay));
  const double frac = secondsOfDay - static_cast<double>(secs);
  const int64_t hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;
  // Elapsed time for the bracketed fields counts from serial 0, whole days included: 1.5 under [h]
  // gives 36, where a plain h gives 12.
  const double totalSeconds = whole * 86400.0 + static_cast<double>(secs);
  bool ampm = false;
  {
    // The marker may stand after the hour field it affects, so the whole section is searched
    // before output starts.
    std::u16string low;
    for (char16_t c : s) low += Lower(c);
    ampm = low.find(u"am/pm") != std::u16string::npos || low.find(u"a/p") != std::u16string::npos;
  }
  std::u16string out;
  // Tells minutes from months for m. Separators such as a colon leave it set, so h:mm still sees
  // the hour; writing an m or s field clears it.
  bool lastWasHour = false;
  for (std::size_t i = 0; i < s.size();) {
    const char16_t c = s[i];
    const char16_t l = Lower(c);
    // Length of the run of one letter from i, ignoring case. The run length selects the form of
    // the field.
    auto run = [&](char16_t letter) {
      std::size_t j = i;
      while (j < s.size() && Lower(s[j]) == letter) ++j;
      return j - i;
    };
    if (c == u'"') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != u'"') out += s[j++];
      i = j + 1;
      continue;
    }
    if (c == u'\\' && i + 1 < s.size()) {
      out += s[i + 1];
      i += 2;
      continue;
    }
    if (c == u'[') {
      const std::size_t close = s.find(u']', i);
      if (close == std::u16string_view::npos) return std::nullopt;
      const std::u16string_view in = s.substr(i + 1, close - i - 1);
      const char16_t k = in.empty() ? 0 : Lower(in[0]);
      // The number of characters inside the brackets is the minimum width, so [hh] shows 5 hours
      // as 05.
      const int width = static_cast<int>(in.size());
      if (k == u'h')
        out += Pad(static_cast<int64_t>(totalSeconds / 3600), width);
      else if (k == u'm')
        out += Pad(static_cast<int64_t>(totalSeconds / 60), width);
      else if (k == u's')
        out += Pad(static_cast<int64_t>(totalSeconds), width);
      else
        return std::nullopt;  // colours, conditions, locales
      lastWasHour = k == u'h';
      i = close + 1;
      continue;
    }
    if (l == u'y') {
      const std::size_t n = run(u'y');
      out += n <= 2 ? Pad(ymd->year % 100, 2) : Pad(ymd->year, 4);
      i += n;
      continue;
    }
    if (l == u'd') {
      const std::size_t n = run(u'd');
      if (n == 1)
        out += Pad(ymd->day, 1);
      else if (n == 2)
        out += Pad(ymd->day, 2);
      else {
        // Uses the day after the midnight carry, so the weekday name agrees with the day number.
        const int wd = WeekdayOfSerial(static_cast<int64_t>(whole), date1904);
        std::u16string name = kDays[wd];
        out += n == 3 ? name.substr(0, 3) : name;
      }
      i += n;
      continue;
    }
    if (l == u'h') {
      const std::size_t n = run(u'h');
      int64_t h = hour;
      // Hours 0 and 12 both show as 12, and 13 shows as 1.
      if (ampm) h = h % 12 == 0 ? 12 : h % 12;
      out += Pad(h, n >= 2 ? 2 : 1);
      lastWasHour = true;
      i += n;
      continue;
    }
    if (l == u'm') {
      const std::size_t n = run(u'm');
      // Minutes right after hours, or right before seconds.
      std::size_t j = i + n;
      while (j < s.size() && (s[j] == u':' || s[j] == u' ')) ++j;
      const bool beforeSeconds = j < s.size() && Lower(s[j]) == u's';
      // Three or more letters mean a month wherever they stand. One or two are minutes in h:mm or
      // mm:ss, and a month in d/m.
      if ((lastWasHour || beforeSeconds) && n <= 2) {
        out += Pad(minute, n == 2 ? 2 : 1);
      } else if (n <= 2) {
        out += Pad(ymd->month, static_cast<int>(n));
      } else {
        std::u16string name = kMonths[ymd->month - 1];
        // Three letters give Jan, five give J, and any other length from four up gives the full
        // name.
        out += n == 3 ? name.substr(0, 3) : (n == 5 ? name.substr(0, 1) : name);
      }
      lastWasHour = false;
      i += n;
      continue;
    }
    if (l == u's') {
      const std::size_t n = run(u's');
      out += Pad(second, n >= 2 ? 2 : 1);
      i += n;
      if (i < s.size() && s[i] == u'.' && secondDecimals > 0) {
        // The seconds are already rounded to this unit, so the product is a whole number apart
        // from floating error and stays below unit: 5.25 at two places gives 25. Leading zeros are
        // put back next, so .05 does not become .5.
        std::string f = std::to_string(static_cast<int64_t>(std::llround(frac * unit)));
        while (static_cast<int>(f.size()) < secondDecimals) f.insert(f.begin(), '0');
        out += u'.';
        out += utf8ToUtf16(f);
        i += 1 + static_cast<std::size_t>(secondDecimals);
      }
      lastWasHour = false;
      continue;
    }
    if (l == u'a') {
      std::u16string low;
      for (std::size_t j = i; j < s.size() && j < i + 5; ++j) low += Lower(s[j]);
      if (low.starts_with(u"am/pm")) {
        out += hour < 12 ? u"AM" : u"PM";
        i += 5;
        continue;
      }
      if (low.starts_with(u"a/p")) {
        // This short form follows the case of the a in the code, while the am/pm form above writes
        // capitals whatever the code's case.
        out += hour < 12 ? (c == u'a' ? u"a" : u"A") : (c == u'a' ? u"p" : u"P");
        i += 3;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

bool IsPlaceholder(char16_t c) { return c == u'0' || c == u'#' || c == u'?'; }

// Literal text of a piece of a format: quotes dropped, escapes resolved.
std::u16string Literal(std::u16string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'"') continue;
    if (s[i] == u'\\' && i + 1 < s.size()) {
      out += s[++i];
      continue;
    }
    out += s[i];
  }
  return out;
}

// Digits right-aligned in placeholders: '0' pads with 0, '?' with a space, '#' not at all.
std::u16string Placed(int64_t v, std::u16string_view ph, bool leftAlign) {
  // Zero counts as having no digits, so the placeholders decide what it looks like: 0 shows a
  // zero, ? a space and # nothing.
  std::u16string digits = v == 0 ? u"" : utf8ToUtf16(std::to_string(v));
  const std::size_t n = ph.size();
  // Digits beyond the placeholders are kept, not cut.
  if (digits.size() >= n) return digits;
  std::u16string pad;
  for (std::size_t i = 0; i < n - digits.size(); ++i) {
    const char16_t p = leftAlign ? ph[digits.size() + i] : ph[i];
    if (p == u'0')
      pad += u'0';
    else if (p == u'?')
      pad += u' ';
  }
  return leftAlign ? digits + pad : pad + digits;
}

// Fractions: [integer placeholders, spaces] numerator placeholders / denominator
// placeholders (the largest denominator of that many digits) or a fixed denominator.
std::optional<std::u16string> FormatFraction(double x, std::u16string_view s) {
  const std::size_t slash = s.find(u'/');
  std::size_t denEnd = slash + 1;
  while (denEnd < s.size() &&
         (IsPlaceholder(s[denEnd]) || (s[denEnd] >= u'0' && s[denEnd] <= u'9')))
    ++denEnd;
  std::size_t numStart = slash;
  while (numStart > 0 && IsPlaceholder(s[numStart - 1])) --numStart;
  if (numStart == slash || denEnd == slash + 1) return std::nullopt;
  std::size_t gapStart = numStart;
  while (gapStart > 0 && s[gapStart - 1] == u' ') --gapStart;
  std::size_t intStart = gapStart;
  while (intStart > 0 && (IsPlaceholder(s[intStart - 1]) || s[intStart - 1] == u',')) --intStart;
  // The integer part needs its own placeholders and at least one space before the numerator.
  // Without them the whole value goes into the fraction, so 1.5 under ?/? is 3/2.
  const bool hasInteger = intStart < gapStart && gapStart < numStart;
  // Collapses both ranges onto the numerator, so everything before it is written as literal text.
  if (!hasInteger) intStart = gapStart = numStart;
  const std::u16string_view intPh = s.substr(intStart, gapStart - intStart);
  const std::u16string_view numPh = s.substr(numStart, slash - numStart);
  const std::u16string_view denPh = s.substr(slash + 1, denEnd - slash - 1);
  const double ax = std::fabs(x);
  double whole = hasInteger ? std::floor(ax) : 0;
  const double frac = ax - whole;
  int64_t num = 0, den = 1;
  // A denominator written in digits (?/8, ?/16) is fixed; placeholders set its width.
  bool fixed = denPh[0] >= u'1' && denPh[0] <= u'9';
  for (char16_t c : denPh) fixed = fixed && c >= u'0' && c <= u'9';
  if (fixed) {
    den = std::stoll(utf16ToUtf8(std::u16string(denPh)));
    // A fixed denominator is not reduced: 0.375 under ?/16 gives 6/16.
    num = std::llround(frac * static_cast<double>(den));
  } else {
    // Two placeholders allow denominators up to 99. The search below tries them all, so its cost
    // grows tenfold with every further placeholder.
    const int64_t maxDen =
        static_cast<int64_t>(std::pow(10.0, static_cast<double>(denPh.size()))) - 1;
    double best = 2;
    for (int64_t d = 1; d <= maxDen; ++d) {
      const int64_t n = std::llround(frac * static_cast<double>(d));
      const double err = std::fabs(frac - static_cast<double>(n) / static_cast<double>(d));
      // The margin keeps the smallest denominator among equal fits: for 0.5, 1/2 is found first
      // and 2/4 does not replace it. The starting best of 2 exceeds any possible error, so a
      // finite value is accepted at d = 1.
      if (err < best - 1e-15) {
        best = err;
        num = n;
        den = d;
      }
    }
  }
  // The fraction can round up to one. For 2.99 under # ?/? the best fit is 1/1, which is carried
  // to give 3 with no fraction.
  if (hasInteger && num == den) {
    whole += 1;
    num = 0;
  }
  std::u16string out;
  // The sign depends on the rounded parts, so -0.01 under # ?/? shows 0 without a minus.
  if (x < 0 && (whole != 0 || num != 0)) out += u'-';
  out += Literal(s.substr(0, intStart));
  if (hasInteger) {
    out += Placed(static_cast<int64_t>(whole), intPh, false);
    // Under # the zero whole part left no text, and the fraction is about to be blanked, so a 0 is
    // written to keep the value visible.
    if (whole == 0 && intPh.find(u'0') == std::u16string_view::npos && num == 0) out += u'0';
  }
  if (hasInteger && num == 0) {
    // A whole number: the fraction's place left blank.
    out += std::u16string(
        s.substr(gapStart, numStart - gapStart).size() + numPh.size() + 1 + denPh.size(), u' ');
  } else {
    out += s.substr(gapStart, numStart - gapStart);
    out += Placed(num, numPh, false);
    out += u'/';
    if (fixed) {
      out += denPh;
    } else {
      out += Placed(den, denPh, true);
    }
  }
  out += Literal(s.substr(denEnd));
  return out;
}

// A section of zeros with an optional point and more zeros ("0", "0.00", "000"): the
// rounded digits, the whole part padded with zeros to the zeros before the point. What
// the general road below gives for such a section, without its pieces.
std::optional<std::u16string> PlainZeros(double x, std::u16string_view s, bool signless) {
  const std::size_t point = s.find(u'.');
  const std::size_t whole = point == std::u16string_view::npos ? s.size() : point;
  // Requires a zero before the point and, if there is a point, one after it. Codes such as .00 or
  // 0. take the general road, as does an empty section.
  if (whole == 0 || (point != std::u16string_view::npos && point + 1 == s.size()))
    return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != u'0' && i != point) return std::nullopt;
  }
  const int decimals =
      point == std::u16string_view::npos ? 0 : static_cast<int>(s.size() - point - 1);
  const std::string digits = Digits(x, decimals);
  std::size_t dot = digits.find('.');
  if (dot == std::string::npos) dot = digits.size();
  std::u16string out;
  if (x < 0 && !signless) out += u'-';
  // For 0.5 under 0.00 the digits are 0.50 and have is 0, so the loop writes the 0 and the copy
  // starts at the point. For 12.3 under 000.0 have is 2, one zero is added and the copy starts at
  // the first digit, giving 012.3.
  const std::size_t have = digits.compare(0, dot, "0") == 0 ? 0 : dot;  // "0" counts as none
  for (std::size_t i = have; i < whole; ++i) out += u'0';
  for (std::size_t i = dot - have; i < digits.size(); ++i) out += static_cast<char16_t>(digits[i]);
  return out;
}

std::optional<std::u16string> FormatNumber(double x, std::u16string_view s, bool signless) {
  if (std::optional<std::u16string> plain = PlainZeros(x, s, signless)) return plain;
  {
    bool quoted = false;
    // Looks for a slash first because a fraction is laid out as a whole and does not fit the piece
    // list below. Whatever FormatFraction returns is final.
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == u'"') quoted = !quoted;
      if (s[i] == u'\\')
        ++i;
      else if (!quoted && s[i] == u'/')
        return FormatFraction(signless ? std::fabs(x) : x, s);
    }
  }
  // Scan: literal pieces and the placeholders of the integer part, the fraction and
  // the exponent.
  struct Piece {
    int kind;  // 0 literal, 1 integer placeholder, 2 fraction placeholder, 3 exponent
    char16_t c;
    std::u16string text;
  };
  std::vector<Piece> pieces;
  bool point = false, thousands = false, exponent = false, expPlus = false;
  int percent = 0, scaleCommas = 0, fracDigits = 0, expDigits = 0;
  bool sawDigit = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c == u'"') {
      std::u16string t;
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != u'"') t += s[j++];
      pieces.push_back({0, 0, t});
      i = j;
      continue;
    }
    if (c == u'\\' || c == u'_' || c == u'*') {
      if (i + 1 < s.size()) {
        // An underscore reserves the width of the next character and is shown as one space. An
        // asterisk and its fill character yield nothing, and a backslash gives the next character
        // as it is.
        pieces.push_back({0, 0, std::u16string(1, c == u'_' ? u' ' : s[i + 1])});
        if (c == u'*') pieces.back().text.clear();
        ++i;
      }
      continue;
    }
    if (c == u'[') return std::nullopt;
    if (c == u'0' || c == u'#' || c == u'?') {
      if (exponent) {
        ++expDigits;
        pieces.push_back({3, c, {}});
      } else if (point) {
        ++fracDigits;
        pieces.push_back({2, c, {}});
      } else {
        pieces.push_back({1, c, {}});
      }
      sawDigit = true;
      scaleCommas = 0;
      continue;
    }
    if (c == u'.' && !point && !exponent) {
      point = true;
      pieces.push_back({0, u'.', u"."});
      continue;
    }
    if (c == u',') {
      // Between digit placeholders: thousands; after the last: divides by 1,000.
      const bool digitFollows =
          i + 1 < s.size() && (s[i + 1] == u'0' || s[i + 1] == u'#' || s[i + 1] == u'?');
      if (sawDigit && digitFollows && !point) {
        thousands = true;
      } else if (sawDigit) {
        // In #,##0, the first comma groups and the last one scales: 1234567 is divided to 1234.567
        // and shows as 1,235.
        ++scaleCommas;
      } else {
        pieces.push_back({0, 0, u","});
      }
      continue;
    }
    if (c == u'%') {
      ++percent;
      pieces.push_back({0, 0, u"%"});
      continue;
    }
    // An E needs a sign after it and a digit placeholder before it, otherwise it is plain text.
    // With E- a positive exponent is written without a sign.
    if ((c == u'E' || c == u'e') && i + 1 < s.size() && (s[i + 1] == u'+' || s[i + 1] == u'-') &&
        sawDigit) {
      exponent = true;
      expPlus = s[i + 1] == u'+';
      pieces.push_back({0, u'E', u"E"});
      ++i;
      continue;
    }
    if (c == u'/') return std::nullopt;  // fractions
    if (c == u'@') {
      pieces.push_back({0, 0, {}});
      continue;
    }
    pieces.push_back({0, 0, std::u16string(1, c)});
  }
  for (int i = 0; i < percent; ++i) x *= 100;
  // Commas after the last placeholder (before the point or at the end) divide.
  for (int i = 0; i < scaleCommas; ++i) x /= 1000;
  const bool negative = x < 0 && !signless;
  int exp10 = 0;
  // Zero is left out because its logarithm is not finite; it keeps the exponent 0.
  if (exponent && x != 0) {
    int intPlaces = 0;
    for (const Piece& p : pieces) intPlaces += p.kind == 1 ? 1 : 0;
    if (intPlaces < 1) intPlaces = 1;
    exp10 = static_cast<int>(std::floor(std::log10(std::fabs(x))));
    // Lowers the exponent to a multiple of the integer places. Under ##0.0E+0, 12345 has exponent
    // 4, which drops to 3 and shows 12.3E+3. Adding intPlaces before the second remainder handles
    // negatives: -4 goes to -6, not -3.
    exp10 -= (exp10 % intPlaces + intPlaces) % intPlaces;  // engineering-style grouping
    x /= std::pow(10.0, exp10);
    // Rounding may add an integer digit: 9.99 under 0.0E+0 would print as 10.0, so the value is
    // divided again and shows as 1.0E+1. The test must use the rounded text, since 9.99 itself is
    // below 10.
    if (std::fabs(std::stod(Digits(x, fracDigits))) >= std::pow(10.0, intPlaces)) {
      x /= std::pow(10.0, intPlaces);
      exp10 += intPlaces;
    }
  }
  const std::string digits = Digits(x, fracDigits);
  const std::size_t dot = digits.find('.');
  std::string whole = digits.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : digits.substr(dot + 1);
  // A lone zero is dropped so that the placeholders decide: 0.5 is .5 under #.0 and 0.5 under 0.0.
  if (whole == "0") whole.clear();
  bool allZero = true;
  for (char ch : whole + frac) allZero = allZero && ch == '0';
  // Integer placeholders right to left; extra digits go before the first one.
  int intSlots = 0;
  for (const Piece& p : pieces) intSlots += p.kind == 1 ? 1 : 0;
  std::vector<std::u16string> slotText(static_cast<std::size_t>(intSlots));
  {
    int w = static_cast<int>(whole.size()) - 1;
    for (int k = intSlots - 1; k >= 0; --k) {
      // which piece is slot k
      int seen = -1;
      char16_t ph = u'0';
      for (const Piece& p : pieces) {
        if (p.kind == 1 && ++seen == k) ph = p.c;
      }
      if (w >= 0) {
        slotText[static_cast<std::size_t>(k)] =
            std::u16string(1, static_cast<char16_t>(whole[static_cast<std::size_t>(w--)]));
      } else {
        slotText[static_cast<std::size_t>(k)] = ph == u'0' ? u"0" : (ph == u'?' ? u" " : u"");
      }
    }
    // Digits left over go in front of the first slot, so no part of the number is lost: 12345
    // under 0-00 gives 123-45.
    if (w >= 0 && intSlots > 0) {
      slotText[0] = utf8ToUtf16(whole.substr(0, static_cast<std::size_t>(w + 1))) + slotText[0];
    }
  }
  // Grouping runs after the slots are filled so that padding zeros are grouped too: 7 under 0,000
  // joins to 0007 and becomes 0,007. The result sits in the first slot and the others are emptied,
  // so the total is still written once.
  if (thousands) {
    std::u16string joined;
    for (const auto& t : slotText) joined += t;
    // Group the digits of the joined integer part (spaces and empties kept aside).
    std::string plain;
    for (char16_t ch : joined) {
      if (ch >= u'0' && ch <= u'9') plain += static_cast<char>(ch);
    }
    std::u16string grouped = plain.empty() ? u"" : Group(plain);
    for (auto& t : slotText) t.clear();
    if (intSlots > 0) slotText[0] = grouped;
  }
  // Fraction placeholders left to right; trailing zeros under # are dropped, under ? spaces.
  std::vector<std::u16string> fracText;
  {
    std::vector<char16_t> ph;
    for (const Piece& p : pieces) {
      if (p.kind == 2) ph.push_back(p.c);
    }
    int last = static_cast<int>(frac.size()) - 1;
    // Digits returns as many decimals as there are fraction placeholders, which keeps ph[last] in
    // range. For 1.5 under 0.0# the digits are 50; the last zero falls under # and is dropped,
    // giving 1.5.
    while (last >= 0 && frac[static_cast<std::size_t>(last)] == '0' &&
           ph[static_cast<std::size_t>(last)] != u'0')
      --last;
    for (std::size_t k = 0; k < ph.size(); ++k) {
      if (static_cast<int>(k) <= last) {
        fracText.emplace_back(1, static_cast<char16_t>(frac[k]));
      } else {
        fracText.push_back(ph[k] == u'0' ? u"0" : (ph[k] == u'?' ? u" " : u""));
      }
    }
  }
  std::u16string expText;
  if (exponent) {
    std::string e = std::to_string(std::abs(exp10));
    while (static_cast<int>(e.size()) < expDigits) e.insert(e.begin(), '0');
    expText = (exp10 < 0 ? u"-" : (expPlus ? u"+" : u"")) + utf8ToUtf16(e);
  }
  std::u16string out;
  if (negative) out += u'-';  // -0.001 as "0.00" is -0.00, as Excel shows it
  int slot = 0, fslot = 0;
  bool expDone = false;
  // Walks the pieces in the order they were scanned, so the slot counters match the order in which
  // the slots were filled. The exponent is written at its first placeholder and the remaining ones
  // add nothing, as its padding is already done.
  for (const Piece& p : pieces) {
    if (p.kind == 0) {
      out += p.text;
    } else if (p.kind == 1) {
      out += slotText[static_cast<std::size_t>(slot++)];
    } else if (p.kind == 2) {
      out += fracText[static_cast<std::size_t>(fslot++)];
    } else if (!expDone) {
      out += expText;
      expDone = true;
    }
  }
  if (intSlots == 0 && !whole.empty() && fracDigits == 0 && !exponent) {
    // No placeholder at all ("x"): the format is literal text.
  }
  return out;
}

}  // namespace

// Quick rounding of a non-negative value, refused when floating error could tip the result. The
// caller must keep decimals inside the power table, as Digits does by passing 0 to 15.
std::optional<double> RoundedClearOfHalf(double absX, int decimals) {
  const double scale = kExactPowersOfTen[decimals];
  const double y = absX * scale;
  // Written as a negated comparison so that NaN is refused along with large values.
  if (!(y < 1e13)) return std::nullopt;
  const double whole = std::floor(y);
  const double fraction = y - whole;
  // The margin grows with y, as the error of the product does. 2.347 at 2 places has a fraction
  // near 0.7 and returns 2.35, while 2.345 lies too close to a half and is left to the slower
  // rounding.
  if (!(std::fabs(fraction - 0.5) > y * 1e-14)) return std::nullopt;
  return (fraction > 0.5 ? whole + 1 : whole) / scale;
}

std::u16string FixedText(double x, int decimals, bool thousands) {
  if (decimals < 0) {
    // Negative decimals round to the left of the point: 1234.5 at -2 becomes 12.345, then 12, then
    // 1200. Decimals is then reset so that Digits gets a valid count.
    const double scale = std::pow(10.0, -decimals);
    x = std::round(x / scale) * scale;
    decimals = 0;
  }
  const std::string d = Digits(x, decimals);
  const std::size_t dot = d.find('.');
  std::u16string whole = thousands ? Group(d.substr(0, dot)) : utf8ToUtf16(d.substr(0, dot));
  // A negative value that rounds to zero loses its sign here, so -0.001 at 2 places is 0.00.
  // FormatNumber keeps the minus in that case.
  std::u16string out = (x < 0 && d.find_first_not_of("0.") != std::string::npos) ? u"-" : u"";
  out += whole;
  if (dot != std::string::npos) out += utf8ToUtf16(d.substr(dot));
  return out;
}

std::optional<std::u16string> FormatValue(const Value& v, std::u16string_view format,
                                          bool date1904) {
  std::vector<std::u16string> sections = Sections(format);
  if (const Text* t = std::get_if<Text>(&v.v)) {
    // With four or more sections the fourth one formats text. With two or three, the text is
    // returned unchanged.
    if (sections.size() < 4) {
      // A text shows through a single section that has @; otherwise as it is.
      const std::u16string& s = sections.size() == 1 ? sections[0] : std::u16string();
      if (s.find(u'@') == std::u16string::npos) return *t;
      std::u16string out;
      for (char16_t c : s) {
        if (c == u'@')
          out += *t;
        else if (c != u'"')
          out += c;
      }
      return out;
    }
    std::u16string out;
    for (char16_t c : sections[3]) {
      if (c == u'@')
        out += *t;
      else if (c != u'"')
        out += c;
    }
    return out;
  }
  // A value that is neither text nor a double is formatted as 0.
  double x = v.is<double>() ? v.as<double>() : 0;
  std::u16string section = sections[0];
  bool signless = false;
  // The negative section supplies its own sign, so the value is passed on without one: -5 under
  // 0;(0) gives (5). With two sections, zero uses the first.
  if (x < 0 && sections.size() >= 2) {
    section = sections[1];
    signless = true;
  } else if (x == 0 && sections.size() >= 3) {
    section = sections[2];
  }
  std::u16string low;
  for (char16_t c : section) low += Lower(c);
  if (low == u"general" || section.empty()) {
    // An empty section among several hides the value, as the second does for negatives in 0;;0. A
    // code that is empty altogether means General instead.
    if (section.empty() && sections.size() > 1) return u"";
    std::u16string g = GeneralText(signless ? std::fabs(x) : x);
    return g;
  }
  if (IsDateSection(section)) return FormatDate(signless ? std::fabs(x) : x, section, date1904);
  return FormatNumber(signless ? std::fabs(x) : x, section, signless);
}

}  // namespace xllhost::fn
