/*
 * Builds the collection-mode plan with its per-channel counts and keeps the latest one for reuse.
 * planned_modes compares its input with the single kept entry and returns that entry's shared plan
 * on a match; otherwise plan_modes runs the planner and mode_counts tallies the result. The
 * entry's lock is taken once to compare and once to replace, not while planning, so two callers
 * may build the same plan at once and the later store stays.
 */
#include "server/runtime/planned_modes.hpp"

#include <utility>

#include "server/runtime/collect_runtime.hpp"

namespace halvane::runtime {

std::map<std::string, ModeCounts, std::less<>> mode_counts(const CollectModePlan& plan) {
  std::map<std::string, ModeCounts, std::less<>> out;
  for (const auto& [tag, channel] : plan.tag_channels) {
    auto it = out.find(channel);
    if (it == out.end()) it = out.emplace(channel, ModeCounts{}).first;
    ModeCounts& counts = it->second;
    // Counted before the decision is looked up: three tags on a channel, one proactive, one with
    // an unlisted word and one without a decision, give tags 3, proactive 1, idle 1.
    ++counts.tags;
    const auto decision = plan.decisions.find(tag);
    if (decision == plan.decisions.end()) continue;
    const std::string& word = decision->second.effective;
    if (word == "proactive")
      ++counts.proactive;
    else if (word == "reactive")
      ++counts.reactive;
    else if (word == "on_demand")
      ++counts.on_demand;
    else
      ++counts.idle;
  }
  return out;
}

// What a kept plan was built from; it holds the screen set and the files
// alive, so no other list can take their addresses meanwhile.
struct PlannedModesCache::Entry {
  std::shared_ptr<const std::vector<quarn_core::screen::Screen>> screens;
  PassFiles files;
  CollectConfig config;
  std::shared_ptr<const PlannedModes> planned;
};

PlannedModesCache::PlannedModesCache() = default;
PlannedModesCache::~PlannedModesCache() = default;

PlannedModes plan_modes(std::span<const quarn_core::screen::Screen> screens,
                        const PassFiles& files, const CollectConfig& config) {
  PlannedModes out;
  // Missing rules or groups become empty spans and a missing equipment configuration a null
  // pointer; the tag table is dereferenced unchecked, relying on PassFiles never holding a null
  // one.
  out.plan = plan_collect_modes(
      *files.tags, screens,
      files.rules ? std::span<const quarn_core::alarm::AlarmRule>(*files.rules)
                  : std::span<const quarn_core::alarm::AlarmRule>(),
      files.history_groups
          ? std::span<const quarn_core::history::HistoryGroup>(*files.history_groups)
          : std::span<const quarn_core::history::HistoryGroup>(),
      files.oee_config.get(), config);
  out.counts = mode_counts(out.plan);
  return out;
}

std::shared_ptr<const PlannedModes> planned_modes(
    CollectRuntime& runtime, std::span<const quarn_core::screen::Screen> screens,
    const PassFiles& files, const CollectConfig& config) {
  // The copied pointer keeps this set alive after the lock is released, so the comparison below
  // and the stored entry use the same list even if the runtime swaps its set meanwhile.
  const auto set = runtime.screen_set.lock()->screens;
  // Identity is address and size, not content: an equal copy of the screens is not cacheable.
  const bool cacheable = set && screens.data() == set->data() && screens.size() == set->size();
  if (!cacheable) return std::make_shared<const PlannedModes>(plan_modes(screens, files, config));

  const auto same = [&](const PlannedModesCache::Entry& e) {
    // Files are compared by pointer, so a table loaded again with equal content still misses; only
    // the configuration is compared by value.
    return e.screens == set && e.files.tags == files.tags && e.files.rules == files.rules &&
           e.files.history_groups == files.history_groups &&
           e.files.oee_config == files.oee_config && e.config == config;
  };
  {
    const auto kept = runtime.planned.entry.lock();
    if (*kept && same(**kept)) return (*kept)->planned;
  }
  auto planned = std::make_shared<const PlannedModes>(plan_modes(screens, files, config));
  auto entry = std::make_shared<PlannedModesCache::Entry>(
      PlannedModesCache::Entry{set, files, config, planned});
  *runtime.planned.entry.lock() = std::move(entry);
  return planned;
}

}  // namespace halvane::runtime
