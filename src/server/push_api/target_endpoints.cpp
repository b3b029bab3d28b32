#include "server/push_api/target_endpoints.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/hash/sha256.hpp"
#include "core/json/emitter.hpp"
#include "core/json/value.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/app_state.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/typed_reply.hpp"
#include "server/peer/local_request.hpp"
#include "server/push/primitives.hpp"
#include "server/push/sender.hpp"
#include "server/push/settings.hpp"
#include "server/push_api/push_out.hpp"

namespace halvane::push_api {

namespace {

using quarn_core::Error;
using quarn_core::ErrorKind;
using quarn_core::Result;
namespace json = quarn_core::json;

constexpr std::string_view kBadKeyText =
    "接收口令是 16 位（形如 B4NW-8TCF-2GHZ-6YEA），在对方机器设置页「接收下发」里看";

http::Response not_local(std::string_view action) {
  return http::error_reply(
      Error(ErrorKind::forbidden, fmt::format("{}只能在服务所在电脑上操作", action)));
}

// A failed step towards the peer is answered by its kind (the sender marks
// the peer's failures upstream), with every cause in the one message.
http::Response peer_step_failed(const Error& error) {
  return http::error_reply(error.flattened());
}

Error not_a_target(std::string_view query) {
  return Error(ErrorKind::not_found, fmt::format("下发目标里没有「{}」", query));
}

quarn_core::Async<std::optional<push::Target>> lookup(const AppState& state,
                                                      std::string query) {
  co_return co_await quarn_core::run_blocking(
      [&] { return push::find_target(state.data_dir, query); });
}

// 8 lower-case hexadecimal characters; from the clocks and the process id
// when the random source fails, since an id only has to be unlikely to repeat.
std::string new_target_id() {
  std::array<unsigned char, 4> bytes{};
  if (os::os_random_bytes(std::span<unsigned char>(bytes)))
    return push::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const std::string seed = fmt::format(
      "{}-{}-{}", std::chrono::steady_clock::now().time_since_epoch().count(),
      std::chrono::system_clock::now().time_since_epoch().count(), ::getpid());
  const auto digest = quarn_core::hash::sha256(seed);
  return push::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 4));
}

// The name a new target is stored under: the typed one, else the peer's.
std::string name_source(std::string_view typed, const json::Value& hello) {
  if (!quarn_core::text::trim(typed).empty()) return std::string(typed);
  if (const auto* reply = hello.if_object())
    if (const auto* name = reply->find("name"); name && name->is_string())
      return name->as_string();
  return {};
}

// How the add ended under the lock: the stored target, or a refusal.
struct Stored {
  std::optional<push::Target> target;
  std::optional<Error> refused;  // answered by its kind, as the failed save below
};

Stored store_target(const std::filesystem::path& data_dir, const std::string& url,
                    const std::string& key, const std::string& named) {
  const std::lock_guard guard(push::push_settings_lock());
  std::vector<push::Target> targets = push::load_targets(data_dir);
  std::string name(quarn_core::text::cut_chars(quarn_core::text::trim(named), kTargetNameChars));
  const auto same = std::ranges::find(targets, url, &push::Target::url);
  std::string id = same != targets.end() ? same->id : new_target_id();
  if (name.empty()) name = url;
  push::Target target{.id = std::move(id),
                      .name = std::move(name),
                      .url = url,
                      .key = key,
                      .added_at = push::now_text(),
                      .last = std::nullopt};
  std::erase_if(targets, [&](const push::Target& t) { return t.url == url; });
  if (targets.size() >= kMaxTargets)
    return {.target = std::nullopt,
            .refused = Error(ErrorKind::invalid_input, fmt::format("最多存 {} 台机器", kMaxTargets))};
  targets.push_back(target);
  if (auto saved = push::save_targets(data_dir, targets); !saved)
    return {.target = std::nullopt, .refused = saved.error().flattened()};
  return {.target = std::move(target), .refused = std::nullopt};
}

}  // namespace

quarn_core::Async<http::Response> list_targets(const AppState& state, http::Request& request) {
  if (!peer::is_local_request(request.headers())) {
    json::Object remote{{"local", json::Value(false)}, {"targets", json::Value(json::Array{})}};
    co_return http::typed_reply(json::Value(std::move(remote)));
  }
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
  if (!peer::is_local_request(request.headers())) co_return not_local("添加下发目标");
  auto url = push::normalize_peer_url(body->url);
  if (!url) co_return http::error_reply(url.error().flattened());
  std::string key = push::normalize_receive_key(body->key);
  if (key.size() != push::kKeyLength)
    co_return http::error_reply(Error(ErrorKind::invalid_input, std::string(kBadKeyText)));

  // The live test runs before the lock: it is a network call. Its failure
  // refuses the form just typed (a fixed status), whatever failed.
  const auto& client = push::peer_client();
  if (!client)
    co_return http::error_reply(400, fmt::format("试连失败：{}", client.error().joined()));
  auto greeted = co_await push::hello(*client, *url, key);
  if (!greeted)
    co_return http::error_reply(400, fmt::format("试连失败：{}", greeted.error().joined()));

  const std::string named = name_source(body->name, greeted->body);
  Stored stored = co_await quarn_core::run_blocking(
      [&] { return store_target(state.data_dir, *url, key, named); });
  if (stored.refused) co_return http::error_reply(*stored.refused);
  json::Object reply{{"hello", std::move(greeted->body)},
                     {"ok", json::Value(true)},
                     {"target", push::target_view(*stored.target)}};
  co_return http::typed_reply(json::Value(std::move(reply)));
}

quarn_core::Async<http::Response> delete_target(const AppState& state, http::Request& request) {
  if (!peer::is_local_request(request.headers())) co_return not_local("删除下发目标");
  const std::string id(request.param("id").value_or(""));
  // Only the exact id: a name could mean another machine than the one listed.
  quarn_core::Status done = co_await quarn_core::run_blocking([&]() -> quarn_core::Status {
    const std::lock_guard guard(push::push_settings_lock());
    std::vector<push::Target> targets = push::load_targets(state.data_dir);
    if (std::erase_if(targets, [&](const push::Target& t) { return t.id == id; }) == 0)
      return quarn_core::fail(ErrorKind::not_found, "没有这台机器");
    if (auto saved = push::save_targets(state.data_dir, targets); !saved)
      return std::unexpected(saved.error().flattened());
    return {};
  });
  if (!done) co_return http::error_reply(done.error());
  json::Object reply{{"ok", json::Value(true)}};
  co_return http::typed_reply(json::Value(std::move(reply)));
}

// A peer that failed or refused, and a precheck whose packing failed, are
// answered 502 with the sender's text whatever its kind.

quarn_core::Async<http::Response> test_target(const AppState& state, http::Request& request) {
  if (!peer::is_local_request(request.headers())) co_return not_local("试连下发目标");
  const std::string query(request.param("id").value_or(""));
  auto target = co_await lookup(state, query);
  if (!target) co_return http::error_reply(not_a_target(query));
  const auto& client = push::peer_client();
  if (!client) co_return peer_step_failed(client.error());
  auto greeted = co_await push::hello(*client, target->url, target->key);
  if (!greeted) co_return peer_step_failed(greeted.error());
  co_return http::typed_reply(greeted->body);
}

quarn_core::Async<http::Response> out_precheck(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<OutPrecheck>(request);
  if (!body) co_return std::move(body.error());
  if (!peer::is_local_request(request.headers())) co_return not_local("下发工程");
  auto target = co_await lookup(state, body->target);
  if (!target) co_return http::error_reply(not_a_target(body->target));
  const auto& client = push::peer_client();
  if (!client) co_return peer_step_failed(client.error());
  json::Value view = push::target_view(*target);
  auto reply = co_await push_precheck(*client, state.data_dir, *target, body->keep_comm);
  // Packing this project is part of the step towards the peer (a fixed status).
  if (!reply) co_return http::error_reply(502, reply.error().joined());
  json::Object out{{"precheck", std::move(*reply)}, {"target", std::move(view)}};
  co_return http::typed_reply(json::Value(std::move(out)));
}

quarn_core::Async<http::Response> out_apply(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<OutApply>(request);
  if (!body) co_return std::move(body.error());
  if (!peer::is_local_request(request.headers())) co_return not_local("下发工程");
  auto target = co_await lookup(state, body->target);
  if (!target) co_return http::error_reply(not_a_target(body->target));
  const auto& client = push::peer_client();
  if (!client) co_return peer_step_failed(client.error());
  auto reply = co_await push_apply(*client, state.data_dir, *target, std::move(body->token));
  if (!reply) co_return peer_step_failed(reply.error());
  co_return http::typed_reply(*reply);
}

quarn_core::Async<http::Response> out_undo(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<OutUndo>(request);
  if (!body) co_return std::move(body.error());
  if (!peer::is_local_request(request.headers())) co_return not_local("撤销下发");
  auto target = co_await lookup(state, body->target);
  if (!target) co_return http::error_reply(not_a_target(body->target));
  const auto& client = push::peer_client();
  if (!client) co_return peer_step_failed(client.error());
  auto reply = co_await push_undo(*client, state.data_dir, *target, std::move(body->snapshot));
  if (!reply) co_return peer_step_failed(reply.error());
  co_return http::typed_reply(*reply);
}

}  // namespace halvane::push_api
