// The live record of one channel: what a success and a failure change, the
// back-off steps, the retry note and the fingerprint that tells a changed
// channel from a renamed one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "server/runtime/channel_runtime.hpp"
#include "support/manual_clock.hpp"

namespace {

using halvane::runtime::channel_fingerprint;
using halvane::runtime::ChannelRuntime;
using halvane::runtime::DriverError;
using halvane::runtime::retry_text;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using namespace std::chrono_literals;

// The base that the tests change one field at a time. What is left unset shows in the fingerprint
// test: enabled, no plugin_id and a time-out of 2500 ms.
ChannelConfig gateway() {
  ChannelConfig c;
  c.id = "gw";
  c.name = "网关";
  c.kind = ChannelKind::ulto;
  c.protocol = "ulto";
  c.params = quarn_core::json::Object{{"base_url", "http://127.0.0.1:6700"}};
  return c;
}

TEST(ChannelRuntime, ANewRecordIsOnlineOnlyForTheSimulator) {
  for (const ChannelKind kind : {ChannelKind::sim, ChannelKind::ulto, ChannelKind::plugin_driver}) {
    ChannelConfig c = gateway();
    c.kind = kind;
    const ChannelRuntime rec = ChannelRuntime::fresh(c, "fp");
    // The simulator needs no connection, so it counts as online before its first read; the other
    // kinds have to earn it with a success.
    EXPECT_EQ(rec.online, kind == ChannelKind::sim);
    EXPECT_EQ(rec.fingerprint, "fp");
    EXPECT_EQ(rec.total_polls, 0u);
    // A fresh record holds no gateway client.
    EXPECT_FALSE(rec.ulto_driver.has_value());
  }
}

// The wait is 2 seconds after the first failure and doubles with each one in a row; the fifth
// would be 32 and is cut to 30.
TEST(ChannelRuntime, FailuresBackOffDoublingUpToThirtySeconds) {
  halvane_test::ManualClock clock;
  ChannelRuntime rec = ChannelRuntime::fresh(gateway(), "fp");
  // One success first puts the record online with an average of 10, so the checks at the end can
  // show that failures end the one and leave the other alone.
  rec.record_success(10, clock);
  const std::vector<std::uint64_t> expected = {2, 4, 8, 16, 30, 30, 30};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const auto backoff = rec.record_failure(DriverError::Communication("断开"), 7 + i, clock);
    EXPECT_EQ(backoff, expected[i]);
    // The retry time is on the monotonic clock. The test never advances it, so each wait counts
    // from the same moment.
    EXPECT_EQ(rec.next_retry, clock.monotonic() + std::chrono::seconds(expected[i]));
    EXPECT_EQ(rec.consecutive_failures, i + 1);
    // The duration of a failed read is kept as the last one, although it stays out of the average.
    EXPECT_EQ(rec.last_rtt_ms, 7 + i);
  }
  EXPECT_FALSE(rec.online);
  // The stored text has no retry note; retry_text adds that separately, since the remaining time
  // keeps changing.
  EXPECT_EQ(rec.last_err, "通讯断开或超时：断开");
  // The success at the start counts as a poll, so there are 8 polls and 7 errors.
  EXPECT_EQ(rec.total_polls, 1 + expected.size());
  EXPECT_EQ(rec.total_errors, expected.size());
  EXPECT_EQ(rec.avg_rtt_ms, 10u) << "failures do not count in the average";
}

TEST(ChannelRuntime, ASuccessEndsTheBackOffAndStampsTheLocalTime) {
  halvane_test::ManualClock clock;  // 2026-01-01 08:00:00 at +8
  // 3723 seconds are 1 h 2 min 3 s, so 08:00:00 becomes 09:02:03.
  clock.advance(3723s);
  ChannelRuntime rec = ChannelRuntime::fresh(gateway(), "fp");
  // The failure comes first so that there is an error text, a retry time and a failure count for
  // the success to clear.
  rec.record_failure(DriverError::Protocol("坏"), 5, clock);
  rec.record_success(40, clock);
  EXPECT_TRUE(rec.online);
  EXPECT_EQ(rec.last_ok_at, "09:02:03");
  EXPECT_FALSE(rec.last_err.has_value());
  EXPECT_FALSE(rec.next_retry.has_value());
  EXPECT_EQ(rec.consecutive_failures, 0u);
  EXPECT_EQ(rec.last_rtt_ms, 40u);
  // Only the count of failures in a row starts again at zero; the total keeps its history.
  EXPECT_EQ(rec.total_errors, 1u);
}

// The first poll sets the average; after that it is four fifths of the old value plus one fifth of
// the new: (4 * 100 + 200) / 5 = 120.
TEST(ChannelRuntime, AverageIsTheFirstReadThenOneFifthOfEachNewOne) {
  halvane_test::ManualClock clock;
  struct Row {
    const char* name;
    std::vector<std::int64_t> reads;  // a negative entry is a failure of that many ms
    std::uint64_t avg;
  };
  // Division drops the fraction: (4 * 100 + 103) / 5 = 100.6 becomes 100. After a failure the
  // average is still 0 but the first poll is used up, so 100 gives (0 + 100) / 5 = 20.
  const std::vector<Row> rows = {
      {"one read", {100}, 100},
      {"100 then 200", {100, 200}, 120},
      {"truncated", {100, 103}, 100},
      // The failure is counted in total_polls, so the success is averaged in.
      {"a failure before", {-900, 100}, 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChannelRuntime rec = ChannelRuntime::fresh(gateway(), "fp");
    for (const std::int64_t d : row.reads) {
      // The sign picks the kind of outcome and is taken off again before the duration is passed as
      // an unsigned number.
      if (d < 0)
        rec.record_failure(DriverError::Communication("x"), static_cast<std::uint64_t>(-d), clock);
      else
        rec.record_success(static_cast<std::uint64_t>(d), clock);
    }
    EXPECT_EQ(rec.avg_rtt_ms, row.avg);
  }
}

// The counters must stay at their maximum instead of wrapping to 0, which would make a long
// failing channel look new.
TEST(ChannelRuntime, CountersStopAtTheTopOfTheirRange) {
  halvane_test::ManualClock clock;
  ChannelRuntime rec = ChannelRuntime::fresh(gateway(), "fp");
  rec.total_polls = std::numeric_limits<std::uint64_t>::max();
  rec.total_errors = std::numeric_limits<std::uint64_t>::max();
  rec.consecutive_failures = std::numeric_limits<std::uint32_t>::max();
  rec.avg_rtt_ms = std::numeric_limits<std::uint64_t>::max();
  // With the failure count at its top the wait must still be the 30 second cap; a doubling done
  // without a limit would overflow here.
  EXPECT_EQ(rec.record_failure(DriverError::Communication("x"), 1, clock), 30u);
  EXPECT_EQ(rec.total_polls, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(rec.total_errors, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(rec.consecutive_failures, std::numeric_limits<std::uint32_t>::max());
  rec.record_success(std::numeric_limits<std::uint64_t>::max(), clock);
  EXPECT_EQ(rec.total_polls, std::numeric_limits<std::uint64_t>::max());
  // The expected value is a fifth of the maximum: the weighted sum stops at the top of the range
  // and is then divided by 5.
  EXPECT_EQ(rec.avg_rtt_ms, std::numeric_limits<std::uint64_t>::max() / 5);
}

// Only failures that are retried after a wait get the note. A wrong configuration or a read-only
// driver keeps its plain text whatever time remains.
TEST(RetryText, CommunicationAndProtocolFailuresGetTheRoundedUpSeconds) {
  struct Row {
    DriverError error;
    std::chrono::nanoseconds remaining;
    std::string text;
  };
  // Seconds are rounded up, 1200 ms to 2, and never go below 1, so a wait that is over or lies in
  // the past still reads as one second.
  const std::vector<Row> rows = {
      {DriverError::Communication("断开"), 2s, "通讯断开或超时：断开（2 秒后重试）"},
      {DriverError::Communication("断开"), 1200ms, "通讯断开或超时：断开（2 秒后重试）"},
      {DriverError::Communication("断开"), 1ms, "通讯断开或超时：断开（1 秒后重试）"},
      {DriverError::Communication("断开"), 0s, "通讯断开或超时：断开（1 秒后重试）"},
      {DriverError::Communication("断开"), -5s, "通讯断开或超时：断开（1 秒后重试）"},
      {DriverError::Protocol("坏"), 30s, "协议解析失败：坏（30 秒后重试）"},
      {DriverError::InvalidConfig("缺地址"), 2s, "驱动配置无效：缺地址"},
      {DriverError::ReadOnly(), 2s, DriverError::ReadOnly().text()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const DriverError noted = retry_text(row.error, row.remaining);
    // The note changes the text only; callers that decide by the kind of error must see the same
    // kind as before.
    EXPECT_EQ(noted.kind(), row.error.kind());
    EXPECT_EQ(noted.text(), row.text);
  }
}

// The fingerprint is compared as text, so equal settings must give the same bytes: no spaces, a
// fixed set of fields, and null for an absent plugin_id.
TEST(ChannelFingerprint, IsTheCompactSettingsThatIdentifyTheChannel) {
  EXPECT_EQ(channel_fingerprint(gateway()),
            R"({"enabled":true,"kind":"ulto","params":{"base_url":"http://127.0.0.1:6700"},)"
            R"("plugin_id":null,"protocol":"ulto","timeout_ms":2500})");
  ChannelConfig plugin = gateway();
  plugin.kind = ChannelKind::plugin_driver;
  plugin.plugin_id = "modbus";
  plugin.protocol = "modbus_tcp";
  // The parameters are given out of order to show that keys are sorted, capitals before small
  // letters: Unit, host, port.
  plugin.params = quarn_core::json::Object{{"port", 502}, {"host", "127.0.0.1"}, {"Unit", 1}};
  EXPECT_EQ(channel_fingerprint(plugin),
            R"({"enabled":true,"kind":"plugin_driver","params":{"Unit":1,"host":"127.0.0.1",)"
            R"("port":502},"plugin_id":"modbus","protocol":"modbus_tcp","timeout_ms":2500})");

  struct Row {
    const char* field;
    std::function<void(ChannelConfig&)> change;
    bool changes;
  };
  // The first six fields affect how the channel is read, so a change must be noticed. The others
  // can be edited without giving the channel a new identity, which is how a renamed channel keeps
  // its live record.
  const std::vector<Row> rows = {
      {"timeout_ms", [](ChannelConfig& c) { c.timeout_ms = 2600; }, true},
      {"params", [](ChannelConfig& c) { c.params.as_object()["note"] = "x"; }, true},
      {"protocol", [](ChannelConfig& c) { c.protocol = "ulto2"; }, true},
      {"plugin_id", [](ChannelConfig& c) { c.plugin_id = "p"; }, true},
      {"kind", [](ChannelConfig& c) { c.kind = ChannelKind::sim; }, true},
      {"enabled", [](ChannelConfig& c) { c.enabled = false; }, true},
      {"id", [](ChannelConfig& c) { c.id = "other"; }, false},
      {"name", [](ChannelConfig& c) { c.name = "改名"; }, false},
      {"default_poll_ms", [](ChannelConfig& c) { c.default_poll_ms = 100; }, false},
      {"collect_mode_override",
       [](ChannelConfig& c) {
         c.collect_mode_override = quarn_core::tag_table::CollectPolicy::reactive;
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    // Each row starts from a new gateway, so the one changed field is the only difference in the
    // comparison below.
    ChannelConfig c = gateway();
    row.change(c);
    EXPECT_EQ(channel_fingerprint(c) != channel_fingerprint(gateway()), row.changes);
  }
}

TEST(ReadTimeout, IsTheChannelTimeOutKeptWithinHalfASecondAndThirtySeconds) {
  // Values outside 500 to 30000 ms are pulled to the nearer limit; 0 becomes 500 and does not mean
  // waiting without end.
  for (const auto& [given, used] : std::vector<std::pair<std::uint64_t, std::int64_t>>{
           {0, 500}, {100, 500}, {500, 500}, {2500, 2500}, {30000, 30000}, {60000, 30000}}) {
    ChannelConfig c = gateway();
    c.timeout_ms = given;
    EXPECT_EQ(halvane::runtime::read_timeout(c).count(), used) << given;
  }
}

}  // namespace
