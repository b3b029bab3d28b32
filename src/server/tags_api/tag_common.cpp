/*
 * Gives the tag endpoints their common loading, lookup, checking and error replies. Loading is
 * layered: load_tag_project reads the tag table, then leaves the rest to load_tag_uses, and a
 * failure in a required file ends the chain at once. The replies all fill an ImportResult, so
 * clients meet one error shape whichever helper made it.
 */
#include "server/tags_api/tag_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/text/white_space.hpp"
#include "server/channels/validate.hpp"
#include "server/http/typed_reply.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/tags_api/tag_replies.hpp"
#include "tags/validate/tag_rules.hpp"

namespace halvane::tags_api {

// "  System_x" is reserved, "system_x" and "My_System_x" are not.
bool has_reserved_prefix(std::string_view name) {
  return quarn_core::text::trim_start(name).starts_with(quarn_tags::validate::kSystemPrefix);
}

quarn_core::Result<TagUses> load_tag_uses(const std::filesystem::path& data_dir) {
  TagUses uses;
  auto screens = project::load_all_screens(data_dir);
  if (!screens) return std::unexpected(std::move(screens.error()));
  uses.screens = std::move(*screens);
  auto rules = project::load_alarm_rules(data_dir);
  if (!rules) return std::unexpected(std::move(rules.error()));
  uses.rules = std::move(*rules);
  // On failure the member keeps its default, so an empty list can mean either no groups or a file
  // that did not load.
  if (auto groups = project::load_history_config(data_dir)) uses.groups = std::move(*groups);
  if (auto oee = project::load_oee_config(data_dir)) uses.oee = std::move(*oee);
  return uses;
}

quarn_core::Result<TagProject> load_tag_project(const std::filesystem::path& data_dir) {
  auto tags = project::load_tags(data_dir);
  if (!tags) return std::unexpected(std::move(tags.error()));
  auto uses = load_tag_uses(data_dir);
  if (!uses) return std::unexpected(std::move(uses.error()));
  return TagProject{std::move(*tags), std::move(*uses)};
}

// The pointer goes into the caller's vector and is valid only until that vector grows or loses
// rows. With duplicate names the first row is found.
TagDef* find_tag(std::vector<TagDef>& tags, std::string_view name) {
  const auto it = std::ranges::find(tags, name, &TagDef::name);
  return it == tags.end() ? nullptr : &*it;
}

std::vector<std::string> check_tag_def(const TagDef& tag, const runtime::CollectConfig& settings,
                                       const quarn_plugins::host::PluginHost& plugins) {
  std::vector<std::string> messages = quarn_tags::validate::validate_tag_def(tag);
  // Runs even when the tag rules already found something, so the user sees every problem in one
  // go.
  for (std::string& m : channels::validate_tag_channel(tag, settings, plugins))
    messages.push_back(std::move(m));
  return messages;
}

http::Response tag_error(unsigned status, std::string message) {
  return http::typed_reply(status, ImportResult{.error = std::move(message)});
}

http::Response tag_refusal(std::vector<std::string> messages) {
  // Copied, not moved, because the same list goes out whole as the details. An empty list gives an
  // empty error text instead of reading a first element that is not there.
  std::string first = messages.empty() ? std::string() : messages.front();
  return http::typed_reply(400,
                           ImportResult{.error = std::move(first), .details = std::move(messages)});
}

http::Response tag_not_found(std::string_view name) {
  return tag_error(404, fmt::format("找不到变量：{}", name));
}

http::Response store_failure(const quarn_core::Error& failure) {
  return tag_error(500, failure.message());
}

// Unlike store_failure this reports the causes too, so the reader learns which step of a larger
// save went wrong.
http::Response save_chain_failure(const quarn_core::Error& failure) {
  return tag_error(500, failure.joined());
}

}  // namespace halvane::tags_api
