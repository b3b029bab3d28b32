/*
 * Round trips of a live value through the record functions: each row is written as compact JSON,
 * compared byte for byte with the expected text, then read back from that text and compared with
 * the value it began as.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/record/record.hpp"
#include "core/tag_table/live_value.hpp"

namespace {

namespace record = quarn_core::record;
using quarn_core::screen::PointQuality;
using quarn_core::tag_table::LiveValue;

TEST(LiveValueRecord, WritesFieldsInOrderAndReadsBack) {
  const struct {
    LiveValue v;
    const char* text;
  } rows[] = {
      {{"T1", 2.5, PointQuality::good, "08:00:01", "calc"},
       R"({"name":"T1","value":2.5,"quality":"good","updated_at":"08:00:01","source":"calc"})"},
      {{"B", true, PointQuality::good, "", "sim"},
       R"({"name":"B","value":true,"quality":"good","updated_at":"","source":"sim"})"},
      // No value is still written, as null.
      {{"T2", std::nullopt, PointQuality::not_format, "08:00:02", "calc"},
       R"({"name":"T2","value":null,"quality":"not_format","updated_at":"08:00:02",)"
       R"("source":"calc"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(record::to_compact(row.v), row.text);
    auto back = record::from_text<LiveValue>(row.text);
    ASSERT_TRUE(back.has_value()) << row.text;
    EXPECT_EQ(*back, row.v) << row.text;
  }
  // A default-built value must not pass for a good reading before a quality has been set.
  LiveValue fresh;
  EXPECT_EQ(fresh.quality, PointQuality::not_inited);
}

}  // namespace
