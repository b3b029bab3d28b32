#include "server/channels/edit_channels.hpp"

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
#include "server/http/extract/json_body.hpp"
#include "server/http/extract/query.hpp"
#include "server/app_state.hpp"
#include "server/changes/channel_changes.hpp"
#include "server/channels/channels_member.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/status_of.hpp"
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

// A failure with its list under `list_key` before the message, in byte order
// as every channel reply; one without a list is the plain error reply.
http::Response failure_reply(unsigned status, const quarn_core::Error& error,
                             std::string_view list_key) {
  if (!error.details()) return http::error_reply(status, error.message());
  return map_reply(status, [&](record::ValueBuilder& b) {
    record::member(b, list_key, *error.details());
    record::member(b, "error", error.message());
  });
}

// Channels of `settings` in force after the change, with the live status read
// now, so that `healths` already shows the new list.
template <class Extra>
quarn_core::Async<http::Response> saved_reply(const AppState& state,
                                              const runtime::CollectConfig& settings, Extra extra) {
  // The status list reads the project's files.
  const std::vector<runtime::ChannelStatus> healths =
      co_await quarn_core::run_blocking([&state] { return runtime::channel_list(*state.runtime); });
  co_return map_reply(200, [&](record::ValueBuilder& b) {
    extra(b);
    write_channels_member(b, settings.effective_channels());
    runtime::write_healths_member(b, healths);
  });
}

}  // namespace

quarn_core::Async<http::Response> upsert_channel(const AppState& state, ChannelConfig channel) {
  auto saved = co_await changes::save_channel(state, std::move(channel));
  // Every failure refuses the channel as sent (a fixed status): its checks,
  // its normalisation and the settings apply alike.
  if (!saved) co_return failure_reply(400, saved.error(), "details");
  co_return co_await saved_reply(state, saved->settings, [&](record::ValueBuilder& b) {
    record::member(b, "channel", saved->channel);
    record::member(b, "read_only", true);
  });
}

quarn_core::Async<http::Response> create_channel_route(const AppState& state,
                                                       http::Request& request) {
  auto body = co_await http::extract_json<ChannelConfig>(request);
  if (!body) co_return std::move(body.error());
  co_return co_await upsert_channel(state, std::move(*body));
}

quarn_core::Async<http::Response> update_channel(const AppState& state, http::Request& request) {
  std::string id(request.param("id").value_or(""));
  auto body = co_await http::extract_json<ChannelConfig>(request);
  if (!body) co_return std::move(body.error());
  body->id = std::move(id);
  co_return co_await upsert_channel(state, std::move(*body));
}

quarn_core::Async<http::Response> delete_channel(const AppState& state, http::Request& request) {
  auto query = http::extract_query<DeleteQuery>(request);
  if (!query) co_return std::move(query.error());
  // Named before the call: a braced temporary in a co_await argument is
  // destroyed twice by this compiler.
  changes::ChannelDeleteRequest asked{.id = std::string(request.param("id").value_or("")),
                                      .force = query->force};
  auto deleted = co_await changes::delete_channel(state, std::move(asked));
  // A missing channel and one that must stay by their kinds; any later
  // failure (the tags, the settings apply) is the server's (a fixed status).
  if (!deleted) {
    const quarn_core::ErrorKind kind = deleted.error().kind();
    if (kind == quarn_core::ErrorKind::not_found || kind == quarn_core::ErrorKind::conflict)
      co_return failure_reply(http::status_of(kind), deleted.error(), "bound_tags");
    co_return failure_reply(500, deleted.error(), "bound_tags");
  }
  co_return co_await saved_reply(state, deleted->settings,
                        [&](record::ValueBuilder& b) { record::member(b, "deleted", deleted->id); });
}

}  // namespace halvane::channels
