/*
 * Sends the steps of a push to another machine as signed POST requests and hands back the peer's
 * JSON reply or the error. The precheck greets the peer while packing the project, and uploads the
 * package only if both succeed; apply and undo share a helper that posts a single JSON field. The
 * outcome of each send is recorded for the target before the coroutine returns. Data directory,
 * target and token are taken by value and live in the coroutine frames, but the client is a
 * reference and must outlive the call.
 */
#include "server/push_api/push_out.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/json/emitter.hpp"
#include "core/url/url_parts.hpp"
#include "server/backup/pack_project.hpp"
#include "server/push/primitives.hpp"
#include "server/push/settings.hpp"

namespace halvane::push_api {

namespace {

using quarn_core::ErrorKind;
using boost::asio::experimental::awaitable_operators::operator&&;
namespace json = quarn_core::json;

// Writing the record blocks, so it runs on the blocking pool. The references stay valid because
// callers await this at once and keep the target alive meanwhile.
quarn_core::Async<void> record_last(const std::filesystem::path& data_dir, const std::string& id,
                                    std::string_view action, bool ok, std::string detail) {
  co_await quarn_core::run_blocking(
      [&] { push::record_target_result(data_dir, id, action, ok, detail); });
}

// One signed POST of `{key: value}` to the peer, its outcome kept as the
// target's last step.
quarn_core::Async<quarn_core::Result<json::Value>> token_step(
    const quarn_core::http::Client& client, std::filesystem::path data_dir, push::Target target,
    std::string_view action, std::string_view path, std::string_view key, std::string value,
    push::PushEffects effects) {
  // With key "token" and value "t1" the body is {"token":"t1"}.
  json::Object body{{std::string(key), json::Value(std::move(value))}};
  // No hello precedes this request, so there is no proven address to pin it to.
  push::PeerRequest request{.base_url = target.url,
                            .key = target.key,
                            .method = "POST",
                            .path = std::string(path),
                            .body = json::to_compact(json::Value(std::move(body))),
                            .content_type = "application/json",
                            .pinned_ip = std::nullopt};
  auto reply = co_await push::send_signed(client, std::move(request), effects);
  if (!reply) {
    // Recorded before the error is moved out in the return below, which would leave nothing to
    // describe.
    co_await record_last(data_dir, target.id, action, false, reply.error().joined());
    co_return std::unexpected(std::move(reply.error()));
  }
  co_await record_last(data_dir, target.id, action, true, "");
  co_return std::move(reply->body);
}

}  // namespace

quarn_core::Async<quarn_core::Result<json::Value>> push_precheck(
    const quarn_core::http::Client& client, std::filesystem::path data_dir, push::Target target,
    bool keep_comm, push::PushEffects effects) {
  constexpr std::string_view kAction = "预检";
  // The package goes only to a machine that proved it holds the pass phrase.
  // Packing runs meanwhile on the blocking pool, so the hello's round trip
  // costs no time; nothing leaves this machine before the hello is verified,
  // and a package packed for a peer that failed is dropped.
  auto greeting = push::hello(client, target.url, target.key, effects);
  auto packing = backup::pack_project_task(data_dir);
  // Both results are waited for, and a failed hello comes back as a value, not an exception, so it
  // does not cut the packing short. The operator takes its operands as rvalues, hence the moves.
  auto [greeted, package] = co_await (std::move(greeting) && std::move(packing));
  // The hello is examined first, so if both failed the caller sees the peer's error and the
  // target's record is updated.
  if (!greeted) {
    co_await record_last(data_dir, target.id, kAction, false, greeted.error().joined());
    co_return std::unexpected(std::move(greeted.error()));
  }
  if (!package)
    co_return quarn_core::fail(ErrorKind::internal,
                               fmt::format("打包本机工程失败：{}", package.error().joined()));

  // The upload is pinned to the address that answered the hello, so a name that resolves
  // differently a moment later cannot send the package elsewhere; an empty address leaves it
  // unpinned. The host name is percent-encoded because a character such as "&" would otherwise
  // start a new query parameter.
  push::PeerRequest request{
      .base_url = target.url,
      .key = target.key,
      .method = "POST",
      .path = fmt::format("/api/push/in/precheck?keep_comm={}&from={}", keep_comm ? 1 : 0,
                          quarn_core::url::percent_encode(push::host_name())),
      .body = std::move(*package),
      .content_type = "application/zip",
      .pinned_ip = greeted->reached_ip.empty() ? std::nullopt
                                               : std::optional<std::string>(greeted->reached_ip)};
  auto reply = co_await push::send_signed(client, std::move(request), effects);
  if (!reply) {
    co_await record_last(data_dir, target.id, kAction, false, reply.error().joined());
    co_return std::unexpected(std::move(reply.error()));
  }
  co_await record_last(data_dir, target.id, kAction, true, "");
  co_return std::move(reply->body);
}

quarn_core::Async<quarn_core::Result<json::Value>> push_apply(
    const quarn_core::http::Client& client, std::filesystem::path data_dir, push::Target target,
    std::string token, push::PushEffects effects) {
  // The helper keeps label, path and field name as views across its suspensions, which works
  // because string literals live as long as the program.
  co_return co_await token_step(client, std::move(data_dir), std::move(target), "下发",
                                "/api/push/in/apply", "token", std::move(token), effects);
}

quarn_core::Async<quarn_core::Result<json::Value>> push_undo(
    const quarn_core::http::Client& client, std::filesystem::path data_dir, push::Target target,
    std::string snapshot, push::PushEffects effects) {
  // Differs from the apply only in label, path and field; the peer finds the backup by the name
  // sent here.
  co_return co_await token_step(client, std::move(data_dir), std::move(target), "撤销",
                                "/api/push/in/undo", "snapshot", std::move(snapshot), effects);
}

}  // namespace halvane::push_api
