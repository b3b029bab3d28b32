/*
 * Pins the exact JSON text of history series, their statistics and the storage summary, so a
 * renamed key, a changed key order or a different number format fails a comparison. One test
 * builds values by hand, writes them as compact text and compares that with literal strings. The
 * other sends a list of series through the generic JSON value form, where the keys come out in a
 * different order. The tests share no state, and the storage summary alone needs a small helper,
 * since its writer emits a member and not a whole document.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/record/write.hpp"
#include "history/history_store/series.hpp"
#include "history/history_store/storage.hpp"

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using namespace quarn_history::history_store;

// write_storage_member emits the "storage" key together with its value, so an object has to be
// open around the call. The result is a complete document such as {"storage":{...}}.
std::string storage_member(const HistoryStorage& s) {
  json::Emitter e;
  e.begin_object();
  write_storage_member(e, s);
  e.end_object();
  return std::move(e).take();
}

TEST(HistoryReplies, CompactTexts) {
  // samples is 1 here and in the expected text of the gap point, which leaves it unset, so 1 is
  // also the default.
  const HistoryPoint boundary{.ts_ms = 1710000000000,
                              .time = "2024-03-10 00:00:00",
                              .value = 20.5,
                              .quality = PointQuality::good,
                              .samples = 1,
                              .is_boundary = true};
  // The one point with min and max. The other two leave them unset, and their expected text has no
  // such keys at all.
  const HistoryPoint bucket{.ts_ms = 1710000060000,
                            .time = "2024-03-10 00:01:00",
                            .value = 21.0,
                            .min = -3.0,
                            .max = 25.25,
                            .quality = PointQuality::uncertain,
                            .samples = 12};
  // A missing value is written as "value":null, unlike a missing min or max. The negative
  // timestamp checks that the sign survives: -1000 ms is one second before the epoch, 07:59:59 at
  // UTC+8.
  const HistoryPoint gap{
      .ts_ms = -1000, .time = "1970-01-01 07:59:59", .quality = PointQuality::device_disconnect};
  const HistorySeries series{.tag = "TI_101",
                             .label = "进口温度",
                             .unit = "℃",
                             .raw_count = 13,
                             .downsampled = true,
                             .points = {boundary, bucket, gap},
                             .stats = {.min = -3.0,
                                       .max = 25.25,
                                       .avg = 20.75,
                                       .latest = 21.0,
                                       .good_count = 12,
                                       .bad_count = 1,
                                       .good_ratio = 12.0 / 13.0},
                             .lo = 0.0,
                             .hi = 100.0};
  const HistorySeries empty{.tag = "FI_1", .label = "FI_1"};
  // NaN and infinity have no JSON number form, so both must come out as null. The untouched
  // good_ratio of the empty series is 0.0 instead.
  const HistorySeries nan_stats{
      .tag = "x",
      .stats = {.avg = std::nan(""), .good_ratio = std::numeric_limits<double>::infinity()}};

  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // Each got text is produced while this table is built, before the loop compares anything. The
  // ratio 12.0 / 13.0 is expected as 0.9230769230769231, and whole doubles keep their ".0". The
  // last retention value is the largest 32-bit unsigned number, which a signed 32-bit conversion
  // would spoil.
  const Case cases[] = {
      {"series with limits, boundary, bucket and a point without value", record::to_compact(series),
       R"({"tag":"TI_101","label":"进口温度","unit":"℃","raw_count":13,"downsampled":true,)"
       R"("points":[{"ts_ms":1710000000000,"time":"2024-03-10 00:00:00","value":20.5,)"
       R"("quality":"good","samples":1,"is_boundary":true},)"
       R"({"ts_ms":1710000060000,"time":"2024-03-10 00:01:00","value":21.0,"min":-3.0,)"
       R"("max":25.25,"quality":"uncertain","samples":12,"is_boundary":false},)"
       R"({"ts_ms":-1000,"time":"1970-01-01 07:59:59","value":null,"quality":"device_disconnect",)"
       R"("samples":1,"is_boundary":false}],)"
       R"("stats":{"min":-3.0,"max":25.25,"avg":20.75,"latest":21.0,"good_count":12,)"
       R"("bad_count":1,"good_ratio":0.9230769230769231},"lo":0.0,"hi":100.0})"},
      {"empty series without limits", record::to_compact(empty),
       R"({"tag":"FI_1","label":"FI_1","unit":"","raw_count":0,"downsampled":false,"points":[],)"
       R"("stats":{"min":null,"max":null,"avg":null,"latest":null,"good_count":0,)"
       R"("bad_count":0,"good_ratio":0.0}})"},
      {"non-finite statistics", record::to_compact(nan_stats.stats),
       R"({"min":null,"max":null,"avg":null,"latest":null,"good_count":0,"bad_count":0,)"
       R"("good_ratio":null})"},
      {"store without daily files", storage_member({.retention_days = 30}),
       R"({"storage":{"day_files":0,"total_bytes":0,"total_rows":0,"earliest_day":null,)"
       R"("latest_day":null,"retention_days":30}})"},
      {"store with daily files",
       storage_member({.day_files = 2,
                       .total_bytes = 65536,
                       .total_rows = 1200,
                       .earliest_day = "2024-03-01",
                       .latest_day = "2024-03-15",
                       .retention_days = 4294967295u}),
       R"({"storage":{"day_files":2,"total_bytes":65536,"total_rows":1200,)"
       R"("earliest_day":"2024-03-01","latest_day":"2024-03-15","retention_days":4294967295}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(HistoryReplies, SeriesValueForm) {
  // Only hi is set, which shows that the two limits are independent: hi is written and lo is left
  // out.
  const HistorySeries s{
      .tag = "T", .points = {{.ts_ms = 5, .time = "t", .quality = PointQuality::bad}}, .hi = 9.5};
  // The value form lists keys alphabetically at each level, "downsampled" first and "unit" last,
  // while the direct text starts with "tag". Null and omitted members follow the same rules in
  // both.
  EXPECT_EQ(json::to_compact(record::to_value(std::vector<HistorySeries>{s})),
            R"([{"downsampled":false,"hi":9.5,"label":"","points":[{"is_boundary":false,)"
            R"("quality":"bad","samples":1,"time":"t","ts_ms":5,"value":null}],"raw_count":0,)"
            R"("stats":{"avg":null,"bad_count":0,"good_count":0,"good_ratio":0.0,"latest":null,)"
            R"("max":null,"min":null},"tag":"T","unit":""}])");
}

}  // namespace
