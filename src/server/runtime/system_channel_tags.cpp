#include "server/runtime/system_channel_tags.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace halvane::runtime {

namespace tt = quarn_core::tag_table;

void system_channel_tags(SystemTagTarget& target, std::string name, std::string desc,
                         tt::DataType data_type, std::string unit,
                         quarn_core::screen::PointValue value) {
  tt::LiveValue live{.name = name,
                     .value = std::move(value),
                     .quality = quarn_core::screen::PointQuality::good,
                     .updated_at = target.updated_at,
                     .source = "system"};
  target.values.insert_or_assign(name, std::move(live));

  // No limits, set point, initial value, channel, address or formula. The
  // rest is set even where it matches an ordinary tag's default, so the
  // system form reads whole here; system tags poll at the tags' default period.
  tt::TagDef& t = target.tags.emplace_back();
  t.name = std::move(name);
  t.desc = std::move(desc);
  t.group = "系统运行";
  t.kind = tt::TagKind::system;
  t.data_type = data_type;
  t.access = tt::PointAccess::read_only;
  t.unit = std::move(unit);
  t.scale = 1.0;
  t.offset = 0.0;
  t.decimals = data_type == tt::DataType::float_ ? std::optional<std::uint8_t>(1) : std::nullopt;
  t.device = "系统内置";
  t.poll_interval_ms = tt::kDefaultPollIntervalMs;
  t.collect_mode = tt::CollectPolicy::auto_;
}

}  // namespace halvane::runtime
