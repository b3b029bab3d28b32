#pragma once
// The project files one collection pass runs on, as decoded values shared
// with the file cache: a pass takes them by pointer, and what stays the same
// from pass to pass is neither read nor copied again.

#include <memory>
#include <string>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/oee/config.hpp"
#include "core/tag_table/tag_def.hpp"

namespace quarn_core::screen {
struct Screen;
}

namespace halvane::runtime {

// What one listing of the project's screens gave: the documents it loaded,
// and the id of every screen it listed, by id (as the summary list gives
// them).
struct ScreenListing {
  std::vector<std::shared_ptr<const quarn_core::screen::Screen>> screens;
  std::vector<std::string> ids;
};

using AlarmRules = std::vector<quarn_core::alarm::AlarmRule>;
using HistoryGroups = std::vector<quarn_core::history::HistoryGroup>;

struct PassFiles {
  // Never null; empty when the table does not read.
  std::shared_ptr<const std::vector<quarn_core::tag_table::TagDef>> tags =
      std::make_shared<const std::vector<quarn_core::tag_table::TagDef>>();
  // Each null when its file never read since start-up.
  std::shared_ptr<const AlarmRules> rules;
  std::shared_ptr<const HistoryGroups> history_groups;
  std::shared_ptr<const quarn_core::oee::OeeProjectConfig> oee_config;
  // The listing that began the pass, when the pass collects the runtime's
  // screen set; null otherwise, and the screens are listed where needed.
  std::shared_ptr<const ScreenListing> listing;
};

}  // namespace halvane::runtime
