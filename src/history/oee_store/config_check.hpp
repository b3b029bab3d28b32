#pragma once
// The check an equipment-statistics configuration passes before it is saved.

#include <set>
#include <string>
#include <vector>

#include "core/oee/config.hpp"

namespace quarn_history::oee_store {

// Every problem of `config` as a message, in the order found: the shifts, the
// retention, then each equipment entry (enabled or not). Empty means valid.
// Tag names are checked against `known_tags` only when it is not empty, so a
// project without a tag table is not refused for its tags.
[[nodiscard]] std::vector<std::string> validate_oee_config(
    const quarn_core::oee::OeeProjectConfig& config, const std::set<std::string>& known_tags);

}  // namespace quarn_history::oee_store
