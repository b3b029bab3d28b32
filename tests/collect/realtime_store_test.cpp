/*
 * Exercises the store behind the live screens through its public calls, then the two containers it
 * builds on. One group checks that tick counters, snapshots and trends are kept per screen, while
 * tag samples and their source words are shared by the whole store. The next feeds in driver
 * replies and failures and reads back what each requested tag holds. The last drives trend rings
 * and the sorted map directly. Expected times are local clock texts, so they hold only in the
 * UTC+8 zone and with the manual clock at its start unless a test advances it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/realtime/flat_map.hpp"
#include "collect/realtime/realtime_store.hpp"
#include "support/manual_clock.hpp"

namespace {

using namespace quarn_collect::realtime;
using quarn_collect::driver::DriverError;
using quarn_collect::driver::DriverResult;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;

// 2026-01-01T00:00:00Z, local 08:00:00 at UTC+8.
constexpr const char* kNow = "08:00:00";

// The default time differs from kNow on purpose: a sample restamped by the store would no longer
// compare equal to the one handed in.
UltoSample good(std::string tag, double v, std::string time = "07:59:58") {
  return {
      .tag = std::move(tag), .time = std::move(time), .value = v, .quality = PointQuality::good};
}

// What the store writes itself for a requested name it got no sample for: no value, a quality
// telling why, and the time of the call. The time matches only while the test has not advanced the
// clock.
UltoSample made_up(std::string tag, PointQuality q) {
  return {.tag = std::move(tag), .time = kNow, .value = std::nullopt, .quality = q};
}

// The marker travels in the timestamp field, so a test can tell which of two snapshots survived
// even when their ticks are equal.
ScreenLive live_of(std::uint64_t tick, std::string marker) {
  ScreenLive live;
  live.tick = tick;
  live.timestamp = std::move(marker);
  return live;
}

// Gives each test a store of its own on a clock that moves only by advance. Tests that loop over
// cases build a further store per case, so no case sees the samples of the one before.
class RealtimeStoreTest : public testing::Test {
 protected:
  halvane_test::ManualClock clock;
  // Declared after the clock because it is built from it and reads it on later calls. Members are
  // built in this order and destroyed in reverse, so the clock outlives the store.
  RealtimeStore store{clock};
};

TEST_F(RealtimeStoreTest, TickCountsPerScreenFromOneAndRestartsAfterRemoval) {
  EXPECT_EQ(bump_counter(store, "a"), 1u);
  EXPECT_EQ(bump_counter(store, "a"), 2u);
  EXPECT_EQ(bump_counter(store, "b"), 1u);
  // The bump of "b" in between leaves "a" at 2, so this gives 3; a counter shared by the screens
  // would give 4.
  EXPECT_EQ(bump_counter(store, "a"), 3u);
  store.remove_screen("a");
  EXPECT_EQ(bump_counter(store, "a"), 1u);
  EXPECT_EQ(bump_counter(store, "b"), 2u);
}

// The rule is a comparison of ticks: an offer is taken when its tick is not below the stored one,
// or when nothing is stored. With 5 stored, an offer of 5 or 6 replaces it and 4 is dropped
// without an error.
TEST_F(RealtimeStoreTest, ReplaceSnapshotKeepsANewerStoredTick) {
  struct Case {
    std::optional<std::uint64_t> stored;
    std::uint64_t offered;
    bool replaced;
  };
  const Case cases[] = {
      {std::nullopt, 0, true}, {std::nullopt, 9, true}, {5, 5, true}, {5, 6, true},
      {5, 4, false},           {5, 0, false},
  };
  for (const Case& c : cases) {
    RealtimeStore s{clock};
    // This setup relies on the first rule of the table: into an empty store, any tick is accepted.
    if (c.stored) s.replace_snapshot("line", live_of(*c.stored, "stored"));
    s.replace_snapshot("line", live_of(c.offered, "offered"));
    const auto got = s.latest_snapshot("line");
    ASSERT_TRUE(got.has_value());
    // The marker decides the row with 5 stored and 5 offered, where the tick alone would look the
    // same either way.
    EXPECT_EQ(got->timestamp, c.replaced ? "offered" : "stored")
        << "stored " << c.stored.value_or(0) << " offered " << c.offered;
    EXPECT_EQ(got->tick, c.replaced ? c.offered : *c.stored);
  }
}

TEST_F(RealtimeStoreTest, LatestSnapshotIsACopyPerScreen) {
  EXPECT_FALSE(store.latest_snapshot("line").has_value());
  store.replace_snapshot("line", live_of(1, "one"));
  auto copy = store.latest_snapshot("line");
  ASSERT_TRUE(copy.has_value());
  copy->timestamp = "changed";
  EXPECT_EQ(store.latest_snapshot("line")->timestamp, "one");
  // A prefix of a stored id is not a match.
  EXPECT_FALSE(store.latest_snapshot("lin").has_value());
}

TEST_F(RealtimeStoreTest, RemoveScreenDropsOnlyThatScreensState) {
  store.replace_snapshot("a", live_of(1, "a"));
  store.replace_snapshot("b", live_of(1, "b"));
  append_trend(store.screen_trends("a"), "pv", kNow, 1.0);
  append_trend(store.screen_trends("b"), "pv", kNow, 2.0);
  (void)bump_counter(store, "b");
  store.upsert_external_samples({{"T1", good("T1", 1)}}, "modbus");

  // Removing an id the store has never seen must be harmless and leave both known screens alone.
  store.remove_screen("unknown");
  store.remove_screen("a");

  EXPECT_FALSE(store.latest_snapshot("a").has_value());
  // Asking for the trends of a removed screen yields an empty set, not an error.
  EXPECT_TRUE(store.screen_trends("a").empty());
  EXPECT_TRUE(store.latest_snapshot("b").has_value());
  EXPECT_EQ(store.screen_trends("b").at("pv").size(), 1u);
  // "b" was bumped once before the removal, so 2 shows that its counter went on.
  EXPECT_EQ(bump_counter(store, "b"), 2u);
  // Samples belong to tags, not to screens, so removing a screen leaves them and their source
  // words in place.
  EXPECT_EQ(store.latest().size(), 1u);
  EXPECT_EQ(store.sources().at("T1"), "modbus");
}

// The quality tells what went wrong: not_exist when the reply came but lacks the name,
// device_disconnect when the exchange failed or was refused, not_inited when the settings are
// invalid. A name that was asked for never keeps its older sample, so a stale value cannot pass
// for a current one.
TEST_F(RealtimeStoreTest, RecordUltoSamplesStoresEveryRequestedName) {
  struct Case {
    const char* name;
    DriverResult<UltoSamples> result;
    std::vector<UltoSample> expected;  // for the requested A, B
  };
  const UltoSamples reply = {{"A", good("A", 1.5)}, {"Extra", good("Extra", 2)}};
  const Case cases[] = {
      {"reply lacking B", reply, {good("A", 1.5), made_up("B", PointQuality::not_exist)}},
      {"communication failure",
       std::unexpected(DriverError::Communication("连接 ULTO（http://127.0.0.1:1）超时")),
       {made_up("A", PointQuality::device_disconnect),
        made_up("B", PointQuality::device_disconnect)}},
      {"protocol failure",
       std::unexpected(DriverError::Protocol("x")),
       {made_up("A", PointQuality::device_disconnect),
        made_up("B", PointQuality::device_disconnect)}},
      {"read-only refusal",
       std::unexpected(DriverError::ReadOnly()),
       {made_up("A", PointQuality::device_disconnect),
        made_up("B", PointQuality::device_disconnect)}},
      {"invalid settings",
       std::unexpected(DriverError::InvalidConfig("ULTO 地址不能为空")),
       {made_up("A", PointQuality::not_inited), made_up("B", PointQuality::not_inited)}},
  };
  const std::vector<std::string> names = {"A", "B"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeStore s{clock};
    // An earlier sample of a requested name is overwritten; one of another
    // name stays, and so do the sources.
    s.upsert_external_samples({{"B", good("B", 9)}, {"Other", good("Other", 3)}}, "plc");
    s.record_ulto_samples(names, c.result);
    EXPECT_EQ(s.latest().at("A"), c.expected[0]);
    EXPECT_EQ(s.latest().at("B"), c.expected[1]);
    EXPECT_EQ(s.latest().at("Other"), good("Other", 3));
    // A name in the reply that nobody requested is dropped, which leaves three: A, B and the
    // earlier Other.
    EXPECT_FALSE(s.latest().contains("Extra"));
    EXPECT_EQ(s.latest().size(), 3u);
    // Recording writes samples but no source words: A gets none, and B keeps "plc" although its
    // sample was just replaced.
    EXPECT_EQ(s.sources(), (SampleSources{{"B", "plc"}, {"Other", "plc"}}));
  }
}

TEST_F(RealtimeStoreTest, MadeUpSamplesCarryTheClockOfTheCall) {
  const std::vector<std::string> names = {"A"};
  clock.advance(std::chrono::seconds(3725));
  store.record_ulto_samples(names, std::unexpected(DriverError::Communication("x")));
  // 3725 seconds are 1 h 2 min 5 s, added to the start at 08:00:00.
  EXPECT_EQ(store.latest().at("A").time, "09:02:05");
}

// Arrival decides, not the sample's own time or quality: a bad sample stamped 07:00:00 replaces a
// good one stamped 08:00:00, and the source word changes with it.
TEST_F(RealtimeStoreTest, UpsertReplacesInArrivalOrderWithItsSourceWord) {
  UltoSample bad_later = {
      .tag = "T", .time = "07:00:00", .value = std::nullopt, .quality = PointQuality::bad};
  store.upsert_external_samples({{"T", good("T", 1, "08:00:00")}}, "ulto");
  store.upsert_external_samples({{"T", bad_later}}, "plugin:s7");
  EXPECT_EQ(store.latest().at("T"), bad_later);
  EXPECT_EQ(store.sources().at("T"), "plugin:s7");

  // An empty batch names no tag, so its source word is attached to nothing.
  store.upsert_external_samples({}, "ignored");
  EXPECT_EQ(store.latest().size(), 1u);
  EXPECT_EQ(store.sources().at("T"), "plugin:s7");
}

// Upper case sorts before lower case, and the UTF-8 text after both, as its first byte is above
// the ASCII range. Names stored by either call end up in the same order.
TEST_F(RealtimeStoreTest, LatestIteratesInTagNameByteOrder) {
  store.upsert_external_samples({{"b", good("b", 1)}, {"B", good("B", 1)}}, "x");
  store.record_ulto_samples(std::vector<std::string>{"a", "温度", "A"}, UltoSamples{});
  std::vector<std::string> order;
  for (const auto& [name, sample] : store.latest()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "a", "b", "温度"}));
}

TEST_F(RealtimeStoreTest, ClearTagsForgetsSamplesButNotTrends) {
  store.upsert_external_samples({{"A", good("A", 1)}, {"B", good("B", 2)}, {"C", good("C", 3)}},
                                "modbus");
  append_trend(store.screen_trends("line"), "pv", kNow, 1.0);
  store.replace_snapshot("line", live_of(4, "kept"));

  // A name without a sample is skipped, and C after it is still cleared.
  store.clear_tags(std::vector<std::string>{"A", "missing", "C"});

  EXPECT_EQ(store.latest().size(), 1u);
  EXPECT_TRUE(store.latest().contains("B"));
  EXPECT_EQ(store.sources(), (SampleSources{{"B", "modbus"}}));
  EXPECT_EQ(store.screen_trends("line").at("pv").size(), 1u);
  EXPECT_EQ(store.latest_snapshot("line")->timestamp, "kept");
}

// The call reaches further than its name: samples of any source, their source words and the trends
// of all screens go. Counters must survive, since a tick that restarted at 1 would be refused by
// replace_snapshot against a higher stored one.
TEST_F(RealtimeStoreTest, ClearUltoTrendsKeepsSnapshotsAndCounters) {
  store.upsert_external_samples({{"A", good("A", 1)}}, "ulto");
  append_trend(store.screen_trends("a"), "pv", kNow, 1.0);
  append_trend(store.screen_trends("b"), "pv", kNow, 2.0);
  store.replace_snapshot("a", live_of(bump_counter(store, "a"), "kept"));

  store.clear_ulto_trends();

  EXPECT_TRUE(store.latest().empty());
  EXPECT_TRUE(store.sources().empty());
  EXPECT_TRUE(store.screen_trends("a").empty());
  EXPECT_TRUE(store.screen_trends("b").empty());
  EXPECT_EQ(store.latest_snapshot("a")->timestamp, "kept");
  EXPECT_EQ(bump_counter(store, "a"), 2u);
}

// The counts sit around the capacity of 32. After 40 pushes, points 0 to 7 are gone and the list
// runs from 8 to 39.
TEST(TrendRingTest, HoldsTheNewest32OldestFirst) {
  for (const int pushes : {1, 31, 32, 33, 40, 100}) {
    SCOPED_TRACE(pushes);
    ScreenTrends trends;
    for (int i = 0; i < pushes; ++i) {
      append_trend(trends, "pv", std::to_string(i), static_cast<double>(i));
    }
    const auto lists = trend_lists(trends);
    const TrendWindow& list = lists.at("pv");
    const int kept = std::min(pushes, 32);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kept));
    for (int j = 0; j < kept; ++j) {
      // Maps a list position to its push: with 40 pushes, position 0 holds push 8 and position 31
      // holds push 39.
      const int i = pushes - kept + j;
      EXPECT_EQ(list[j], (TrendPoint{std::to_string(i), static_cast<double>(i)}));
    }
  }
}

TEST(TrendRingTest, PointsSharingAnIdShareARingAndListsFollowIdOrder) {
  ScreenTrends trends;
  append_trend(trends, "b", "t1", 1);
  append_trend(trends, "a", "t1", 2);
  append_trend(trends, "b", "t2", 3);
  const auto lists = trend_lists(trends);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists.begin()->first, "a");
  EXPECT_EQ(lists.at("b"), (std::vector<TrendPoint>{{"t1", 1}, {"t2", 3}}));
}

// A window taken of a ring keeps its points while the ring goes on, across
// the ring's moves to fresh storage and its reuse of storage no window reads;
// a copied ring appends on its own.
TEST(TrendRingTest, WindowsTakenEarlierStayAsTheyWere) {
  TrendRing ring;
  std::vector<std::pair<TrendWindow, std::vector<TrendPoint>>> taken;
  for (int i = 0; i < 200; ++i) {
    ring.push(std::to_string(i), static_cast<double>(i));
    // The list is a plain copy made at the same moment, so it shows later whether the ring wrote
    // into storage the window still reads.
    if (i % 7 == 0) taken.emplace_back(ring.window(), ring.to_list());
    // Dropping most windows lets the ring reuse its storage in place.
    if (i % 50 == 49) taken.resize(taken.size() / 2);
  }
  for (const auto& [window, list] : taken) {
    EXPECT_EQ(window, list);
    ASSERT_TRUE(window.text().has_value());
    std::string text;
    for (const TrendPoint& p : list) append_trend_text(text, p);
    // append_trend_text puts one separator character before each point, while the window's text
    // has none at its start. No list here is empty, as each was taken after a push, so cutting one
    // character is valid.
    EXPECT_EQ(*window.text(), std::string_view(text).substr(1));
  }

  TrendRing copy = ring;
  copy.push("copy", -1.0);
  ring.push("ring", 1.0);
  // After 200 pushes the ring is full, so the newest point stands at index 31. Index 30 is the
  // last point both rings share.
  EXPECT_EQ(copy[31], (TrendPoint{"copy", -1.0}));
  EXPECT_EQ(ring[31], (TrendPoint{"ring", 1.0}));
  EXPECT_EQ(copy[30], ring[30]);
}

// A tick's stamp writes each point as its time's text would, through the
// ring's moves to fresh storage, its reuse of its own storage and copies.
TEST(TrendRingTest, PushesAtAStampMatchPushesAtTheirText) {
  // Times and values are cycled separately, so lists of different lengths pair each time with
  // different values: 3 times and 4 values repeat after 12 ticks.
  struct Case {
    const char* label;
    std::vector<std::string> times;  // one per tick, in turn
    std::vector<double> values;      // likewise
  };
  const Case cases[] = {
      {"clock labels", {"08:00:01", "08:00:02", "08:00:03"}, {1.5, -0.25, 12.0, 1e21}},
      {"texts that need escaping", {"a\"b", "c\\d", "\n"}, {0.0, -0.0}},
      {"a label past the room", {std::string(40, '9'), "08:00:00"}, {3.0, 7.125}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TrendRing by_text;
    TrendRing by_stamp;
    std::vector<TrendWindow> held;
    for (int i = 0; i < 120; ++i) {
      SCOPED_TRACE(i);
      const std::string& t = c.times[static_cast<std::size_t>(i) % c.times.size()];
      // Adding the tick makes most values differ from tick to tick. 1e21 stays as it is, since
      // neighbouring doubles there lie more than 100000 apart.
      const double v = c.values[static_cast<std::size_t>(i) % c.values.size()] + i;
      by_text.push(t, v);
      by_stamp.push(TrendStamp(t), v);
      const TrendWindow want = by_text.window();
      const TrendWindow got = by_stamp.window();
      EXPECT_EQ(got, want);
      ASSERT_TRUE(got.text().has_value());
      // Comparing the points is not enough: the texts are built along two paths and must agree
      // byte for byte, escapes included.
      EXPECT_EQ(*got.text(), *want.text());
      // Windows held now and then make the ring move to fresh storage.
      if (i % 5 == 0) held.push_back(got);
      // Letting go of the windows frees the storage they read, so the following ticks also cover
      // reuse in place.
      if (i % 40 == 39) held.clear();
    }
    const TrendRing copy = by_stamp;
    ASSERT_TRUE(copy.window().text().has_value());
    EXPECT_EQ(*copy.window().text(), *by_text.window().text());
  }
}

// A window edited by hand takes storage of its own and loses no point; the
// one it was copied from stays as it was.
TEST(TrendRingTest, EditingAWindowLeavesTheRingsWindowAlone) {
  TrendRing ring;
  for (int i = 0; i < 3; ++i) ring.push("t", i);
  const TrendWindow kept = ring.window();
  TrendWindow edited = kept;
  edited.push_back({"hand", 9.0});
  edited.back().v = 10.0;
  EXPECT_EQ(kept, (std::vector<TrendPoint>{{"t", 0}, {"t", 1}, {"t", 2}}));
  EXPECT_EQ(edited, (std::vector<TrendPoint>{{"t", 0}, {"t", 1}, {"t", 2}, {"hand", 10.0}}));
  // The ready-made text no longer fits the edited points, so the window offers none.
  EXPECT_FALSE(edited.text().has_value());  // written point by point
  ring.push("t", 3);
  EXPECT_EQ(kept.size(), 3u);
}

TEST(FlatMapTest, KeepsKeyOrderAndTheLastOfEqualKeys) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, int>> appended;
    std::vector<std::pair<std::string, int>> settled;
  };
  const Case cases[] = {
      {"in order", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}},
      {"reversed", {{"c", 3}, {"b", 2}, {"a", 1}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"equal keys: the last stays", {{"b", 1}, {"a", 2}, {"b", 3}, {"b", 4}}, {{"a", 2}, {"b", 4}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FlatMap<std::string, int> m;
    // Appending to the tail skips ordering and duplicate checks; until settle runs, the map's
    // order does not hold and lookups cannot be relied on.
    for (const auto& e : c.appended) m.unsorted_tail().push_back(e);
    // Among equal keys the one appended last wins: b=1, a=2, b=3, b=4 settles to a=2, b=4.
    m.settle();
    EXPECT_EQ(std::vector(m.begin(), m.end()), c.settled);
  }

  FlatMap<std::string, int> m;
  m.insert_or_assign("m", 1);
  // The end position is a correct hint here, since "z" sorts after "m".
  m.insert_or_assign(m.end(), "z", 2);
  m["a"] = 3;
  // emplace reports false for a key already present, unlike insert_or_assign on the next line,
  // which overwrites it.
  EXPECT_FALSE(m.emplace("m", 9).second);
  m.insert_or_assign("m", 4);
  EXPECT_EQ(std::vector(m.begin(), m.end()),
            (std::vector<std::pair<std::string, int>>{{"a", 3}, {"m", 4}, {"z", 2}}));
  // Looked up by a string_view, without building a std::string key.
  EXPECT_EQ(m.at(std::string_view("z")), 2);
  EXPECT_THROW((void)m.at("q"), std::out_of_range);
  EXPECT_EQ(m.erase("m"), 1u);
  EXPECT_EQ(m.erase("m"), 0u);
  EXPECT_FALSE(m.contains("m"));
  EXPECT_EQ(m.size(), 2u);
}

}  // namespace
