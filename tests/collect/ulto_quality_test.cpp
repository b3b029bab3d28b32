/*
 * Feeds single JSON values to parse_ulto_quality and checks which PointQuality comes back. The
 * function takes a pointer, where null stands for a missing member; otherwise each row is parsed
 * and the address of the value is passed on.
 */
#include "collect/ulto/quality.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/record/words.hpp"

namespace {

using quarn_collect::ulto::parse_ulto_quality;
using quarn_collect::ulto::PointQuality;
using Q = PointQuality;

// A missing member differs from a member that holds JSON null, which the table below lists as bad.
TEST(UltoQuality, AbsentMemberIsGood) { EXPECT_EQ(parse_ulto_quality(nullptr), Q::good); }

// One row per JSON text of the quality member.
TEST(UltoQuality, ValueTable) {
  struct Row {
    const char* json;
    Q expected;
  };
  // The number 2.9 becomes 2 and so not_format, and -0.5 becomes 0 and so good. The number 1.0 is
  // code 1, but the text "1.0" is neither an integer nor a known word and ends as bad. A text that
  // is empty after trimming counts as good, whereas full-width letters are not folded to ASCII and
  // give bad.
  const Row rows[] = {
      {"true", Q::good},
      {"false", Q::bad},
      {"null", Q::bad},
      {"[]", Q::bad},
      {"{}", Q::bad},
      {"[0]", Q::bad},
      // numbers: the gateway's codes, truncated toward zero, saturated
      {"-1", Q::not_inited},
      {"0", Q::good},
      {"1", Q::not_exist},
      {"2", Q::not_format},
      {"3", Q::device_disconnect},
      {"4", Q::bad},
      {"-2", Q::bad},
      {"2.9", Q::not_format},
      {"-1.5", Q::not_inited},
      {"-0.5", Q::good},
      {"1.0", Q::not_exist},
      {"1e30", Q::bad},
      {"-1e30", Q::bad},
      {"18446744073709551615", Q::bad},
      {"1234567890123456789012345", Q::bad},
      // texts: trimmed, ASCII lower-cased, integer first, then the words
      {R"(" OK ")", Q::good},
      {R"("good")", Q::good},
      {R"("Uncertain")", Q::uncertain},
      {R"("notexist")", Q::not_exist},
      {R"("not_exist")", Q::not_exist},
      {R"("NotInited")", Q::not_inited},
      {R"("not_inited")", Q::not_inited},
      {R"("notformat")", Q::not_format},
      {R"("not_format")", Q::not_format},
      {R"("BAD_FORMAT")", Q::not_format},
      {R"("offline")", Q::device_disconnect},
      {R"("Disconnected")", Q::device_disconnect},
      {R"("devicedisconnect")", Q::device_disconnect},
      {R"("Device_Disconnect")", Q::device_disconnect},
      {R"("bad")", Q::bad},
      {R"(" 0 ")", Q::good},
      {R"("+3")", Q::device_disconnect},
      {R"("-1")", Q::not_inited},
      {R"("-0")", Q::good},
      {R"("7")", Q::bad},
      {R"("+-1")", Q::bad},
      {R"("1.0")", Q::bad},
      {R"("+")", Q::bad},
      {R"("-")", Q::bad},
      {R"("1234567890123456789012345")", Q::bad},
      {R"("")", Q::good},
      {"\"\u3000\"", Q::good},
      {"\"\u3000ok\u00a0\"", Q::good},
      {"\"ＯＫ\"", Q::bad},
      {R"("o k")", Q::bad},
  };
  for (const auto& r : rows) {
    const auto v = quarn_core::json::parse(r.json);
    ASSERT_TRUE(v.has_value()) << r.json;
    // Comparing the words rather than the enum values makes a mismatch readable.
    EXPECT_EQ(quarn_core::record::word_of(parse_ulto_quality(&*v)),
              quarn_core::record::word_of(r.expected))
        << r.json;
  }
}

}  // namespace
