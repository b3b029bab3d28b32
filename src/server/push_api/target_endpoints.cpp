/*
 * Serves the console's calls for managing push targets and for driving a push to one of them. A
 * handler that runs a push step decodes its body, looks the target up, obtains the shared client
 * and only then contacts the peer, so a bad body or an unknown target is answered without any
 * traffic. Nothing is kept here between steps: the console brings back the token or the snapshot
 * name with its next call.
 */
#include "server/push_api/target_endpoints.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/json/value.hpp"
#include "server/app_state.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/typed_reply.hpp"
#include "server/push/primitives.hpp"
#include "server/push/sender.hpp"
#include "server/push/settings.hpp"
#include "server/push_api/push_out.hpp"
#include "server/settings_changes/push_targets.hpp"

namespace halvane::push_api {

namespace {

using quarn_core::Error;
using quarn_core::ErrorKind;
using quarn_core::Result;
namespace json = quarn_core::json;

// A failed step towards the peer is answered by its kind (the sender marks
// the peer's failures upstream), with every cause in the one message.
http::Response peer_step_failed(const Error& error) {
  return http::error_reply(error.flattened());
}

// Quotes the query as the caller gave it, so the console can show which target was not found.
Error not_a_target(std::string_view query) {
  return Error(ErrorKind::not_found, fmt::format("下发目标里没有「{}」", query));
}

// The query is taken by value so that it lives in this frame while the pool thread reads it by
// reference. An empty result means no target matched, and callers answer it with not_a_target.
quarn_core::Async<std::optional<push::Target>> lookup(const AppState& state,
                                                      std::string query) {
  co_return co_await quarn_core::run_blocking(
      [&] { return push::find_target(state.data_dir, query); });
}

}  // namespace

// Keeps the "local" and "targets" fields of list_targets so a reader can treat both alike, but
// leaves out the machine name.
http::Response remote_targets_view() {
  json::Object remote{{"local", json::Value(false)}, {"targets", json::Value(json::Array{})}};
  return http::typed_reply(json::Value(std::move(remote)));
}

quarn_core::Async<http::Response> list_targets(const AppState& state, http::Request& /*request*/) {
  // Loading and turning each target into its view happen in one trip to the pool; no stored
  // targets gives an empty array.
  json::Array views = co_await quarn_core::run_blocking([&] {
    json::Array out;
    for (const auto& target : push::load_targets(state.data_dir))
      out.push_back(push::target_view(target));
    return out;
  });
  json::Object local{{"local", json::Value(true)},
                     {"machine", json::Value(push::host_name())},
                     {"targets", json::Value(std::move(views))}};
  co_return http::typed_reply(json::Value(std::move(local)));
}

quarn_core::Async<http::Response> add_target(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<AddTarget>(request);
  if (!body) co_return std::move(body.error());
  settings_changes::TargetForm form{
      .name = std::move(body->name), .url = std::move(body->url), .key = std::move(body->key)};
  auto added = co_await settings_changes::add_push_target(state.data_dir, std::move(form));
  // Every failure refuses the form just typed (a fixed status), whatever
  // failed: the address, the pass phrase, the live test or the save.
  if (!added) co_return http::error_reply(400, added.error().joined());
  // The peer's hello travels back with the new target, so the console can show whom it reached
  // without a second call.
  json::Object reply{{"hello", std::move(added->hello)},
                     {"ok", json::Value(true)},
                     {"target", push::target_view(added->target)}};
  co_return http::typed_reply(json::Value(std::move(reply)));
}

quarn_core::Async<http::Response> delete_target(const AppState& state, http::Request& request) {
  // A missing id becomes an empty string and is left to delete_push_target to judge.
  const std::string id(request.param("id").value_or(""));
  auto done = co_await quarn_core::run_blocking(
      [&] { return settings_changes::delete_push_target(state.data_dir, id); });
  // The error keeps its kind here, unlike in add_target, where each failure of the add itself
  // becomes a 400.
  if (!done) co_return http::error_reply(done.error());
  json::Object reply{{"ok", json::Value(true)}};
  co_return http::typed_reply(json::Value(std::move(reply)));
}

// A peer that failed or refused, and a precheck whose packing failed, are
// answered 502 with the sender's text whatever its kind.

quarn_core::Async<http::Response> test_target(const AppState& state, http::Request& request) {
  const std::string query(request.param("id").value_or(""));
  auto target = co_await lookup(state, query);
  if (!target) co_return http::error_reply(not_a_target(query));
  // The client is held as a result that may itself be a failure, so it must be checked before it
  // is dereferenced below.
  const auto& client = push::peer_client();
  if (!client) co_return peer_step_failed(client.error());
  auto greeted = co_await push::hello(*client, target->url, target->key);
  if (!greeted) co_return peer_step_failed(greeted.error());
  // The peer's verified body is passed on as it came; this handler stores nothing about the test.
  co_return http::typed_reply(greeted->body);
}

quarn_core::Async<http::Response> out_precheck(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<OutPrecheck>(request);
  if (!body) co_return std::move(body.error());
  auto target = co_await lookup(state, body->target);
  if (!target) co_return http::error_reply(not_a_target(body->target));
  const auto& client = push::peer_client();
  if (!client) co_return peer_step_failed(client.error());
  json::Value view = push::target_view(*target);
  // keep_comm is already true here when the console left it out, by the default in OutPrecheck.
  auto reply = co_await push_precheck(*client, state.data_dir, *target, body->keep_comm);
  // Packing this project is part of the step towards the peer (a fixed status).
  if (!reply) co_return http::error_reply(502, reply.error().joined());
  // The console needs the token inside "precheck" for its out_apply call.
  json::Object out{{"precheck", std::move(*reply)}, {"target", std::move(view)}};
  co_return http::typed_reply(json::Value(std::move(out)));
}

quarn_core::Async<http::Response> out_apply(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<OutApply>(request);
  if (!body) co_return std::move(body.error());
  // Looked up afresh and not remembered from the precheck: a target deleted in between gives not
  // found, and nothing is sent.
  auto target = co_await lookup(state, body->target);
  if (!target) co_return http::error_reply(not_a_target(body->target));
  const auto& client = push::peer_client();
  if (!client) co_return peer_step_failed(client.error());
  auto reply = co_await push_apply(*client, state.data_dir, *target, std::move(body->token));
  // Answered by the error's kind, where out_precheck fixes the status at 502.
  if (!reply) co_return peer_step_failed(reply.error());
  co_return http::typed_reply(*reply);
}

quarn_core::Async<http::Response> out_undo(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<OutUndo>(request);
  if (!body) co_return std::move(body.error());
  auto target = co_await lookup(state, body->target);
  if (!target) co_return http::error_reply(not_a_target(body->target));
  const auto& client = push::peer_client();
  if (!client) co_return peer_step_failed(client.error());
  // The snapshot names a backup on the peer, not on this machine. A receiver running in_undo
  // accepts only the automatic backup made before an import.
  auto reply = co_await push_undo(*client, state.data_dir, *target, std::move(body->snapshot));
  if (!reply) co_return peer_step_failed(reply.error());
  co_return http::typed_reply(*reply);
}

}  // namespace halvane::push_api
