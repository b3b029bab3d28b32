// Number reading and writing: the integer kinds, doubles at the edges, the
// written layout, and a property check over random bit patterns.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/json/emitter.hpp"
#include "core/json/number_format.hpp"
#include "core/json/reader.hpp"

namespace {

using namespace quarn_core::json;

// finish() has to pass as well, which proves that the number took up the whole text and left no
// tail unread.
Number read_number_of(std::string_view text) {
  Reader r(text);
  auto s = r.read_scalar();
  EXPECT_TRUE(s) << text << ": " << s.error().text();
  EXPECT_TRUE(r.finish()) << text;
  EXPECT_EQ(s->kind, Next::number);
  return s->number;
}

TEST(JsonNumberRead, KindsAndEdges) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  // integer_literal records how the number was spelled, not how it is stored:
  // 18446744073709551616, one above the u64 maximum, has no point or exponent, so the flag is true
  // although the value falls back to a double.
  struct Row {
    std::string text;
    NumberKind kind;
    bool integer_literal;
    std::uint64_t u;
    std::int64_t i;
    double d;
  };
  // Non-negative integers go to u64 and negative ones to i64; one step past the end of either
  // range turns them into doubles. The spelling -0 is an exception, tested below.
  const Row rows[] = {
      {"0", NumberKind::u64, true, 0, 0, 0},
      {"18446744073709551615", NumberKind::u64, true, u64max, 0, 0},
      {"18446744073709551616", NumberKind::f64, true, 0, 0, 18446744073709551616.0},
      {"-1", NumberKind::i64, true, 0, -1, 0},
      {"-9223372036854775808", NumberKind::i64, true, 0, i64min, 0},
      {"-9223372036854775809", NumberKind::f64, true, 0, 0, -9223372036854775809.0},
      {"123456789012345678901234567890", NumberKind::f64, true, 0, 0, 1.2345678901234568e29},
      {"1.0", NumberKind::f64, false, 0, 0, 1.0},
      {"-2.5E3", NumberKind::f64, false, 0, 0, -2500.0},
      {"1e2", NumberKind::f64, false, 0, 0, 100.0},
      {"0.1", NumberKind::f64, false, 0, 0, 0.1},
      {"1.7976931348623157e308", NumberKind::f64, false, 0, 0, 1.7976931348623157e308},
      {"5e-324", NumberKind::f64, false, 0, 0, 5e-324},
      {"2.2250738585072011e-308", NumberKind::f64, false, 0, 0, 2.2250738585072011e-308},
  };
  for (const auto& r : rows) {
    const Number n = read_number_of(r.text);
    EXPECT_EQ(n.kind, r.kind) << r.text;
    EXPECT_EQ(n.integer_literal, r.integer_literal) << r.text;
    // Compares the member that the kind selects; the row's other two value columns are fillers.
    switch (r.kind) {
      case NumberKind::u64:
        EXPECT_EQ(n.u, r.u) << r.text;
        break;
      case NumberKind::i64:
        EXPECT_EQ(n.i, r.i) << r.text;
        break;
      case NumberKind::f64:
        EXPECT_EQ(n.d, r.d) << r.text;
        break;
    }
  }
}

TEST(JsonNumberRead, UnderflowGivesSignedZeroAndNegativeZeroIsADouble) {
  struct Row {
    std::string text;
    bool negative;
  };
  const Row rows[] = {{"1e-400", false}, {"-1e-400", true},        {"0.00001e-320", false},
                      {"-0", true},      {"-0.0", true},           {"0e999999999999999999", false},
                      {"-0e-5", true},   {"1e-99999999999", false}};
  for (const auto& r : rows) {
    const Number n = read_number_of(r.text);
    ASSERT_EQ(n.kind, NumberKind::f64) << r.text;
    EXPECT_EQ(n.d, 0.0) << r.text;
    // 0.0 and -0.0 compare equal, so the sign needs its own check. It is also the reason to read
    // -0 as a double: an integer zero could not keep the sign.
    EXPECT_EQ(std::signbit(n.d), r.negative) << r.text;
  }
}

TEST(JsonNumberRead, OverflowIsOutOfRange) {
  // The value decides, not the size of the exponent: 0.001e312 is 1e309, and 400 nines overflow
  // with no exponent at all.
  for (const std::string& text :
       std::initializer_list<std::string>{"1e400", "-1e400", "0.001e312", std::string(400, '9'),
                                          "1e99999999999999999999", "1.8e308"}) {
    const auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "number out of range") << text;
    EXPECT_EQ(r.error().column(), text.size()) << text;  // just past the number
  }
}

TEST(JsonNumberWrite, Forms) {
  struct Row {
    Value value;
    std::string text;
  };
  // Whole doubles keep a .0 so that they read back as doubles, while the integer 3 has none. In
  // these rows the plain layout runs from 0.00001 up to 1e15; 0.000001 and 1e16 switch to an
  // exponent, which carries a plus sign when positive.
  const Row rows[] = {
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(18446744073709551616.0), "1.8446744073709552e+19"},
      {Value(-9223372036854775809.0), "-9.223372036854776e+18"},
      {Value(0.0), "0.0"},
      {Value(-0.0), "-0.0"},
      {Value(3), "3"},
      {Value(3.0), "3.0"},
      {Value(-3.0), "-3.0"},
      {Value(0.5), "0.5"},
      {Value(1920.0), "1920.0"},
      {Value(0.1), "0.1"},
      {Value(1.0 / 3.0), "0.3333333333333333"},
      {Value(123456789012345.0), "123456789012345.0"},
      {Value(-999999999999999.0), "-999999999999999.0"},
      {Value(100.0), "100.0"},
      {Value(-2.0e14), "-200000000000000.0"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e+16"},
      {Value(1.5e16), "1.5e+16"},
      {Value(0.00001), "0.00001"},
      {Value(0.000015), "0.000015"},
      {Value(0.000001), "1e-6"},
      {Value(2.5e-7), "2.5e-7"},
      {Value(5e-324), "5e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(-1.7976931348623157e308), "-1.7976931348623157e+308"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& r : rows) EXPECT_EQ(to_compact(r.value), r.text) << r.text;
  // Doubles handed straight to the formatter and the emitter, bypassing Value.
  EXPECT_EQ(format_double(std::nan("")), "null");
  EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "null");
  // The emitter takes doubles directly and must give null too, since JSON has no spelling for
  // infinity.
  Emitter e;
  e.value(std::numeric_limits<double>::infinity());
  EXPECT_EQ(e.str(), "null");
}

TEST(JsonNumberWrite, DigitsAndExponentOnTheirOwn) {
  struct Row {
    double v;
    std::string digits;
    int exponent;
    bool negative;
  };
  // The digits are read with a point after the first one: 1920 is 1.92 times 10 to the power 3,
  // which gives 192 and 3. Trailing zeros are dropped, and zero is the single digit 0 with
  // exponent 0, its sign kept apart.
  const Row rows[] = {{1920.0, "192", 3, false},
                      {-2.5e-7, "25", -7, true},
                      {0.0, "0", 0, false},
                      {-0.0, "0", 0, true},
                      {5e-324, "5", -324, false},
                      {0.1, "1", -1, false},
                      {1.7976931348623157e308, "17976931348623157", 308, false}};
  for (const auto& r : rows) {
    const ShortestDigits sd = shortest_digits(r.v);
    EXPECT_EQ(sd.view(), r.digits) << r.v;
    EXPECT_EQ(sd.exponent, r.exponent) << r.v;
    EXPECT_EQ(sd.negative, r.negative) << r.v;
  }
}

TEST(JsonNumberWrite, PlainFormNeverUsesAnExponent) {
  struct Row {
    double v;
    std::string text;
  };
  // Unlike in format_double, whole numbers get no .0 here: 120.0 gives 120, and negative zero
  // gives -0.
  const Row rows[] = {{120.0, "120"},
                      {0.35, "0.35"},
                      {1e20, "100000000000000000000"},
                      {-1.5, "-1.5"},
                      {1e-7, "0.0000001"},
                      {-0.0, "-0"},
                      {std::numeric_limits<double>::quiet_NaN(), "null"}};
  for (const auto& r : rows) EXPECT_EQ(format_plain_double(r.v), r.text) << r.v;
  // Two characters for the leading 0 and the point, then 324 decimals: 323 zeros and the 5.
  EXPECT_EQ(format_plain_double(5e-324).size(), 2 + 324u);
}

// Significant digits of a written double: sign, exponent part, point and
// leading and trailing zeros do not count.
std::size_t significant_digits(std::string_view text) {
  // The exponent is cut off first, since its digits would be counted too. Then 1920.0 leaves
  // 19200, with the first non-zero digit at index 0 and the last at 2, which makes 3, the same as
  // for 1.92e+03.
  if (const auto e = text.find('e'); e != std::string_view::npos) text = text.substr(0, e);
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  const auto first = digits.find_first_not_of('0');
  // Zero has no non-zero digit, but its 0 counts as one.
  if (first == std::string::npos) return 1;
  const auto last = digits.find_last_not_of('0');
  return last - first + 1;
}

TEST(JsonNumberWrite, RandomBitPatternsRoundTripWithShortestDigits) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(20240601);
  int checked = 0;
  while (checked < 100'000) {
    const double v = std::bit_cast<double>(rng());
    // NaN and infinity are skipped without being counted, because they are written as null and
    // could not be read back.
    if (!std::isfinite(v)) continue;
    ++checked;
    const std::string text = format_double(v);

    double back = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    // Comparing bits and not values would show a minus sign lost on zero.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;

    char ref[32];
    // to_chars without a precision gives the fewest digits that still round-trip, so it sets the
    // target. The layouts differ, 1920.0 against 1.92e+03, hence a count of digits instead of a
    // text comparison.
    const auto rr = std::to_chars(ref, ref + sizeof ref, v, std::chars_format::scientific);
    const std::string_view ref_text(ref, static_cast<std::size_t>(rr.ptr - ref));
    ASSERT_EQ(significant_digits(text), significant_digits(ref_text)) << text << " vs " << ref_text;

    // Our own reader takes the text back to the same bits as a double.
    const auto parsed = parse(text);
    ASSERT_TRUE(parsed) << text;
    // This depends on the .0 or the exponent in the text: a bare whole number within integer range
    // would come back as an integer.
    ASSERT_EQ(parsed->kind(), Kind::f64) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed->as_f64()), std::bit_cast<std::uint64_t>(v))
        << text;
  }
}

}  // namespace
