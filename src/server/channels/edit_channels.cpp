#include "server/channels/edit_channels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/json/emitter.hpp"
#include "core/record/fields.hpp"
#include "core/record/member.hpp"
#include "core/record/value_builder.hpp"
#include "core/text/white_space.hpp"
#include "server/api/extract/json_body.hpp"
#include "server/api/extract/query.hpp"
#include "server/app_state.hpp"
#include "server/channels/channels_member.hpp"
#include "server/channels/validate.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/apply_collect_config.hpp"
#include "server/runtime/async_semaphore.hpp"
#include "server/runtime/channel_status.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::channels {
namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using quarn_core::channel::ChannelConfig;

struct DeleteQuery {
  bool force = false;
};

constexpr auto record_table(std::type_identity<DeleteQuery>) {
  namespace r = quarn_core::record;
  return r::table<DeleteQuery>("DeleteQuery", r::defaulted("force", &DeleteQuery::force));
}

// The channel replies are JSON maps: built as a value, so every object, the
// channels' `params` and the status entries included, has its keys in byte
// order.
template <class Members>
http::Response map_reply(unsigned status, Members members) {
  record::ValueBuilder b;
  b.begin_object();
  members(b);
  b.end_object();
  return http::Response::json(status, json::to_compact(std::move(b).take()));
}

http::Response refused_with(unsigned status, std::string_view list_key,
                            const std::vector<std::string>& list, std::string error) {
  return map_reply(status, [&](record::ValueBuilder& b) {
    record::member(b, list_key, list);
    record::member(b, "error", error);
  });
}

// Channels of `settings` in force after the change, with the live status read
// just before (`healths`), so that it already shows the new list.
template <class Extra>
http::Response saved_reply(const runtime::CollectConfig& settings,
                           const std::vector<runtime::ChannelStatus>& healths, Extra extra) {
  return map_reply(200, [&](record::ValueBuilder& b) {
    extra(b);
    write_channels_member(b, settings.effective_channels());
    runtime::write_healths_member(b, healths);
  });
}

}  // namespace

quarn_core::Async<http::Response> upsert_channel(const AppState& state, ChannelConfig channel) {
  // Held until the reply is built, so that no other project edit reads the
  // settings between this one's read and its apply.
  auto guard = co_await state.project_lock->lock();
  std::vector<std::string> messages = validate_channel_driver(channel, *state.plugins);
  if (!messages.empty()) {
    std::string first = messages.front();
    co_return refused_with(400, "details", messages, std::move(first));
  }
  auto normalized = std::move(channel).normalized();
  if (!normalized) co_return http::error_reply(
        quarn_core::Error(quarn_core::ErrorKind::invalid_input, normalized.error().message()));
  runtime::CollectConfig settings = runtime::collect_config(*state.runtime);
  // The effective list is stored, so an implicit built-in channel becomes the
  // first explicit one.
  std::vector<ChannelConfig> channels = settings.effective_channels();
  auto same = std::ranges::find(channels, normalized->id, &ChannelConfig::id);
  if (same != channels.end())
    *same = *normalized;
  else
    channels.push_back(*normalized);
  settings.channels = std::move(channels);
  auto applied = co_await runtime::apply_collect_config(state, std::move(settings));
  if (!applied) co_return http::error_reply(
        quarn_core::Error(quarn_core::ErrorKind::invalid_input, applied.error().message()));
  // The status list reads the project's files.
  const auto healths =
      co_await quarn_core::run_blocking([&state] { return runtime::channel_list(*state.runtime); });
  co_return saved_reply(*applied, healths, [&](record::ValueBuilder& b) {
    record::member(b, "channel", *normalized);
    record::member(b, "read_only", true);
  });
}

quarn_core::Async<http::Response> create_channel_route(const AppState& state,
                                                       http::Request& request) {
  auto body = co_await api::extract_json<ChannelConfig>(request);
  if (!body) co_return std::move(body.error());
  co_return co_await upsert_channel(state, std::move(*body));
}

quarn_core::Async<http::Response> update_channel(const AppState& state, http::Request& request) {
  std::string id(request.param("id").value_or(""));
  auto body = co_await api::extract_json<ChannelConfig>(request);
  if (!body) co_return std::move(body.error());
  body->id = std::move(id);
  co_return co_await upsert_channel(state, std::move(*body));
}

quarn_core::Async<http::Response> delete_channel(const AppState& state, http::Request& request) {
  auto query = api::extract_query<DeleteQuery>(request);
  if (!query) co_return std::move(query.error());
  // Compared byte for byte: an id that matches only after trimming is unknown.
  const std::string id(request.param("id").value_or(""));
  auto guard = co_await state.project_lock->lock();
  runtime::CollectConfig settings = runtime::collect_config(*state.runtime);
  std::vector<ChannelConfig> channels = settings.effective_channels();
  if (std::ranges::find(channels, id, &ChannelConfig::id) == channels.end())
    co_return http::error_reply(
        quarn_core::Error(quarn_core::ErrorKind::not_found, fmt::format("找不到通道「{}」", id)));
  if (channels.size() == 1)
    co_return http::error_reply(quarn_core::Error(quarn_core::ErrorKind::conflict,
                                          "至少需保留 1 条通信通道，无法删除最后一条通道"));
  // A tag table that cannot be read binds nothing.
  auto tags = co_await quarn_core::run_blocking([&] { return project::load_tags(state.data_dir); });
  std::vector<std::string> bound;
  if (tags) {
    for (const auto& tag : *tags)
      if (quarn_core::text::trim(tag.channel_id) == id) bound.push_back(tag.name);
  }
  if (!bound.empty() && !query->force) {
    std::string error =
        fmt::format("通道「{}」下仍有 {} 个显式绑定变量，请先改绑或传 force=true 退回默认通道", id,
                    bound.size());
    co_return refused_with(409, "bound_tags", bound, std::move(error));
  }
  std::erase_if(channels, [&](const ChannelConfig& c) { return c.id == id; });
  settings.channels = std::move(channels);
  auto applied = co_await runtime::apply_collect_config(state, std::move(settings));
  if (!applied) co_return http::error_reply(quarn_core::Error(applied.error().message()));
  const auto healths =
      co_await quarn_core::run_blocking([&state] { return runtime::channel_list(*state.runtime); });
  co_return saved_reply(*applied, healths,
                        [&](record::ValueBuilder& b) { record::member(b, "deleted", id); });
}

}  // namespace halvane::channels
