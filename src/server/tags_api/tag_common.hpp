#pragma once
// What the tag endpoints share: the reserved-name test, the project files a
// tag's uses live in (loaded with their fallbacks), the checks of one tag
// definition and the error replies, all with the error body of the tag
// endpoints.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/oee/config.hpp"
#include "server/http/response.hpp"
#include "server/project/records.hpp"
#include "server/runtime/collect_config.hpp"

namespace quarn_plugins::host {
class PluginHost;
}

namespace halvane::tags_api {

using project::AlarmRule;
using project::HistoryGroup;
using project::Screen;
using project::TagDef;
using quarn_core::oee::OeeProjectConfig;

// Whether `name`, after its leading white space, begins with "System_"
// (case-sensitive): the names the engine keeps for its own tags.
[[nodiscard]] bool has_reserved_prefix(std::string_view name);

// The places beside the tag table that use tags.
struct TagUses {
  std::vector<Screen> screens;
  std::vector<AlarmRule> rules;
  std::vector<HistoryGroup> groups;  // empty when history.json does not load
  OeeProjectConfig oee;              // the default when oee.json does not load
};

// Blocking: screens, then alarm rules (either failure ends the call), then
// the history groups and the OEE configuration, whose failures fall back
// without a word.
[[nodiscard]] quarn_core::Result<TagUses> load_tag_uses(const std::filesystem::path& data_dir);

// The tag table with its uses, loaded in that order.
struct TagProject {
  std::vector<TagDef> tags;
  TagUses uses;
};

// Blocking: load_tags, then load_tag_uses.
[[nodiscard]] quarn_core::Result<TagProject> load_tag_project(
    const std::filesystem::path& data_dir);

// The row carrying exactly `name` (no trimming, no case folding), or null.
[[nodiscard]] TagDef* find_tag(std::vector<TagDef>& tags, std::string_view name);

// The tag rules, then whether its channel and address fit the settings: one
// list, in that order; empty when the tag may be stored.
[[nodiscard]] std::vector<std::string> check_tag_def(
    const TagDef& tag, const runtime::CollectConfig& settings,
    const quarn_plugins::host::PluginHost& plugins);

// `status` with {"error": message}.
[[nodiscard]] http::Response tag_error(unsigned status, std::string message);
// 400 with the first message as `error` and all of them as `details`;
// `messages` is not empty.
[[nodiscard]] http::Response tag_refusal(std::vector<std::string> messages);
// 404 "找不到变量：{name}".
[[nodiscard]] http::Response tag_not_found(std::string_view name);
// 500 with the failure's outermost message.
[[nodiscard]] http::Response store_failure(const quarn_core::Error& failure);
// 500 with the whole chain joined by ": ", for saves of several files that
// were undone.
[[nodiscard]] http::Response save_chain_failure(const quarn_core::Error& failure);

}  // namespace halvane::tags_api
