#pragma once
// A pass's project files made from plain values, for tests that call the
// recording step directly: an absent optional stands for a file that never
// read.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "server/runtime/pass_files.hpp"

namespace halvane_test {

template <class T>
std::shared_ptr<const T> shared_or_null(const std::optional<T>& v) {
  return v ? std::make_shared<const T>(*v) : nullptr;
}

inline halvane::runtime::PassFiles pass_files(
    std::span<const quarn_core::tag_table::TagDef> tags,
    const std::optional<halvane::runtime::AlarmRules>& rules = std::nullopt,
    const std::optional<halvane::runtime::HistoryGroups>& groups = std::nullopt,
    const std::optional<quarn_core::oee::OeeProjectConfig>& oee = std::nullopt) {
  halvane::runtime::PassFiles files;
  files.tags =
      std::make_shared<const std::vector<quarn_core::tag_table::TagDef>>(tags.begin(), tags.end());
  files.rules = shared_or_null(rules);
  files.history_groups = shared_or_null(groups);
  files.oee_config = shared_or_null(oee);
  return files;
}

}  // namespace halvane_test
