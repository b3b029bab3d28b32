/*
 * Runs a manual backup through the shared run_backup and turns its outcome into a typed reply.
 * RunReply picks the fields the caller gets, and record_table names them.
 */
#include "server/backup_api/backup_run.hpp"

#include <optional>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"
#include "server/app_state.hpp"
#include "server/backup/run_backup.hpp"
#include "server/backup_api/refusals.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"

namespace halvane::backup_api {

namespace {

struct RunReply {
  std::optional<std::string> file{};
  backup::ProjectSummary summary{};
  bool unchanged = false;
};

// The argument carries no value; it selects this overload by type, and lookup finds it through
// RunReply's namespace.
constexpr auto record_table(std::type_identity<RunReply>) {
  namespace r = quarn_core::record;
  using W = quarn_core::record::Write;
  using R = RunReply;
  return r::table<R>("RunReply", r::optional_defaulted("file", &R::file).write(W::always),
                     r::required("summary", &R::summary), r::required("unchanged", &R::unchanged));
}

}  // namespace

quarn_core::Async<http::Response> run_backup_now(const AppState& state, http::Request&) {
  // Lives in this coroutine's frame because run_backup keeps a reference to it while suspended.
  const backup::BackupRunner runner = backup::backup_runner(state);
  auto made = co_await backup::run_backup(runner, backup::BackupKind::manual);
  // A failed backup is the server's, whatever made it fail (a fixed status).
  if (!made) co_return http::error_reply(500, made.error().joined());
  co_return http::typed_reply(
      RunReply{.file = made->file, .summary = made->summary, .unchanged = made->unchanged});
}

}  // namespace halvane::backup_api
