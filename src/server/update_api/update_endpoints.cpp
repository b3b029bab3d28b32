/*
 * Answers three HTTP requests from the shared update state, each reply being a typed view of its
 * status. Reading and checking take the view's `local` member from the request's headers. Applying
 * first asks for the install to be accepted, then spawns it with a backup callback and replies
 * without waiting for it to end.
 */
#include "server/update_api/update_endpoints.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <utility>

#include "server/app_state.hpp"
#include "server/backup/run_backup.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/peer/local_request.hpp"
#include "server/update/apply.hpp"
#include "server/update/update_state.hpp"

namespace halvane::update_api {

quarn_core::Async<http::Response> get_update(const AppState& state, http::Request& request) {
  co_return http::typed_reply(
      update::state_view(*state.update, peer::is_local_request(request.headers())));
}

quarn_core::Async<http::Response> check_update(const AppState& state, http::Request& request) {
  (void)co_await update::check_on_request(state.update);
  co_return http::typed_reply(
      update::state_view(*state.update, peer::is_local_request(request.headers())));
}

namespace {

constexpr unsigned kAccepted = 202;

// `runner` lives in the closure, not in the coroutine's frame, so the function object must stay
// alive until the task it returned has ended.
update::PreupdateBackup preupdate_backup(const AppState& state) {
  return [runner = backup::backup_runner(state)]()
             -> quarn_core::Async<quarn_core::Result<std::optional<std::string>>> {
    auto outcome = co_await backup::run_backup(runner, backup::BackupKind::preupdate);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return std::move(outcome->file);
  };
}

}  // namespace

quarn_core::Async<http::Response> apply_update(const AppState& state, http::Request&) {
  // Acceptance comes before the spawn, so a refused install starts no task and its error is the
  // reply.
  if (auto accepted = update::accept_apply(*state.update); !accepted)
    co_return http::error_reply(accepted.error());
  const auto executor = co_await boost::asio::this_coro::executor;
  auto task = update::apply_task(state.update, preupdate_backup(state));
  // Nobody awaits this task and `detached` drops its completion, which lets the reply go out while
  // the install runs.
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
  co_return http::typed_reply(kAccepted, update::state_view(*state.update, true));
}

}  // namespace halvane::update_api
