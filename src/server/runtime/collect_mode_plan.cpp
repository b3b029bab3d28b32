/*
 * Decides how tags are collected and on which channel, by following what refers to them. Names
 * used by alarm rules, history groups, equipment and screens go through a walker that replaces
 * calculated tags by the tags their formulas read. The resulting sorted sets, merged with the
 * table's io tags, form one ascending list. A single pass over it steps a cursor through each set,
 * picks the channel, applies the decision table and fills the plan.
 */
#include "server/runtime/collect_mode_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <unordered_set>
#include <utility>

#include "core/text/white_space.hpp"
#include "tags/expr/idents.hpp"
#include "tags/expr/parser.hpp"

namespace halvane::runtime {

using quarn_core::tag_table::TagKind;

namespace {

// Names the table lacks with this prefix are system tags the runtime makes.
constexpr std::string_view kSystemPrefix = "System_";

using Names = std::vector<std::string_view>;  // sorted, no repeats

// The tag names a formula reads, in byte order; none when it does not parse
// (the tag table's own check reports that).
std::vector<std::string> formula_idents(std::string_view expression) {
  const auto tree = quarn_tags::expr::parse_expr(expression);
  if (!tree) return {};
  quarn_tags::expr::IdentSet idents;
  quarn_tags::expr::collect_idents(*tree, idents);
  return {idents.begin(), idents.end()};
}

// The breadth-first walk of calc_dependencies. Keeps each calc tag's
// identifiers for the rest of one planning call, so a formula reached by many
// groups is parsed once. Every view it hands out points into the names it was
// given, the tag table or that cache.
class DependencyWalker {
 public:
  explicit DependencyWalker(const TagIndex& index) : index_(index) {}

  // Gives the io tags and undefined non-system names that the input comes down to, sorted and
  // without repeats. If C is A + D and D is A * 2, with A an io tag, walking C queues A and D,
  // takes A, meets A again in D and drops it, leaving just A. The working sets restart with each
  // call; the parsed formulas stay.
  template <class Range>
  Names walk(const Range& names) {
    seen_.clear();
    queue_.clear();
    for (const auto& raw : names) {
      const std::string_view name = quarn_core::text::trim(raw);
      // Marking a name when it is queued, not when it is read, keeps repeats out and also ends the
      // walk when formulas refer to each other in a circle.
      if (!name.empty() && seen_.insert(name).second) queue_.push_back(name);
    }
    Names out;
    // The queue grows while it is read, so it is walked by index.
    for (std::size_t head = 0; head < queue_.size(); ++head) {
      const std::string_view name = queue_[head];
      const auto it = index_.find(name);
      if (it == index_.end()) {
        // An undefined name is kept as if it were an io tag, so the planner still gives it a
        // channel and a decision.
        if (!name.starts_with(kSystemPrefix)) out.push_back(name);
        continue;
      }
      switch (it->second->kind) {
        case TagKind::io:
          out.push_back(name);
          break;
        case TagKind::calc:
          for (const std::string& ident : idents_of(*it->second)) {
            // The view points into the cached list. It stays valid as more formulas are added,
            // since an unordered_map does not move its elements on rehash and a filled list is not
            // changed.
            if (seen_.insert(ident).second) queue_.push_back(ident);
          }
          break;
        case TagKind::internal:
        case TagKind::system:
          break;
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  const std::vector<std::string>& idents_of(const TagDef& calc) {
    // A formula that does not parse leaves an empty list, which also counts as cached, so it is
    // not tried again.
    auto [it, added] = idents_.try_emplace(&calc);
    if (added) it->second = formula_idents(calc.expression);
    return it->second;
  }

  const TagIndex& index_;
  std::unordered_map<const TagDef*, std::vector<std::string>> idents_;
  std::unordered_set<std::string_view> seen_;
  std::vector<std::string_view> queue_;
};

// Membership for names asked in ascending order: one pass over the set.
class Cursor {
 public:
  // Needs sorted names, held by reference. The position only moves forward: over A, C, F, asking B
  // stops at C, asking C then hits, and asking A after that misses.
  explicit Cursor(const Names& names) : names_(names) {}
  bool holds(std::string_view name) {
    while (i_ < names_.size() && names_[i_] < name) ++i_;
    return i_ < names_.size() && names_[i_] == name;
  }

 private:
  const Names& names_;
  std::size_t i_ = 0;
};

void sort_unique(Names& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// Copies the text, so the result outlives the walker. The end hint is right because the names
// arrive in ascending order.
std::set<std::string> owned(const Names& names) {
  std::set<std::string> out;
  for (const std::string_view n : names) out.emplace_hint(out.end(), n);
  return out;
}

TagCollectDecision decision(std::string_view effective, std::string reason, CollectPolicy mode) {
  return {std::string(effective), std::move(reason), mode};
}

// The decisions of tags that are never polled, whatever references them.
std::optional<TagCollectDecision> unpolled_decision(const TagDef& tag) {
  switch (tag.kind) {
    case TagKind::internal:
      return decision("internal", "内部变量（不轮询外部设备）", tag.collect_mode);
    case TagKind::calc:
      return decision("calc", "计算点（随源点实时求值）", tag.collect_mode);
    case TagKind::system:
      return decision("system", "系统内置运行变量", CollectPolicy::auto_);
    case TagKind::io:
      break;
  }
  return std::nullopt;
}

// The decision table below the kind rows, first match. `words` are the
// joined references, empty when there are none.
TagCollectDecision polled_decision(CollectPolicy own, std::string_view words, bool overridden,
                                   bool on_screen) {
  // References outrank the tag's own policy: even an on-demand tag becomes proactive if an alarm
  // uses it. The policy then only changes the wording of the reason.
  if (!words.empty()) {
    switch (own) {
      case CollectPolicy::auto_:
        return decision("proactive", fmt::format("自动·常采（{}引用）", words), own);
      case CollectPolicy::proactive:
        return decision("proactive", fmt::format("强制常采（{}引用）", words), own);
      case CollectPolicy::reactive:
      case CollectPolicy::on_demand:
        return decision("proactive", fmt::format("被{}引用，自动升为常采", words), own);
    }
  }
  // An override never makes an on-demand tag polled.
  if (overridden) {
    if (own == CollectPolicy::on_demand)
      return decision("on_demand", "按需直读（不周期轮询）", own);
    return decision("proactive", "通道强制常采", own);
  }
  switch (own) {
    case CollectPolicy::proactive:
      return decision("proactive", "强制常采", own);
    case CollectPolicy::reactive:
      return decision("reactive", "仅页面可见时采", own);
    case CollectPolicy::on_demand:
      return decision("on_demand", "按需直读（不周期轮询）", own);
    case CollectPolicy::auto_:
      break;
  }
  if (on_screen) return decision("reactive", "自动·按页采（仅画面引用）", own);
  return decision("idle", "未引用（暂不轮询）", own);
}

void add_word(std::string& words, std::string_view word) {
  if (!words.empty()) words += '/';
  words += word;
}

}  // namespace

TagIndex index_tags(std::span<const TagDef> tags) {
  TagIndex index;
  index.reserve(tags.size());
  // The index points into `tags`, so that storage must stay put while the index is used. On a
  // repeated name the last definition wins.
  for (const TagDef& t : tags) index.insert_or_assign(t.name, &t);
  return index;
}

std::set<std::string> calc_dependencies(std::span<const std::string> names,
                                        const TagIndex& tag_index) {
  DependencyWalker walker(tag_index);
  return owned(walker.walk(names));
}

std::set<std::string> calc_dependencies(std::span<const std::string_view> names,
                                        const TagIndex& tag_index) {
  DependencyWalker walker(tag_index);
  return owned(walker.walk(names));
}

CollectModePlan plan_collect_modes(
    std::span<const TagDef> tags, std::span<const quarn_core::screen::Screen> screens,
    std::span<const quarn_core::alarm::AlarmRule> rules,
    std::span<const quarn_core::history::HistoryGroup> history_groups,
    const quarn_core::oee::OeeProjectConfig* oee_config,
    const quarn_collect::realtime::CollectConfig& collect_config) {
  CollectModePlan plan;
  const TagIndex index = index_tags(tags);
  // Must live to the end of the function: the channel index below holds pointers and id views into
  // this vector.
  const std::vector<quarn_core::channel::ChannelConfig> channels =
      collect_config.effective_channels();
  std::unordered_map<std::string_view, const quarn_core::channel::ChannelConfig*> channel_index;
  for (const auto& c : channels) channel_index.insert_or_assign(c.id, &c);
  const std::string default_channel = collect_config.default_channel_id();
  // One walker serves all the groups. The sets it returns may point into its cache, so it must
  // live as long as they do.
  DependencyWalker walker(index);

  std::vector<std::string_view> refs;
  bool any_rule = false;
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    any_rule = true;
    refs.push_back(rule.tag);
    refs.insert(refs.end(), rule.snapshot_tags.begin(), rule.snapshot_tags.end());
  }
  const Names alarm = walker.walk(refs);

  refs.clear();
  for (const auto& group : history_groups) {
    if (group.enabled) refs.insert(refs.end(), group.tags.begin(), group.tags.end());
  }
  const Names history = walker.walk(refs);

  refs.clear();
  bool any_equipment = false;
  if (oee_config != nullptr) {
    for (const auto& e : oee_config->equipments) {
      if (!e.enabled) continue;
      any_equipment = true;
      for (const auto* signal :
           {&e.run_tag, &e.stop_tag, &e.alarm_tag, &e.output_tag, &e.reject_tag}) {
        // Unset signals are skipped; an enabled equipment without any still counts for the device
        // status check below.
        if (*signal) refs.push_back(**signal);
      }
    }
  }
  const Names oee = walker.walk(refs);

  Names on_screens;
  std::vector<std::string_view> status_tags;
  for (const auto& screen : screens) {
    refs.clear();
    screen.visit_points([&](const quarn_core::screen::PointWithOwnerRef& p) {
      if (p.point.tag) refs.push_back(*p.point.tag);
    });
    for (const auto& unit : screen.units) {
      if (unit.status_tag) {
        refs.push_back(*unit.status_tag);
        // Collected a second time on their own, because a status reference can make an automatic
        // tag proactive, while a plain screen reference makes it only reactive.
        status_tags.push_back(*unit.status_tag);
      }
    }
    const Names needed = walker.walk(refs);
    on_screens.insert(on_screens.end(), needed.begin(), needed.end());
    plan.screen_tags.insert_or_assign(screen.id, owned(needed));
  }
  sort_unique(on_screens);
  // Without an enabled rule or equipment a status tag is only a screen tag.
  const Names device_status = any_rule || any_equipment ? walker.walk(status_tags) : Names{};

  for (const TagDef& t : tags) {
    if (auto d = unpolled_decision(t)) plan.decisions.insert_or_assign(t.name, std::move(*d));
  }

  // Status tags need no adding of their own: each was also walked with its screen, so what it
  // leads to is already in on_screens.
  Names planned(on_screens.begin(), on_screens.end());
  for (const TagDef& t : tags) {
    if (t.kind == TagKind::io) planned.push_back(t.name);
  }
  for (const Names* set : {&alarm, &history, &oee})
    planned.insert(planned.end(), set->begin(), set->end());
  // The cursors, the end hints and the merge in the pass below all need ascending names without
  // repeats.
  sort_unique(planned);

  plan.tag_channels.reserve(planned.size());
  Cursor in_alarm(alarm), in_history(history), in_oee(oee), in_status(device_status),
      in_screens(on_screens);
  // The names come in ascending order, so the decisions of unpolled tags
  // already in the map are met by walking it alongside.
  auto at = plan.decisions.begin();
  std::string words;
  for (const std::string_view name : planned) {
    const auto found = index.find(name);
    const TagDef* tag = found == index.end() ? nullptr : found->second;
    const CollectPolicy own = tag != nullptr ? tag->collect_mode : CollectPolicy::auto_;

    // Matched exactly: a channel id differing only in case is another channel.
    std::string_view channel = default_channel;
    if (tag != nullptr) {
      // Trimmed before the lookup; an empty or unknown id leaves the default channel in place.
      const std::string_view named = quarn_core::text::trim(tag->channel_id);
      if (!named.empty() && channel_index.contains(named)) channel = named;
    }
    const auto ch = channel_index.find(channel);
    const bool overridden =
        ch != channel_index.end() && ch->second->collect_mode_override == CollectPolicy::proactive;
    plan.tag_channels.emplace(name, channel);

    words.clear();
    // A tag used by both an enabled alarm rule and an enabled history group gets the words 报警/历史.
    if (in_alarm.holds(name)) add_word(words, "报警");
    if (in_history.holds(name)) add_word(words, "历史");
    if (in_oee.holds(name)) add_word(words, "统计");
    // Named only when no other reason exists. Skipping a lookup does not upset the cursor, as the
    // next one catches up.
    if (words.empty() && in_status.holds(name)) words = "设备状态";
    const bool on_screen = in_screens.holds(name);

    // The walker yields no unpolled tags, so this matters only for a name defined more than once:
    // an io definition puts it in the list, but the index holds the last one.
    std::optional<TagCollectDecision> d = tag != nullptr ? unpolled_decision(*tag) : std::nullopt;
    if (!d) d = polled_decision(own, words, overridden, on_screen);
    std::set<std::string>* into = d->effective == "proactive"   ? &plan.proactive_tags
                                  : d->effective == "reactive"  ? &plan.reactive_tags
                                  : d->effective == "on_demand" ? &plan.on_demand_tags
                                                                : nullptr;
    if (into != nullptr) into->emplace_hint(into->end(), name);
    while (at != plan.decisions.end() && at->first < name) ++at;
    if (at != plan.decisions.end() && at->first == name) {
      // Met when the name also has an unpolled definition; the decision of this pass replaces the
      // earlier one.
      at->second = std::move(*d);
    } else {
      // `at` is the first key after the name, hence the exact hint. It then points to the new
      // entry, which the step below passes because the next name is greater.
      at = plan.decisions.emplace_hint(at, name, std::move(*d));
    }
    ++at;
  }
  return plan;
}

}  // namespace halvane::runtime
