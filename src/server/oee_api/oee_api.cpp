/*
 * Answers the equipment-statistics requests by joining what the collecting runtime holds with what
 * the project files say. The reads do their file and store work through run_blocking and build
 * plain reply values there; the edits hand over to the change operations and only shape the
 * result. Both replies that carry the configuration go through write_config, so they show it in
 * the same form. A handler turns a failed step into an error reply at once, and the dashboard
 * alone waits for a collect request before it reads.
 */
#include "server/oee_api/oee_api.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/json/value.hpp"
#include "core/record/member.hpp"
#include "core/record/write.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/extract/query.hpp"
#include "server/app_state.hpp"
#include "server/changes/oee_changes.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/config_reloads.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::oee_api {
namespace {

namespace json = quarn_core::json;
using quarn_core::Result;
using quarn_core::oee::EquipmentOeeConfig;

// The configuration in the reply form: the file's keys in the file's order,
// an absent tag written as null.
void write_config(json::Emitter& e, const OeeProjectConfig& config) {
  namespace record = quarn_core::record;
  e.begin_object();
  record::member(e, "shifts", config.shifts);
  e.key("equipments");
  e.begin_array();
  for (const EquipmentOeeConfig& q : config.equipments) {
    e.begin_object();
    record::member(e, "id", q.id);
    record::member(e, "screen_id", q.screen_id);
    record::member(e, "unit_id", q.unit_id);
    record::member(e, "device_name", q.device_name);
    record::member(e, "enabled", q.enabled);
    record::member(e, "run_tag", q.run_tag);
    record::member(e, "stop_tag", q.stop_tag);
    record::member(e, "alarm_tag", q.alarm_tag);
    record::member(e, "output_tag", q.output_tag);
    record::member(e, "reject_tag", q.reject_tag);
    record::member(e, "ideal_cycle_sec", q.ideal_cycle_sec);
    record::member(e, "planned_run_min", q.planned_run_min);
    record::member(e, "planned_output", q.planned_output);
    e.end_object();
  }
  e.end_array();
  record::member(e, "retention_days", config.retention_days);
  e.end_object();
}

// Gives the reply to a save its own body writer, so that the saved configuration goes out in the
// same form as get_config shows it.
struct SavedConfig {
  OeeProjectConfig config;
};

quarn_core::Status write_reply_body(json::Emitter& e, const SavedConfig& saved) {
  write_config(e, saved.config);
  return {};
}

struct TagEntry {
  std::string name;
  std::string desc;
  std::string unit;
};

constexpr auto record_table(std::type_identity<TagEntry>) {
  namespace r = quarn_core::record;
  using R = TagEntry;
  return r::table<R>("TagEntry", r::required("name", &R::name), r::required("desc", &R::desc),
                     r::required("unit", &R::unit));
}

struct ConfigReply {
  OeeProjectConfig config;
  std::vector<TagEntry> tags;
  std::optional<std::string> config_error;
};

quarn_core::Status write_reply_body(json::Emitter& e, const ConfigReply& reply) {
  namespace record = quarn_core::record;
  e.begin_object();
  e.key("config");
  write_config(e, reply.config);
  record::member(e, "tags", reply.tags);
  // Left out when the runtime reports no load error, so a client tests for the key and not for
  // null.
  if (reply.config_error) record::member(e, "config_error", *reply.config_error);
  record::member(e, "read_only", true);
  e.end_object();
  return {};
}

struct SeedReply {
  std::uint64_t added = 0;
  std::uint64_t total = 0;
};

constexpr auto record_table(std::type_identity<SeedReply>) {
  namespace r = quarn_core::record;
  using R = SeedReply;
  return r::table<R>("SeedReply", r::required("added", &R::added), r::required("total", &R::total));
}

// Every listed screen with its enabled equipment, then every counted screen
// that is no longer listed.
json::Array screen_entries(const std::filesystem::path& data_dir,
                           const std::shared_ptr<const OeeProjectConfig>& config) {
  // Counts enabled equipment only: a screen whose equipment is all disabled has no entry here and,
  // once unlisted, is not shown at all. With no configuration the map stays empty.
  std::map<std::string, std::uint64_t> counts;
  if (config) {
    for (const EquipmentOeeConfig& q : config->equipments)
      if (q.enabled) ++counts[q.screen_id];
  }
  auto listed = project::list_screen_summaries(data_dir);
  json::Array out;
  std::set<std::string_view> shown;
  const auto entry = [](std::string id, std::string title, std::uint64_t count) {
    return json::Value(json::Object{
        {"equipment_count", count}, {"id", std::move(id)}, {"title", std::move(title)}});
  };
  if (listed) {
    for (const auto& s : *listed) {
      // A listed screen without enabled equipment is still shown, with a count of 0.
      const auto it = counts.find(s.id);
      out.push_back(entry(s.id, s.title, it == counts.end() ? 0 : it->second));
      // The views point into `listed`, which outlives the set.
      shown.insert(s.id);
    }
  }
  // For example, enabled equipment twice on s1 and once on s9, with s1 and s2 listed, gives s1
  // with 2, s2 with 0 and then s9 with 1 under a title saying the screen was deleted. The map's
  // order sorts these leftovers by id.
  for (const auto& [id, count] : counts) {
    if (shown.contains(id)) continue;
    out.push_back(entry(id, fmt::format("{} · 画面已删除", id), count));
  }
  return out;
}

// Blocking: the dashboard as a generic object, with the screens and the
// configuration's load error.
Result<json::Value> summary_value(const AppState& state, const SummaryQuery& q) {
  runtime::CollectRuntime& rt = *state.runtime;
  auto dashboard = runtime::oee_dashboard(rt, q.date, q.shift_id, q.screen_id);
  if (!dashboard) return std::unexpected(std::move(dashboard.error()));
  json::Array screens = screen_entries(state.data_dir, runtime::reload_oee_config(rt));
  json::Value value = quarn_core::record::to_value(*dashboard);
  // A reference into `value`, so the keys set below are part of what is returned.
  json::Object& object = value.as_object();
  object["screens"] = std::move(screens);
  // Asked for only after reload_oee_config has run above; the key is absent when there is no
  // error.
  if (auto error = runtime::oee_config_error(rt)) object["config_error"] = std::move(*error);
  return value;
}

}  // namespace

quarn_core::Async<http::Response> summary(const AppState& state, http::Request& request) {
  auto q = http::extract_query<SummaryQuery>(request);
  // The extractor's error is already a response, so it is returned as it is, without error_reply.
  if (!q) co_return std::move(q.error());
  co_await runtime::request_collect(state.runtime);
  auto value = co_await quarn_core::run_blocking([&] { return summary_value(state, *q); });
  if (!value) co_return http::error_reply(value.error());
  co_return http::typed_reply(*value);
}

quarn_core::Async<http::Response> get_config(const AppState& state, http::Request& /*request*/) {
  auto reply = co_await quarn_core::run_blocking([&]() -> Result<ConfigReply> {
    auto config = project::load_oee_config(state.data_dir);
    if (!config) return std::unexpected(std::move(config.error()));
    ConfigReply out{.config = std::move(*config), .tags = {}, .config_error = {}};
    // A tag table that fails to load leaves the list empty and the reply still succeeds; only a
    // configuration that cannot be loaded is an error.
    if (auto tags = project::load_tags(state.data_dir)) {
      out.tags.reserve(tags->size());
      for (auto& t : *tags)
        out.tags.push_back({std::move(t.name), std::move(t.desc), std::move(t.unit)});
    }
    // This is the runtime's own error, which the successful load above says nothing about.
    out.config_error = runtime::oee_config_error(*state.runtime);
    return out;
  });
  if (!reply) co_return http::error_reply(reply.error());
  co_return http::typed_reply(*reply);
}

quarn_core::Async<http::Response> put_config(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<OeeProjectConfig>(request);
  if (!body) co_return std::move(body.error());
  // The reply is built from what the save returns and not from the body sent, so any change made
  // on saving shows.
  auto saved = co_await changes::save_oee_config(state, std::move(*body));
  if (!saved) co_return http::error_reply(saved.error());
  co_return http::typed_reply(SavedConfig{std::move(*saved)});
}

quarn_core::Async<http::Response> seed(const AppState& state, http::Request& /*request*/) {
  auto seeded = co_await changes::seed_oee_equipment(state);
  if (!seeded) co_return http::error_reply(seeded.error());
  // Seeding again when each unit has its entry is no error: `added` is then 0.
  co_return http::typed_reply(SeedReply{.added = seeded->added, .total = seeded->total});
}

}  // namespace halvane::oee_api
