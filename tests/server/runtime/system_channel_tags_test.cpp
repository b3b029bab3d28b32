// System tags as the collection runtime adds them: the fixed form of the
// definition, and the value kept under the name.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "server/runtime/system_channel_tags.hpp"

namespace {

using halvane::runtime::system_channel_tags;
using halvane::runtime::SystemTagTarget;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::tag_table::CollectPolicy;
using quarn_core::tag_table::DataType;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::PointAccess;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;

// Sets the expected definition field by field, the fixed ones included, so comparing whole TagDefs
// also catches a changed group, device, access or poll interval. Only the five arguments differ
// between system tags.
TagDef system_tag(std::string name, std::string desc, DataType type, std::string unit,
                  std::optional<std::uint8_t> decimals) {
  TagDef t;
  t.name = std::move(name);
  t.desc = std::move(desc);
  t.group = "系统运行";
  t.kind = TagKind::system;
  t.data_type = type;
  t.access = PointAccess::read_only;
  t.unit = std::move(unit);
  t.lo = std::nullopt;
  t.hi = std::nullopt;
  t.sp = std::nullopt;
  t.scale = 1.0;
  t.offset = 0.0;
  t.decimals = decimals;
  t.channel_id = "";
  t.device = "系统内置";
  t.address = "";
  t.poll_interval_ms = 1000;
  t.collect_mode = CollectPolicy::auto_;
  t.expression = "";
  t.initial_value = std::nullopt;
  return t;
}

// The decimals are not passed to the call, only expected from it: 1 for the float row and none for
// the bool, int and string rows. Each row gets a fresh target, so exactly one tag and one value
// must appear.
TEST(SystemChannelTags, DefinitionAndValue) {
  const struct {
    const char* name;
    const char* desc;
    DataType type;
    const char* unit;
    PointValue value;
    std::optional<std::uint8_t> decimals;
  } rows[] = {
      {"System_Ch_plc_1_LatencyMs", "通道「一号 PLC」最近采集耗时", DataType::float_, "ms",
       PointValue(12.0), 1},
      {"System_Ch_plc_1_Online", "通道「一号 PLC」在线状态", DataType::bool_, "", PointValue(true),
       std::nullopt},
      {"System_Ch_plc_1_Errors", "通道「一号 PLC」连续失败次数", DataType::int_, "次",
       PointValue(3), std::nullopt},
      {"System_Date", "系统当前日期", DataType::string, "", PointValue("2024-05-01"), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SystemTagTarget target;
    // The time is not an argument of the call either. It is set on the target beforehand and has
    // to come back as the value's updated_at.
    target.updated_at = "08:15:30";
    system_channel_tags(target, row.name, row.desc, row.type, row.unit, row.value);
    // Must stop the test on failure, since indexing an empty list below would be undefined.
    ASSERT_EQ(target.tags.size(), 1u);
    EXPECT_EQ(target.tags[0], system_tag(row.name, row.desc, row.type, row.unit, row.decimals));
    ASSERT_EQ(target.values.size(), 1u);
    // The value is filed under the tag's name and carries that name again inside, with good
    // quality and "system" as its source.
    EXPECT_EQ(target.values.at(row.name), (LiveValue{.name = row.name,
                                                     .value = row.value,
                                                     .quality = PointQuality::good,
                                                     .updated_at = "08:15:30",
                                                     .source = "system"}));
  }
}

// Two calls on one target show how its two containers differ. Definitions are appended without a
// check for duplicates, while values are keyed by name, so the second call overwrites the first.
TEST(SystemChannelTags, SameNameAgainReplacesTheValue) {
  SystemTagTarget target;
  target.updated_at = "08:00:00";
  system_channel_tags(target, "System_Shift", "当前运行班次", DataType::string, "",
                      PointValue("早班"));
  target.updated_at = "08:00:01";
  system_channel_tags(target, "System_Shift", "当前运行班次", DataType::string, "",
                      PointValue("全天"));
  // Two calls leave two definitions of System_Shift but one value. Whoever reads the tags has to
  // expect the repeated name.
  EXPECT_EQ(target.tags.size(), 2u);
  ASSERT_EQ(target.values.size(), 1u);
  const LiveValue& v = target.values.at("System_Shift");
  EXPECT_EQ(v.value, PointValue("全天"));
  // The time moved from 08:00:00 to 08:00:01 along with the value, so the whole entry was replaced
  // and not just its value.
  EXPECT_EQ(v.updated_at, "08:00:01");
}

}  // namespace
