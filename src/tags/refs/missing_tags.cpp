/*
 * Builds tag definitions for the names that screen points use but the existing tags lack. One set
 * of known names starts with the existing tags and grows with each new definition, so it filters
 * out both kinds of repeat. The first point that uses a name, in the order of the walk, therefore
 * decides its type, unit, limits and initial value. The definitions are returned in that same
 * order.
 */
#include "tags/refs/missing_tags.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "core/text/white_space.hpp"
#include "tags/validate/tag_rules.hpp"

namespace quarn_tags::refs {

namespace {

using quarn_core::screen::PointDef;
using quarn_core::tag_table::DataType;
using quarn_core::tag_table::TagDef;

constexpr std::uint8_t kSeededDecimals = 2;

// Exact, case-sensitive kinds; text and state points hold numbers or texts.
DataType data_type_of(const PointDef& p) {
  if (p.kind == "bool" || p.kind == "digital") return DataType::bool_;
  if (p.kind == "count") return DataType::int_;
  if (p.kind == "text" || p.kind == "state") {
    // A missing, non-numeric, NaN or infinite value makes the tag a string; a finite number such
    // as 3.5 makes it a float.
    const bool finite_number = p.value && p.value->is_number() && std::isfinite(p.value->as_number());
    return finite_number ? DataType::float_ : DataType::string;
  }
  return DataType::float_;
}

}  // namespace

std::vector<TagDef> extract_missing_tags_from_screens(
    std::span<const quarn_core::screen::Screen> screens, std::span<const TagDef> existing) {
  std::set<std::string, std::less<>> known;
  for (const TagDef& t : existing) known.insert(t.name);

  std::vector<TagDef> out;
  for (const auto& s : screens) {
    s.visit_points([&](const quarn_core::screen::PointWithOwnerRef& entry) {
      const PointDef& p = entry.point;
      if (!p.tag) return;
      const std::string_view name = quarn_core::text::trim(*p.tag);
      // Leaves only this point; the walk goes on with the next one.
      if (name.empty() || !validate::is_valid_tag_name(name) || known.contains(name)) return;
      // Recorded at once, so a later point with the same tag, on this screen or another, adds no
      // second definition.
      known.emplace(name);

      TagDef& t = out.emplace_back();
      t.name = std::string(name);
      t.desc = fmt::format("{} · {}", entry.owner_name, p.label);
      t.group = std::string(entry.owner_name);
      t.kind = quarn_core::tag_table::TagKind::io;
      t.data_type = data_type_of(p);
      t.access = p.access;
      t.unit = p.unit;
      t.lo = p.lo;
      t.hi = p.hi;
      t.sp = p.sp;
      t.scale = 1.0;
      t.offset = 0.0;
      t.decimals = kSeededDecimals;
      t.device = s.title;
      t.poll_interval_ms = quarn_core::tag_table::kDefaultPollIntervalMs;
      t.collect_mode = quarn_core::tag_table::CollectPolicy::auto_;
      t.initial_value = p.value;
    });
  }
  return out;
}

}  // namespace quarn_tags::refs
