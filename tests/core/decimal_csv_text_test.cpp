// The decimal grammar with its range ends, and the quoting of CSV fields.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/text/csv.hpp"
#include "core/text/decimal.hpp"

namespace {

using quarn_core::text::csv_field;
using quarn_core::text::DecimalFault;
using quarn_core::text::read_decimal;

// Too large and too small are treated differently: overflow is an error of its own, while
// underflow is a valid zero. The size of the value decides, not the exponent alone: 0.1e310 is
// 1e309, above the largest double of about 1.8e308, while 0.000e999 is simply zero.
TEST(ReadDecimal, GrammarAndRangeEnds) {
  const struct {
    const char* text;
    std::expected<double, DecimalFault> expected;
  } rows[] = {
      {"12.5", 12.5},
      {"+3", 3},
      {".5", 0.5},
      {"5.", 5},
      {"1E-3", 0.001},
      {"-2.5e+2", -250},
      {"1e308", 1e308},
      {"4.9e-324", 4.9e-324},
      // Too small to represent: zero, whatever the digits before the exponent.
      {"1e-400", 0.0},
      {"12345e-400", 0.0},
      {"0.000e999", 0.0},
      // Beyond the largest double, also when the digits sit after the point.
      {"1e400", std::unexpected(DecimalFault::overflow)},
      {"0.1e310", std::unexpected(DecimalFault::overflow)},
      {"-1e309", std::unexpected(DecimalFault::overflow)},
      {"inf", std::unexpected(DecimalFault::malformed)},
      {"NaN", std::unexpected(DecimalFault::malformed)},
      {"", std::unexpected(DecimalFault::malformed)},
      {"+", std::unexpected(DecimalFault::malformed)},
      {".", std::unexpected(DecimalFault::malformed)},
      {"1e", std::unexpected(DecimalFault::malformed)},
      {"1.2.3", std::unexpected(DecimalFault::malformed)},
      {"+-1", std::unexpected(DecimalFault::malformed)},
      {"1,5", std::unexpected(DecimalFault::malformed)},
      {"12 .5", std::unexpected(DecimalFault::malformed)},
      {" 1", std::unexpected(DecimalFault::malformed)},
      {"0x10", std::unexpected(DecimalFault::malformed)},
  };
  for (const auto& r : rows) EXPECT_EQ(read_decimal(r.text), r.expected) << r.text;
  // Underflow keeps the sign. This needs signbit, since -0.0 and 0.0 compare equal and a table row
  // could not tell them apart.
  EXPECT_TRUE(std::signbit(read_decimal("-1e-400").value()));
}

// A comma, a double quote, a line feed or a carriage return makes quoting necessary; outer spaces
// do not, and they are kept. Inner quotes are doubled, so a field of one quote is written as four:
// the enclosing pair around the doubled one.
TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  const struct {
    const char* field;
    const char* written;
  } rows[] = {
      {"", ""},
      {"plain 文本", "plain 文本"},
      {" spaced ", " spaced "},
      {"1#, 2# tank", "\"1#, 2# tank\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"\"", "\"\"\"\""},
  };
  for (const auto& r : rows) EXPECT_EQ(csv_field(r.field), r.written) << r.field;
}

}  // namespace
