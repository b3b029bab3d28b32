#pragma once
// The collection-mode plan of one version of the project with each channel's
// counts, built once per version and shared: the pass plans from it, the
// channel list counts from it. A version is the screen list in force (the
// runtime's screen set), the tag table, rules, history groups and equipment
// configuration (as shared by the file cache) and the collection settings.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/screen/screen.hpp"
#include "server/runtime/collect_config.hpp"
#include "server/runtime/collect_mode_plan.hpp"
#include "server/runtime/guarded.hpp"
#include "server/runtime/pass_files.hpp"

namespace halvane::runtime {

struct CollectRuntime;

struct ModeCounts {
  std::uint64_t tags = 0;
  std::uint64_t proactive = 0;
  std::uint64_t reactive = 0;
  std::uint64_t on_demand = 0;
  std::uint64_t idle = 0;
};

struct PlannedModes {
  CollectModePlan plan;
  // Channel id -> its planned tags by effective mode; a tag without decision
  // counts only in the total, any word but the three collected ones as idle.
  std::map<std::string, ModeCounts, std::less<>> counts;
};

// The screens the collection loop collects, as one shared list: rebuilt only
// when the screen cache gave another document for one of them.
struct ScreenSet {
  std::shared_ptr<const ScreenListing> listing;  // the cache's documents among it
  std::shared_ptr<const std::vector<quarn_core::screen::Screen>> screens;

  // The listing behind `pass` when a pass collects this very set; else null.
  [[nodiscard]] std::shared_ptr<const ScreenListing> listing_of(
      std::span<const quarn_core::screen::Screen> pass) const {
    if (screens && pass.data() == screens->data() && pass.size() == screens->size()) return listing;
    return nullptr;
  }
};

// The runtime's one kept plan.
class PlannedModesCache {
 public:
  struct Entry;
  PlannedModesCache();
  ~PlannedModesCache();
  PlannedModesCache(const PlannedModesCache&) = delete;
  PlannedModesCache& operator=(const PlannedModesCache&) = delete;

  Guarded<std::shared_ptr<const Entry>> entry;
};

// The plan of `screens` and `files` under `config`. Kept for the next call
// only when `screens` is the runtime's screen set itself; any other list (one
// screen's snapshot, a test's) is planned afresh every time.
[[nodiscard]] std::shared_ptr<const PlannedModes> planned_modes(
    CollectRuntime& runtime, std::span<const quarn_core::screen::Screen> screens,
    const PassFiles& files, const CollectConfig& config);

// Channel id -> the plan's tags on it by effective mode.
[[nodiscard]] std::map<std::string, ModeCounts, std::less<>> mode_counts(
    const CollectModePlan& plan);

// The plan built without a cache, with its counts.
[[nodiscard]] PlannedModes plan_modes(std::span<const quarn_core::screen::Screen> screens,
                                      const PassFiles& files, const CollectConfig& config);

}  // namespace halvane::runtime
