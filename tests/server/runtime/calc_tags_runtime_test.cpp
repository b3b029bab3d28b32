// The map of live values the runtime builds (snapshots, store samples, the
// tick's reads, system tags, defaults, then the formulas), the engineering
// value of a sample, the system tags and the formula check of the tag
// endpoints.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collect/realtime/screen_live.hpp"
#include "core/oee/config.hpp"
#include "server/runtime/calc_tags.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/latest_values.hpp"
#include "server/changes/check_calc_tags.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace tt = quarn_core::tag_table;
using halvane::runtime::calc_samples;
using halvane::runtime::CollectRuntime;
using halvane::runtime::engineering_value;
using halvane::runtime::evaluate_calc_tags;
using halvane::runtime::system_tags;
using quarn_collect::realtime::LivePoint;
using quarn_collect::realtime::ScreenLive;
using quarn_collect::ulto::UltoSample;
using quarn_collect::ulto::UltoSamples;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using tt::DataType;
using tt::LiveValue;
using tt::TagDef;
using tt::TagKind;

// 2026-01-01 08:00 local (UTC+8).
constexpr std::int64_t kEightLocal = 1'767'225'600'000;
// In milliseconds, the unit of the manual clock, so a row of -1 minute gives 07:59 on the same
// morning.
constexpr std::int64_t kMinute = 60'000;

// Takes a plain tag from tag_named and overrides its kind and formula, leaving the other fields as
// they came. With the defaults it is an io tag without a formula, so the tests use it for tags of
// every kind.
TagDef calc_tag(std::string name, TagKind kind = TagKind::io, std::string expression = {}) {
  TagDef t = halvane_test::tag_named(std::move(name));
  t.kind = kind;
  t.expression = std::move(expression);
  return t;
}

// The default time lies one minute before the fixture's clock. A row showing 07:59:00 therefore
// took its time from a sample, and one showing 08:00:00 was stamped by the clock during
// evaluation.
UltoSample sample(std::string name, std::optional<PointValue> value,
                  PointQuality quality = PointQuality::good, std::string time = "07:59:00") {
  return {std::move(name), std::move(time), std::move(value), quality};
}

// Stamped 07:58:00, a minute earlier than sample(), so that the time alone tells a snapshot's
// point from a store sample or a tick's read. The source belongs to the point and is expected to
// come through unchanged.
LivePoint point(std::string tag, PointValue value, std::string source = "sim") {
  LivePoint p;
  p.tag = std::move(tag);
  p.value = std::move(value);
  p.quality = PointQuality::good;
  p.updated_at = "07:58:00";
  p.source = std::move(source);
  return p;
}

ChannelConfig channel(std::string id, std::string name, ChannelKind kind) {
  ChannelConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.kind = kind;
  return c;
}

// The runtime and the project writer share one temporary data directory: what project_ writes is
// what rt_ finds when it lists screens. No test starts a collecting loop; values get in through
// the stores of rt_, or through the pass that latest_values makes.
class CalcTagsRuntime : public testing::Test {
 protected:
  CalcTagsRuntime() {
    rt_.data_dir = std::make_shared<const std::filesystem::path>(dir_.data_dir());
  }

  // Registers a screen in two places: its definition on disk, and its live points in the realtime
  // store as if one pass had already run. Both use the same id, which ties the stored snapshot to
  // the listed screen.
  void snapshot(const std::string& screen_id,
                std::vector<std::pair<std::string, LivePoint>> points) {
    project_.screen(halvane_test::ScreenBuilder(screen_id, "画面"));
    ScreenLive live;
    live.tick = 1;
    for (auto& [id, p] : points) live.points.emplace(id, std::move(p));
    rt_.realtime.lock()->replace_snapshot(screen_id, std::move(live));
  }

  // The order of these members matters. rt_ is built with clock_ and project_ with the path of
  // dir_, so both must be declared after what they use; destruction then runs the other way round
  // and ends with the clock.
  halvane_test::ManualClock clock_{kEightLocal};
  halvane_test::TempDir dir_;
  halvane_test::ProjectDir project_{dir_.data_dir()};
  CollectRuntime rt_{clock_};
};

// One project holding every layer at once; each row is what one name shows.
TEST_F(CalcTagsRuntime, LayersReplaceInOrderAndFormulasRunLast) {
  // Each point sets up one case: T1 will be replaced by the tick, " T5 " keeps its spaces,
  // System_Time must lose to the real clock, and the blank tag must give no entry.
  snapshot("a-line", {{"p1", point("T1", 1.0)},
                      {"p2", point(" T5 ", 5.0, "plc")},
                      {"p3", point("System_Time", "快照里的时间")},
                      {"p4", point("  ", 9.0)}});
  snapshot("b-line", {{"p1", point("T6", 6.0)}});
  // A third screen whose file is not valid JSON. The values of the two other screens must come out
  // all the same.
  project_.raw("project/screens/broken/screen.json", "{");
  {
    // The inner block gives the store's lock back before the evaluation, which reads the same
    // store.
    auto store = rt_.realtime.lock();
    // C1 and C2 are calculated tags, so their 99 must not show up. T3 has a value but uncertain
    // quality, and is expected without the value. T6 carries an older time than the snapshot's
    // point and still wins, which shows that the layer decides and not the time.
    store->upsert_external_samples({{"C1", sample("C1", 99.0)},
                                    {"C2", sample("C2", 99.0)},
                                    {"T2", sample("T2", 3.0)},
                                    {"T3", sample("T3", 5.0, PointQuality::uncertain)},
                                    {"T6", sample("T6", 60.0, PointQuality::good, "07:57:00")}},
                                   "plc");
  }
  TagDef internal_set = calc_tag("I1", TagKind::internal);
  internal_set.initial_value = PointValue(7.0);
  // C1 gives 3 * 2 = 6 from the stored T2. C2 and C3 refer to each other and cannot be ordered.
  // I2, S1 and T4 get no value from any layer, so they show the default record of their kind, with
  // the source "internal", "system" or "unpolled".
  const std::vector<TagDef> tags = {
      calc_tag("T1"), calc_tag("T2"), calc_tag("C1", TagKind::calc, "T2 * 2"),
      // On a cycle: the formula leaves its record alone.
      calc_tag("C2", TagKind::calc, "C3 + 1"), calc_tag("C3", TagKind::calc, "C2 + 1"),
      internal_set, calc_tag("I2", TagKind::internal), calc_tag("S1", TagKind::system),
      calc_tag("T4")};
  // The tick's T1 replaces the snapshot's 1.0 with 2.0. Its System_Shift is replaced in turn,
  // because system tags are laid over the tick; without an OEE configuration the shift is 全天.
  const UltoSamples tick = {{"T1", sample("T1", 2.0)},
                            {"System_Shift", sample("System_Shift", "夜班")}};

  const auto map = evaluate_calc_tags(rt_, tags, &tick);

  // Time and source together show which layer won. Values from the store and from the tick both
  // show "ulto", although the upsert was given "plc"; the "plc" of " T5 " is the source of the
  // snapshot's point itself.
  const struct {
    const char* name;
    std::optional<PointValue> value;
    PointQuality quality;
    const char* updated_at;
    const char* source;
  } rows[] = {
      {"T1", PointValue(2.0), PointQuality::good, "07:59:00", "ulto"},   // tick beats snapshot
      {" T5 ", PointValue(5.0), PointQuality::good, "07:58:00", "plc"},  // key as written
      {"T6", PointValue(60.0), PointQuality::good, "07:57:00", "ulto"},  // store beats snapshot
      {"System_Time", PointValue("08:00:00"), PointQuality::good, "08:00:00", "system"},
      {"System_Shift", PointValue("全天"), PointQuality::good, "08:00:00", "system"},
      {"C1", PointValue(6.0), PointQuality::good, "08:00:00", "calc"},  // stored 99 ignored
      {"T3", std::nullopt, PointQuality::uncertain, "07:59:00", "ulto"},
      {"I1", PointValue(7.0), PointQuality::good, "", "internal"},
      {"I2", std::nullopt, PointQuality::not_inited, "", "internal"},
      {"S1", std::nullopt, PointQuality::not_inited, "", "system"},
      {"T4", std::nullopt, PointQuality::not_inited, "", "unpolled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto found = map.find(row.name);
    // Fatal on purpose: going on would dereference the end iterator in the comparison below.
    ASSERT_NE(found, map.end());
    EXPECT_EQ(found->second,
              (LiveValue{row.name, row.value, row.quality, row.updated_at, row.source}));
  }
  EXPECT_FALSE(map.contains("C2"));  // the stored sample of a calculated tag is not used
  // A name made of spaces is dropped, yet other names are not trimmed: the point " T5 " is found
  // under its spaced key and not under "T5".
  EXPECT_FALSE(map.contains("  "));
  EXPECT_FALSE(map.contains("T5"));
}

// T1 is 1.0 in the store and 10.0 in the read, so the result of T1 + 1 tells which was used: 2 for
// the store, 11 for the read.
TEST_F(CalcTagsRuntime, CalcSamplesKeepOnlyCalculatedTagsAndUseASuccessfulRead) {
  const std::vector<TagDef> tags = {calc_tag("T1"), calc_tag("C1", TagKind::calc, "T1 + 1")};
  rt_.realtime.lock()->upsert_external_samples({{"T1", sample("T1", 1.0)}}, "plc");

  // The third argument names the calculated tags wanted. With none named the result is empty,
  // although C1 could be worked out from the store.
  EXPECT_TRUE(calc_samples(rt_, tags, {}).empty());

  const quarn_collect::driver::DriverResult<UltoSamples> read =
      UltoSamples{{"T1", sample("T1", 10.0)}};
  // A successful read goes over the store's sample: 10 + 1 = 11. The size of one shows that T1
  // takes part in the formula without being returned.
  const auto from_read = calc_samples(rt_, tags, {"C1"}, &read);
  ASSERT_EQ(from_read.size(), 1u);
  EXPECT_EQ(from_read.at("C1").value, PointValue(11.0));

  // A failed read carries no samples. It must neither empty the result nor raise an error, so the
  // formula falls back to the stored T1: 1 + 1 = 2.
  const quarn_collect::driver::DriverResult<UltoSamples> failed =
      std::unexpected(quarn_collect::driver::DriverError::Communication("断开"));
  EXPECT_EQ(calc_samples(rt_, tags, {"C1"}, &failed).at("C1").value, PointValue(2.0));
}

// The tick counter of a screen's stored snapshot; 0 without one.
std::uint64_t tick_of(CollectRuntime& rt, const std::string& screen_id) {
  const auto snapshot = rt.realtime.lock()->latest_snapshot(screen_id);
  return snapshot ? snapshot->tick : 0;
}

// The snapshot's tick serves as a count of collecting passes: it goes up when a pass runs, and an
// unchanged tick after a call proves that the call only read what was there.
TEST_F(CalcTagsRuntime, LatestValuesCollectOnlyWhileAScreenWasNeverCollected) {
  project_.screen(halvane_test::ScreenBuilder("a-line").unit("u1", "泵", {"T1"}));
  const std::vector<TagDef> tags = {calc_tag("T1")};

  const auto first = halvane_test::run_awaitable(halvane::runtime::latest_values(rt_, tags));
  EXPECT_EQ(tick_of(rt_, "a-line"), 1u);
  EXPECT_NE(first.at("T1").source, "unpolled");

  // Every listed screen has a snapshot: no pass.
  (void)halvane_test::run_awaitable(halvane::runtime::latest_values(rt_, tags));
  EXPECT_EQ(tick_of(rt_, "a-line"), 1u);

  // A new screen: one pass over all of them.
  project_.screen(halvane_test::ScreenBuilder("b-line").unit("u1", "阀", {"T2"}));
  (void)halvane_test::run_awaitable(halvane::runtime::latest_values(rt_, tags));
  // a-line already had a snapshot and is collected again, from 1 to 2, because the pass covers the
  // whole list and not just the new screen.
  EXPECT_EQ(tick_of(rt_, "a-line"), 2u);
  EXPECT_EQ(tick_of(rt_, "b-line"), 1u);

  // A listing that fails collects nothing and still answers.
  std::filesystem::remove_all(project_.project() / "screens");
  // A plain file now stands where the folder was, so listing fails instead of returning an empty
  // list. The folder had to be removed first to free the name. T1 must still be in the answer, as
  // it comes from the tag list.
  project_.raw("project/screens", "not a folder");
  const auto last = halvane_test::run_awaitable(halvane::runtime::latest_values(rt_, tags));
  EXPECT_EQ(tick_of(rt_, "a-line"), 2u);
  EXPECT_TRUE(last.contains("T1"));
}

TEST(EngineeringValue, ScalesOnlyBeyondTheIdentityAndRoundsHalvesAwayFromZero) {
  const auto def = [](double scale, double offset, std::optional<std::uint8_t> decimals) {
    TagDef t = calc_tag("T");
    t.scale = scale;
    t.offset = offset;
    t.decimals = decimals;
    return t;
  };
  // Scaling is raw * scale + offset, then rounding: 12.345 * 2 + 1 = 25.69. When scale and offset
  // are 1 and 0, or within 1e-13 of them, the raw value is returned and the decimals are ignored
  // too. An offset of 1e-9 is already beyond the tolerance, so zero decimals give 12. The negative
  // case is a true tie, -2.5 * 0.5 = -1.25, exact in binary, and goes to -1.3.
  const struct {
    const char* what;
    std::optional<TagDef> tag;
    std::optional<PointValue> raw;
    PointQuality quality;
    std::optional<PointValue> shown;
  } rows[] = {
      {"scaled and rounded", def(2, 1, 2), PointValue(12.345), PointQuality::good,
       PointValue(25.69)},
      {"identity keeps every digit", def(1, 0, 2), PointValue(12.345), PointQuality::good,
       PointValue(12.345)},
      {"within the tolerance", def(1 + 1e-13, -1e-13, 0), PointValue(12.345), PointQuality::good,
       PointValue(12.345)},
      {"offset alone scales", def(1, 1e-9, 0), PointValue(12.345), PointQuality::good,
       PointValue(12.0)},
      {"a negative half", def(0.5, 0, 1), PointValue(-2.5), PointQuality::good, PointValue(-1.3)},
      {"no decimals: unrounded", def(2, 0, std::nullopt), PointValue(0.1234), PointQuality::good,
       PointValue(0.2468)},
      {"text stays", def(2, 1, 2), PointValue("开"), PointQuality::good, PointValue("开")},
      {"bool stays", def(2, 1, 2), PointValue(true), PointQuality::good, PointValue(true)},
      {"no definition", std::nullopt, PointValue(12.345), PointQuality::good, PointValue(12.345)},
      {"not good: no value", def(2, 1, 2), PointValue(12.345), PointQuality::device_disconnect,
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A null pointer stands for a tag without a definition, whose value passes through as read.
    const LiveValue live = engineering_value(row.tag ? &*row.tag : nullptr, "T", row.raw,
                                             row.quality, "08:00:00", "ulto");
    EXPECT_EQ(live, (LiveValue{"T", row.shown, row.quality, "08:00:00", "ulto"}));
  }
}

TEST_F(CalcTagsRuntime, ShiftFollowsTheLastGoodOeeConfiguration) {
  using quarn_core::oee::ShiftDef;
  // The night shift ends on the next day, as its end is earlier than its start. Starts are
  // included and ends are not, so 08:00 is day and 20:00 is night. The shift date is the day the
  // shift began: 07:59 on 1 January belongs to 2025-12-31.
  const std::vector<ShiftDef> day_night = {{"d", "白班", "08:00", "20:00"},
                                           {"n", "夜班", "20:00", "08:00"}};
  const struct {
    const char* what;
    std::optional<std::vector<ShiftDef>> shifts;  // none: no configuration read yet
    std::int64_t at;                              // minutes after 08:00 on 2026-01-01
    const char* shift;
    const char* date;
  } rows[] = {
      {"07:59 is last night's", day_night, -1, "夜班", "2025-12-31"},
      {"20:00 starts tonight's", day_night, 12 * 60, "夜班", "2026-01-01"},
      {"23:59 still tonight's", day_night, 16 * 60 - 1, "夜班", "2026-01-01"},
      {"08:00 is the day shift", day_night, 0, "白班", "2026-01-01"},
      {"19:59 is the day shift", day_night, 12 * 60 - 1, "白班", "2026-01-01"},
      {"equal start and end never holds", std::vector<ShiftDef>{{"x", "零长", "08:00", "08:00"}}, 0,
       "全天", "2026-01-01"},
      {"an unparsable shift is skipped",
       std::vector<ShiftDef>{{"x", "坏", "8点", "20:00"}, {"d", "白班", "08:00", "20:00"}}, 0,
       "白班", "2026-01-01"},
      {"no shift holds", std::vector<ShiftDef>{{"d", "白班", "09:00", "10:00"}}, 0, "全天",
       "2026-01-01"},
      {"no shifts", std::vector<ShiftDef>{}, 0, "全天", "2026-01-01"},
      {"no configuration", std::nullopt, 0, "全天", "2026-01-01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // All rows share one runtime, so both branches write the pointer. Without the reset to null,
    // the last row would still see the configuration of the row before it.
    if (row.shifts) {
      quarn_core::oee::OeeProjectConfig config;
      config.shifts = *row.shifts;
      *rt_.oee_config.value.lock() = std::make_shared<const quarn_core::oee::OeeProjectConfig>(config);
    } else {
      *rt_.oee_config.value.lock() = nullptr;
    }
    clock_.set_ms(kEightLocal + row.at * kMinute);
    const auto got = system_tags(rt_);
    EXPECT_EQ(got.values.at("System_Shift").value, PointValue(row.shift));
    EXPECT_EQ(got.values.at("System_ShiftDate").value, PointValue(row.date));
  }
}

TEST_F(CalcTagsRuntime, SystemTagsOfTheClockAndOfEveryChannel) {
  // The hyphen in the id cannot stay in the tag's name: line-1 becomes line_1 there, while the
  // description shows the channel's name.
  ChannelConfig line = channel("line-1", "一号线", ChannelKind::plugin_driver);
  line.plugin_id = "modbus";
  ChannelConfig off = channel("plc", "PLC", ChannelKind::ulto);
  off.enabled = false;
  const ChannelConfig sim = channel("sim", "仿真", ChannelKind::sim);
  const ChannelConfig quiet = channel("gw", "网关", ChannelKind::ulto);
  rt_.config.write()->channels = {line, off, sim, quiet};
  {
    // Only two of the four channels get a record. The simulator and the gateway show what is
    // reported before a first read. The block ends the lock before system_tags reads the records.
    auto status = rt_.channel_status.lock();
    auto& l = (*status)["line-1"];
    l.online = true;
    l.last_rtt_ms = 12;
    l.consecutive_failures = 0;
    auto& o = (*status)["plc"];
    o.online = true;  // a record left from before it was disabled
    o.last_rtt_ms = 40;
    o.consecutive_failures = 3;
  }
  clock_.set_ms(kEightLocal + 5 * kMinute + 7'000);

  const auto got = system_tags(rt_);

  // Five tags for clock and shift come first, then three per channel in the order of the
  // configuration, disabled channels included. The checks by index below rely on this: 5, 6 and 7
  // are the first channel's online, latency and error tags.
  std::vector<std::string> names;
  for (const TagDef& t : got.tags) names.push_back(t.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "System_Date", "System_Time", "System_DateTime", "System_Shift", "System_ShiftDate",
                "System_Ch_line_1_Online", "System_Ch_line_1_LatencyMs", "System_Ch_line_1_Errors",
                "System_Ch_plc_Online", "System_Ch_plc_LatencyMs", "System_Ch_plc_Errors",
                "System_Ch_sim_Online", "System_Ch_sim_LatencyMs", "System_Ch_sim_Errors",
                "System_Ch_gw_Online", "System_Ch_gw_LatencyMs", "System_Ch_gw_Errors"}));
  EXPECT_EQ(got.tags[1].desc, "系统当前时间");
  EXPECT_EQ(got.tags[5].desc, "通道「一号线」在线状态");
  EXPECT_EQ(got.tags[6].desc, "通道「一号线」最近采集耗时");
  EXPECT_EQ(got.tags[6].unit, "ms");
  EXPECT_EQ(got.tags[7].desc, "通道「一号线」连续失败次数");
  EXPECT_EQ(got.tags[7].data_type, DataType::int_);

  const struct {
    const char* name;
    PointValue value;
  } rows[] = {
      {"System_Date", "2026-01-01"},
      {"System_Time", "08:05:07"},
      {"System_DateTime", "2026-01-01 08:05:07"},
      {"System_Ch_line_1_Online", true},
      {"System_Ch_line_1_LatencyMs", 12.0},
      {"System_Ch_line_1_Errors", 0},
      {"System_Ch_plc_Online", false},  // disabled
      {"System_Ch_plc_LatencyMs", 40.0},
      {"System_Ch_plc_Errors", 3},
      {"System_Ch_sim_Online", true},  // a simulator answers before any read
      {"System_Ch_sim_LatencyMs", 0.0},
      {"System_Ch_gw_Online", false},  // no record yet
      {"System_Ch_gw_Errors", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const LiveValue& live = got.values.at(row.name);
    EXPECT_EQ(live.value, row.value);
    // Good even for a channel that is offline: the quality speaks of the system tag, whose value
    // is known, and not of the channel.
    EXPECT_EQ(live.quality, PointQuality::good);
    EXPECT_EQ(live.source, "system");
    EXPECT_EQ(live.updated_at, "08:05:07");
  }
}

// One room written pass after pass must show what a fresh build shows: the
// values follow the channels' records and the definitions their list.
TEST_F(CalcTagsRuntime, SystemTagRoomFollowsEveryPass) {
  const ChannelConfig plc = channel("plc", "PLC", ChannelKind::ulto);
  ChannelConfig renamed = plc;
  renamed.name = "主控 PLC";
  ChannelConfig disabled = plc;
  disabled.enabled = false;
  const ChannelConfig line = channel("line-1", "一号线", ChannelKind::plugin_driver);
  struct Record {
    bool online;
    std::uint64_t rtt;
    std::uint32_t failures;
  };
  // The passes are a sequence, each starting from what the one before left in the room. A moved,
  // renamed, disabled or removed channel must leave nothing old behind, so changing their order
  // changes what is tested.
  const struct {
    const char* label;
    std::vector<ChannelConfig> channels;
    std::optional<Record> plc_record;  // none: no record of it
    std::int64_t at_ms;
    std::vector<std::pair<std::string, PointValue>> shows;
    std::string plc_online_desc;  // empty: no such tag
  } passes[] = {
      {"no record yet", {plc}, std::nullopt, kEightLocal, {{"System_Ch_plc_Online", false},
        {"System_Ch_plc_Errors", 0}, {"System_Time", "08:00:00"}}, "通道「PLC」在线状态"},
      {"it answers", {plc}, Record{true, 15, 0}, kEightLocal + 1'000,
       {{"System_Ch_plc_Online", true}, {"System_Ch_plc_LatencyMs", 15.0},
        {"System_Time", "08:00:01"}, {"System_DateTime", "2026-01-01 08:00:01"}},
       "通道「PLC」在线状态"},
      {"it fails twice", {plc}, Record{false, 15, 2}, kEightLocal + kMinute,
       {{"System_Ch_plc_Online", false}, {"System_Ch_plc_Errors", 2},
        {"System_Time", "08:01:00"}}, "通道「PLC」在线状态"},
      {"renamed", {renamed}, Record{true, 8, 0}, kEightLocal + kMinute,
       {{"System_Ch_plc_Online", true}, {"System_Ch_plc_LatencyMs", 8.0},
        {"System_Ch_plc_Errors", 0}}, "通道「主控 PLC」在线状态"},
      {"a channel added", {renamed, line}, Record{true, 9, 0}, kEightLocal + kMinute,
       {{"System_Ch_plc_LatencyMs", 9.0}, {"System_Ch_line_1_Online", false}},
       "通道「主控 PLC」在线状态"},
      {"disabled while its record says online", {disabled, line}, Record{true, 9, 0},
       kEightLocal + kMinute, {{"System_Ch_plc_Online", false}}, "通道「PLC」在线状态"},
      {"none configured", {}, Record{true, 9, 0}, kEightLocal + 2 * kMinute,
       {{"System_Ch_default_sim_Online", true}, {"System_Time", "08:02:00"}}, ""},
  };
  // Declared outside the loop on purpose. A room made anew in each pass would have no old contents
  // to be wrong about.
  halvane::runtime::SystemTagRoom room;
  for (const auto& pass : passes) {
    SCOPED_TRACE(pass.label);
    rt_.config.write()->channels = pass.channels;
    {
      auto status = rt_.channel_status.lock();
      // Records are replaced as a whole, so line-1 never has one and shows offline. In the last
      // pass a record for plc remains although no channel is configured; it must not bring the plc
      // tags back.
      status->clear();
      if (pass.plc_record) {
        auto& r = (*status)["plc"];
        r.online = pass.plc_record->online;
        r.last_rtt_ms = pass.plc_record->rtt;
        r.consecutive_failures = pass.plc_record->failures;
      }
    }
    clock_.set_ms(pass.at_ms);

    halvane::runtime::write_system_tags(rt_, room);

    // The clock and the records have not changed since the room was written, so a fresh build must
    // agree with it in definitions, values and time.
    const auto fresh = system_tags(rt_);
    EXPECT_EQ(room.tags.tags, fresh.tags);
    EXPECT_EQ(room.tags.values, fresh.values);
    EXPECT_EQ(room.tags.updated_at, fresh.updated_at);
    // Literal values as well, since the comparison above would also hold if both ways of building
    // were wrong alike.
    for (const auto& [name, value] : pass.shows) {
      SCOPED_TRACE(name);
      const auto it = room.tags.values.find(name);
      ASSERT_NE(it, room.tags.values.end());
      EXPECT_EQ(it->second.value, value);
      EXPECT_EQ(it->second.updated_at, fresh.updated_at);
    }
    const auto def = std::ranges::find(room.tags.tags, "System_Ch_plc_Online", &TagDef::name);
    // With no channels configured, the definition must be gone from the list and not merely lack a
    // value. In the other passes the description follows the current name, including back to PLC
    // when the disabled channel returns under its first name.
    if (pass.plc_online_desc.empty()) {
      EXPECT_EQ(def, room.tags.tags.end());
    } else {
      ASSERT_NE(def, room.tags.tags.end());
      EXPECT_EQ(def->desc, pass.plc_online_desc);
    }
  }
}

TEST_F(CalcTagsRuntime, CheckCalcTagsKnowsTheSystemTags) {
  // The channel has to be configured for its latency tag to exist. The list handed to the check
  // holds just the tag C, so the system names must come from the runtime.
  rt_.config.write()->channels = {channel("plc", "PLC", ChannelKind::ulto)};
  // The latency is a number and passes. An unknown name and a text tag such as System_Time each
  // give one message, and the texts are compared word for word.
  const struct {
    const char* formula;
    std::vector<std::string> messages;
  } rows[] = {
      {"System_Ch_plc_LatencyMs + 1", {}},
      {"Nope + 1", {"计算点 'C' 引用了不存在的变量 'Nope'"}},
      {"System_Time", {"计算点 'C' 引用的变量 'System_Time' 类型为 string，无法参与公式运算"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.formula);
    EXPECT_EQ(halvane::changes::check_calc_tags(rt_, {calc_tag("C", TagKind::calc, row.formula)}),
              row.messages);
  }
}

}  // namespace
