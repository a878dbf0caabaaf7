// ROUND and TEXT round the 15 digits the spreadsheet shows, and read the rounded digits
// back by arithmetic where it is exact. Checked here against the digits written out
// and read back as text (printf and strtod), on numbers of every size and on halves,
// and TEXT's short road for formats of zeros against its general one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "function_env.h"
#include "utf.h"

namespace xllhost::fn::testing {
namespace {

// ROUND(x, digits) the slow way: the 15 digits as text, rounded as text, read by strtod.
double RoundByText(double x, int digits) {
  if (x == 0) return x;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", std::fabs(x));
  std::string mant = std::string(1, buf[0]) + std::string(buf + 2, 14);
  const int keep = std::atoi(buf + 17) + 1 + digits;
  if (keep >= 15) return x;
  if (keep <= 0) {
    if (keep < 0 || mant[0] < '5') return 0;
    const double unit = std::pow(10.0, -digits);
    return x < 0 ? -unit : unit;
  }
  std::string kept = mant.substr(0, static_cast<std::size_t>(keep));
  if (mant[static_cast<std::size_t>(keep)] >= '5') {
    int i = keep - 1;
    while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9')
      kept[static_cast<std::size_t>(i--)] = '0';
    if (i < 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[static_cast<std::size_t>(i)];
    }
  }
  const double r = std::strtod((kept + "e" + std::to_string(-digits)).c_str(), nullptr);
  return x < 0 ? -r : r;
}

// TEXT(x, "0.00...") the slow way: the shown 15 digits read back by strtod, rounded at
// the places asked for, printed by printf.
std::string FixedByText(double x, int decimals) {
  char probe[64];
  std::snprintf(probe, sizeof probe, "%.14e", std::fabs(x));
  const double shown = std::strtod(probe, nullptr);
  const double scale = std::pow(10.0, decimals);
  double r = std::round(shown * scale) / scale;
  if (std::fabs(r) >= 1e15) r = std::fabs(x);
  char out[512];
  std::snprintf(out, sizeof out, "%.*f", decimals, r);
  return (x < 0 ? "-" : "") + std::string(out);
}

std::vector<double> Numbers() {
  std::vector<double> xs = {0.5,        1.5,    2.5,
                            -2.5,       2.675,  1.005,
                            0.125,      1234.5, 0.049999999999999,
                            999999.995, 9.995,  99.5,
                            1e-300,     -0.001, 123456789012345.6,
                            1e15,       4.35,   1.0 / 3,
                            2.0 / 3,    5e-5};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 1500; ++i) {
    const double magnitude = std::pow(10.0, static_cast<int>(unit(rng) * 30) - 12);
    const double x = unit(rng) * magnitude * (i % 2 == 0 ? 1 : -1);
    xs.push_back(x);
    // Halves at a decimal place: the cases the 15 digits decide.
    const int places = static_cast<int>(unit(rng) * 8);
    xs.push_back((std::floor(unit(rng) * 1e6) + 0.5) / std::pow(10.0, places));
  }
  return xs;
}

TEST(Rounding, RoundGivesWhatTheDigitsReadBackAsTextGive) {
  TestEnv env;
  for (const double x : Numbers()) {
    for (const int digits : {-3, -1, 0, 1, 2, 3, 6, 10, 14}) {
      const Value r = env.call("ROUND", {N(x), N(digits)});
      ASSERT_TRUE(r.is<double>()) << x << " " << digits;
      const double expected = RoundByText(x, digits);
      EXPECT_EQ(r.as<double>(), expected == 0 ? 0.0 : expected)
          << "ROUND(" << x << ", " << digits << ")";
    }
  }
}

TEST(Rounding, TextOfZerosGivesWhatPrintfGivesAndWhatTheGeneralRoadGives) {
  TestEnv env;
  struct Format {
    const char16_t* plain;
    const char16_t* general;  // the same format with an empty literal: no short road
    int decimals;             // printf's digits are the text; -1: not compared with them
  };
  const Format formats[] = {{u"0", u"0\"\"", 0},
                            {u"0.00", u"0.00\"\"", 2},
                            {u"000", u"000\"\"", -1},
                            {u"0.0000000", u"0.0000000\"\"", 7}};
  for (const double x : Numbers()) {
    for (const Format& f : formats) {
      const Value plain = env.call("TEXT", {N(x), T(f.plain)});
      EXPECT_EQ(plain, env.call("TEXT", {N(x), T(f.general)}))
          << "TEXT(" << x << ", " << utf16ToUtf8(f.plain) << ")";
      if (f.decimals >= 0) {
        EXPECT_EQ(utf16ToUtf8(plain.as<Text>()), FixedByText(x, f.decimals)) << x;
      }
    }
  }
  EXPECT_EQ(env.call("TEXT", {N(5), T(u"000")}), T(u"005"));
  EXPECT_EQ(env.call("TEXT", {N(-0.001), T(u"0.00")}), T(u"-0.00"));
  EXPECT_EQ(env.call("TEXT", {N(2.675), T(u"0.00")}), T(u"2.68"));
  EXPECT_EQ(env.call("TEXT", {N(-1.5), T(u"0;0")}), T(u"2"));  // the second section, no sign
}

}  // namespace
}  // namespace xllhost::fn::testing
