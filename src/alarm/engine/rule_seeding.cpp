/*
 * Derives alarm rules from tag limits and links rules to the screens that show their devices.
 * Seeding first notes which (tag, condition) pairs and ids exist, then indexes the screens by tag,
 * and last walks the tag table, making up to two rules per tag. The id set grows as rules are
 * made, which keeps new ids apart from each other as well as from the existing ones. Resolving
 * devices is a separate step that counts candidate screens and writes a link only when the choice
 * is unambiguous.
 */
#include "alarm/engine/rule_seeding.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "alarm/engine/rule_checks.hpp"
#include "core/rounding.hpp"
#include "core/text/white_space.hpp"

namespace quarn_alarm::engine {

using quarn_core::alarm::AlarmCondition;
using quarn_core::alarm::AlarmRule;
using quarn_core::alarm::AlarmSeverity;
using quarn_core::screen::PointDef;
using quarn_core::screen::Screen;
using quarn_core::screen::Unit;
using quarn_core::tag_table::TagDef;

namespace {

constexpr std::uint32_t kSeedDelaySec = 3;
constexpr std::uint32_t kSeedCooldownMin = 30;
constexpr double kSeedDeadbandShare = 0.02;
constexpr int kSeedDeadbandPlaces = 3;

// A point's tag as the rule functions compare it; blank for none.
std::string_view point_tag(const PointDef& p) {
  return p.tag ? quarn_core::text::trim(*p.tag) : std::string_view();
}

// A blank `tag` is shown by no unit, because points without a tag are skipped before the
// comparison.
bool unit_shows(const Unit& u, std::string_view tag) {
  for (const PointDef& p : u.points) {
    const std::string_view t = point_tag(p);
    if (!t.empty() && t == tag) return true;
  }
  return false;
}

// The device of a screen unit with the tags its points show, in point order.
struct SeedDevice {
  const Screen* screen;
  const Unit* unit;
  std::vector<std::string> tags;
};

// Moving the lookup keeps the views valid, as a moved vector hands over its buffer. The map of a
// copy would still view into the strings of the original.
struct SeedLookup {
  std::vector<SeedDevice> devices;
  std::unordered_map<std::string_view, std::size_t> by_tag;  // views into `devices`

  [[nodiscard]] const SeedDevice* find(std::string_view tag) const {
    auto it = by_tag.find(tag);
    return it == by_tag.end() ? nullptr : &devices[it->second];
  }
};

// The first screen and unit showing a tag win.
SeedLookup seed_lookup(const std::vector<Screen>& screens) {
  SeedLookup out;
  std::size_t units = 0;
  for (const Screen& s : screens) units += s.units.size();
  out.devices.reserve(units);  // the map's keys view into these lists
  for (const Screen& s : screens) {
    for (const Unit& u : s.units) {
      SeedDevice d{&s, &u, {}};
      for (const PointDef& p : u.points) {
        const std::string_view t = point_tag(p);
        if (!t.empty()) d.tags.emplace_back(t);
      }
      // A unit without tagged points can never be found by tag, so it gets no entry.
      if (d.tags.empty()) continue;
      out.devices.push_back(std::move(d));
      const std::size_t index = out.devices.size() - 1;
      // try_emplace leaves an earlier entry alone, which is what makes the first unit win. A tag
      // shown by two points stays twice in `tags`; bind_rules drops such repeats when it builds
      // the captures.
      for (const std::string& t : out.devices.back().tags) out.by_tag.try_emplace(t, index);
    }
  }
  return out;
}

}  // namespace

std::vector<AlarmRule> seed_rules_from_tags_and_screens(const std::vector<TagDef>& tags,
                                                        const std::vector<Screen>& screens,
                                                        const std::vector<AlarmRule>& existing) {
  // The pairs view into the tags of `existing`, compared untrimmed with the table's names.
  std::set<std::pair<std::string_view, AlarmCondition>> taken_pairs;
  NameSet taken_ids;
  for (const AlarmRule& r : existing) {
    taken_pairs.emplace(r.tag, r.condition);
    taken_ids.insert(r.id);
  }
  const SeedLookup lookup = seed_lookup(screens);
  const std::vector<std::string> suppress = quarn_core::alarm::default_suppress_statuses();

  std::vector<AlarmRule> out;
  for (const TagDef& tag : tags) {
    const bool high = tag.hi && !taken_pairs.contains({tag.name, AlarmCondition::high});
    const bool low =
        tag.lo && *tag.lo > 0.0 && !taken_pairs.contains({tag.name, AlarmCondition::low});
    if (!high && !low) continue;

    const SeedDevice* device = lookup.find(tag.name);
    const std::string& label = quarn_core::text::trim(tag.desc).empty() ? tag.name : tag.desc;
    // Without both limits in ascending order there is no span to take a share of, and the deadband
    // is 0. Limits 20 and 80 give 60 * 0.02 = 1.2, so the high rule recovers at 78.8 and the low
    // one at 21.2.
    const double deadband = tag.lo && tag.hi && *tag.lo < *tag.hi
                                ? quarn_core::round_places((*tag.hi - *tag.lo) * kSeedDeadbandShare,
                                                           kSeedDeadbandPlaces)
                                : 0.0;

    auto make = [&](AlarmCondition condition, double threshold) {
      AlarmRule r;
      r.id = generate_rule_id(tag.name, condition, taken_ids);
      // Entered at once so the next id sees it: tags "A.1" and "a_1" both lead to "alm_a_1_hi",
      // and the second becomes "alm_a_1_hi_2".
      taken_ids.insert(r.id);
      r.name = condition == AlarmCondition::high ? fmt::format("{} 偏高", label)
                                                 : fmt::format("{} 偏低", label);
      r.tag = tag.name;
      r.condition = condition;
      r.threshold = threshold;
      r.deadband = deadband;
      r.delay_sec = kSeedDelaySec;
      r.severity = condition == AlarmCondition::high ? AlarmSeverity::high : AlarmSeverity::medium;
      r.group = tag.group;
      r.enabled = true;
      if (device) {
        r.device_screen_id = device->screen->id;
        r.device_unit_id = device->unit->id;
        r.device_name = device->unit->name;
        r.snapshot_tags = device->tags;
      } else {
        r.device_name = tag.group;
        r.snapshot_tags = {tag.name};
      }
      r.suppress_statuses = suppress;
      // 0 turns reminders off in the engine; the cooldown takes effect once someone sets a time
      // here.
      r.notify_after_min = 0;
      r.notify_cooldown_min = kSeedCooldownMin;
      out.push_back(std::move(r));
    };
    // `high` and `low` are true only when their limit is present, so the dereferences hold.
    if (high) make(AlarmCondition::high, *tag.hi);
    if (low) make(AlarmCondition::low, *tag.lo);
  }
  return out;
}

void resolve_rule_devices(std::vector<AlarmRule>& rules, const std::vector<Screen>& screens) {
  for (AlarmRule& rule : rules) {
    // An existing screen link is never overwritten, and without a unit id there is nothing to
    // search for.
    if (rule.device_screen_id || !rule.device_unit_id) continue;
    const std::string& unit_id = *rule.device_unit_id;
    const std::string_view tag = quarn_core::text::trim(rule.tag);
    const Screen* only = nullptr;
    const Screen* showing = nullptr;
    std::size_t candidates = 0, showing_count = 0;
    for (const Screen& s : screens) {
      bool has_unit = false, shows = false;
      for (const Unit& u : s.units) {
        // The loop goes on after a match, since a screen may hold the unit id twice. Such a screen
        // still counts as one candidate, and it shows the tag if one of those units does.
        if (u.id != unit_id) continue;
        has_unit = true;
        if (!shows && unit_shows(u, tag)) shows = true;
      }
      if (!has_unit) continue;
      ++candidates;
      // `only` and `showing` hold the last match, so each is meaningful only while its count is 1.
      only = &s;
      if (shows) {
        ++showing_count;
        showing = &s;
      }
    }
    // A single screen with the unit is taken even if it does not show the tag. With the unit on
    // screens A and B, B is taken if it alone shows the tag; if both or neither do, the link stays
    // absent.
    if (candidates == 1) {
      rule.device_screen_id = only->id;
    } else if (candidates > 1 && showing_count == 1) {
      rule.device_screen_id = showing->id;
    }
  }
}

}  // namespace quarn_alarm::engine
