// quarn_tags_list: the table's rows (and the system tags when asked) with
// their latest values, collection entries and references, filtered and cut.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/async/run_blocking.hpp"
#include "core/record/words.hpp"
#include "core/record/write.hpp"
#include "core/text/unicode_case.hpp"
#include "server/app_state.hpp"
#include "server/mcp_api/tag_tools.hpp"
#include "server/mcp_api/tool_args.hpp"
#include "server/mcp_api/tool_error.hpp"
#include "server/mcp_api/tool_limits.hpp"
#include "server/plugins_api/tool_result.hpp"
#include "server/project/project_view.hpp"
#include "server/runtime/calc_tags.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/latest_values.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "tags/refs/references.hpp"

namespace halvane::mcp_api {

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using halvane::project::ProjectView;
using quarn_core::Async;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using quarn_tags::refs::ReferenceIndex;
using quarn_tags::refs::TagReference;

// Used both as the initial limit of a ListFilter and as the default handed to clamped_limit; one
// constant keeps the two equal.
constexpr std::uint64_t kTagsDefaultLimit = 120;

// The criteria are joined by "and": a tag must pass each one that is set. An unset optional lets
// every tag through.
struct ListFilter {
  std::string keyword;              // lower-cased; empty: no filter
  std::optional<std::string> kind;  // the exact kind word
  // Three states: true keeps referenced tags, false keeps unreferenced ones, and absent keeps
  // both.
  std::optional<bool> used;
  bool include_system = false;
  std::size_t limit = kTagsDefaultLimit;
};

ListFilter read_filter(const json::Value& args) {
  ListFilter f;
  f.keyword = quarn_core::text::unicode_lower(arg_trimmed(args, "keyword").value_or(""));
  f.kind = arg_trimmed(args, "kind");
  f.used = arg_bool(args, "used");
  // Asking for the kind "system" brings the system tags in by itself, even when include_system is
  // false. Without this the kind filter would run over the project's tags alone.
  f.include_system = f.kind == "system" || arg_bool(args, "include_system").value_or(false);
  f.limit = clamped_limit(arg_count(args, "limit"), kTagsDefaultLimit);
  return f;
}

// What the list reads besides the live values; the project view's rule
// decides what fails it.
struct ListSources {
  // The rows are built from the tags inside this view, so it has to live until the last row is
  // made.
  std::shared_ptr<const ProjectView> view;
  ReferenceIndex references;
  runtime::CollectModePlan plan;
};

// Runs inside run_blocking, off the coroutine's own path, because it loads the project from its
// directory. Only a failed view load is returned as an error; the references and the plan have no
// error branch here.
quarn_core::Result<ListSources> load_sources(runtime::CollectRuntime& rt,
                                             const std::filesystem::path& dir) {
  auto view = project::load_project_view(dir);
  if (!view) return std::unexpected(std::move(view.error()));
  ListSources out;
  // Must come before the view is moved into the result below: the moved-from pointer can no longer
  // be followed.
  out.references = quarn_tags::refs::collect_all_references(**view);
  out.plan = runtime::collect_mode_plan(rt);
  out.view = std::move(*view);
  return out;
}

// Looks in name, description and group, not in the address. The keyword must come lower-cased,
// which read_filter sees to.
bool contains_keyword(const TagDef& tag, std::string_view keyword) {
  for (const std::string* field : {&tag.name, &tag.desc, &tag.group}) {
    if (quarn_core::text::unicode_lower(*field).find(keyword) != std::string::npos) return true;
  }
  return false;
}

json::Value limit_value(const std::optional<double>& limit) {
  return limit ? json::Value(*limit) : json::Value();  // not finite: null
}

}  // namespace

// Builds a row from copies, so nothing in it points back to the arguments. Absent data keeps its
// key: no decision gives a null collect_policy, no references an empty array with a count of 0,
// and no live entry the quality "not_inited" with an empty updated_at.
json::Value tag_list_row(const TagDef& tag, const std::vector<TagReference>* refs,
                         const LiveValue* live, const runtime::TagCollectDecision* decision) {
  const std::size_t ref_count = refs ? refs->size() : 0;
  // Stays null both without a live entry and with an entry that holds no value; in the second case
  // the entry's quality and time are still shown.
  json::Value live_value;
  if (live && live->value) live_value = record::to_value(*live->value);
  // Keys in byte order, so the object takes them as they are.
  std::vector<json::Object::Member> m;
  m.reserve(20);
  m.emplace_back("access", std::string(record::word_of(tag.access)));
  m.emplace_back("address", tag.address);
  m.emplace_back("channel_id", tag.channel_id);
  m.emplace_back("collect_mode", std::string(record::word_of(tag.collect_mode)));
  m.emplace_back("collect_policy", decision ? record::to_value(*decision) : json::Value());
  m.emplace_back("data_type", std::string(record::word_of(tag.data_type)));
  m.emplace_back("desc", tag.desc);
  m.emplace_back("expression", tag.expression);
  m.emplace_back("group", tag.group);
  m.emplace_back("hi", limit_value(tag.hi));
  m.emplace_back("kind", std::string(record::word_of(tag.kind)));
  m.emplace_back("live_value", std::move(live_value));
  m.emplace_back("lo", limit_value(tag.lo));
  m.emplace_back("name", tag.name);
  m.emplace_back("poll_interval_ms", tag.poll_interval_ms);
  m.emplace_back("quality", live ? std::string(record::word_of(live->quality)) : "not_inited");
  // Underscore sorts before the lower-case letters, so reference_count precedes references. A new
  // key must go to its sorted place too: "limit" would belong between "kind" and "live_value".
  m.emplace_back("reference_count", static_cast<std::uint64_t>(ref_count));
  m.emplace_back("references", refs ? record::to_value(*refs) : json::Value(json::Array{}));
  m.emplace_back("unit", tag.unit);
  m.emplace_back("updated_at", live ? live->updated_at : std::string());
  m.emplace_back("used", ref_count > 0);
  // Relies on the order above and on no key occurring twice.
  return json::Object::from_sorted_unique(std::move(m));
}

// Loads the sources, then the latest values, then passes project tags and system tags through the
// same filter. The first two steps suspend; the filtering runs straight through.
Async<json::Value> tags_list_tool(const AppState& state, json::Value arguments, bool /*local*/) {
  const ListFilter filter = read_filter(arguments);
  runtime::CollectRuntime& rt = *state.runtime;

  auto loaded = co_await quarn_core::run_blocking(
      [&rt, &dir = state.data_dir] { return load_sources(rt, dir); });
  if (!loaded) co_return tool_error(fmt::format("读取点表失败：{}", long_error(loaded.error())));
  const ListSources& src = *loaded;
  const LiveValues latest = co_await runtime::latest_values(rt, src.view->tags);

  // Left empty unless asked for, so the second loop below then has nothing to visit.
  runtime::SystemTags system;
  if (filter.include_system) system = runtime::system_tags(rt);

  std::uint64_t matched = 0;
  json::Array rows;
  // Applies the filters, counts the match and adds a row while there is room. The fallback
  // supplies live values for tags the latest values lack; it is null for project tags.
  const auto consider = [&](const TagDef& tag, const LiveValues* fallback) {
    if (filter.kind && *filter.kind != record::word_of(tag.kind)) return;
    if (!filter.keyword.empty() && !contains_keyword(tag, filter.keyword)) return;
    const auto refs = src.references.find(tag.name);
    // An index entry with an empty list counts as unused, the same answer the row gives through
    // its count of 0.
    const bool used = refs != src.references.end() && !refs->second.empty();
    if (filter.used && *filter.used != used) return;
    ++matched;
    // Comes after the count on purpose: with a limit of 2 and five matches, matched_count is 5 and
    // tags holds 2.
    if (rows.size() >= filter.limit) return;
    const LiveValue* live = nullptr;
    // The runtime's latest entry wins; the fallback is asked only when the name is not there at
    // all, not when its entry merely lacks a value.
    if (const auto it = latest.find(tag.name); it != latest.end()) {
      live = &it->second;
    } else if (fallback) {
      if (const auto f = fallback->find(tag.name); f != fallback->end()) live = &f->second;
    }
    const auto decision = src.plan.decisions.find(tag.name);
    rows.push_back(
        tag_list_row(tag, refs == src.references.end() ? nullptr : &refs->second, live,
                     decision == src.plan.decisions.end() ? nullptr : &decision->second));
  };
  // Project tags go first, so when the limit is reached it is the system tags that lose their
  // rows, though they still count as matched.
  for (const TagDef& tag : src.view->tags) consider(tag, nullptr);
  for (const TagDef& tag : system.tags) consider(tag, &system.values);

  // The total covers project tags alone, so matched_count can exceed it: 3 project tags and 5
  // system tags without filters give 8 matched and a total of 3.
  co_return plugins_api::tool_result(
      json::Object{
          {"matched_count", matched},
          {"read_only_device", true},
          {"tags", std::move(rows)},
          {"total_in_project", static_cast<std::uint64_t>(src.view->tags.size())},
      },
      false);
}

}  // namespace halvane::mcp_api
