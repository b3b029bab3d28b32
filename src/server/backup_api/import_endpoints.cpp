/*
 * Handles the HTTP side of importing: each handler pulls its input from the request, hands the
 * work to the backup or change layer, and wraps the outcome in a typed reply. Both prechecks are
 * given the same pending-imports table from the app state, one with uploaded bytes and the other
 * with a snapshot name. The apply takes only a token, so a precheck has to come first. A step that
 * fails ends its handler at once with an error reply.
 */
#include "server/backup_api/import_endpoints.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/json/value.hpp"
#include "core/text/utf8.hpp"
#include "server/app_state.hpp"
#include "server/backup/precheck.hpp"
#include "server/changes/import_changes.hpp"
#include "server/http/body.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/extract/query.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/os/read_file.hpp"

namespace halvane::backup_api {

namespace {

using quarn_core::Error;
using quarn_core::ErrorKind;
using quarn_core::Result;
namespace json = quarn_core::json;

// These replies carry the whole chain of a failure, not its outermost message.
http::Response full_text_reply(const Error& error) {
  // A new error is built so that the joined chain becomes its own message, while the kind stays
  // that of the original failure.
  return http::error_reply(Error(error.kind(), error.joined()));
}

}  // namespace

// An absent name and an empty one give the same label. A 300-character name keeps its first 120
// characters after the prefix.
std::string upload_label(const std::optional<std::string>& filename) {
  if (!filename || filename->empty()) return "上传的工程包";
  return fmt::format("上传的 {}", quarn_core::text::cut_chars(*filename, kLabelChars));
}

quarn_core::Async<http::Response> import_precheck(const AppState& state, http::Request& request) {
  auto query = http::extract_query<PrecheckQuery>(request);
  if (!query) co_return std::move(query.error());
  // The route is local-only: a caller on another computer was refused by the
  // router before any byte of the body was read.
  auto body = co_await request.body().spool();
  if (!body) co_return body.error().response();
  // An empty upload is refused as invalid input before the file is read or a precheck starts.
  if (body->size() == 0)
    co_return http::error_reply(Error(ErrorKind::invalid_input, std::string(kNoPackage)));

  const std::string source = upload_label(query->filename);
  const std::filesystem::path spooled = body->path();
  // The lambda borrows the path, label and state by reference; they stay alive because the
  // coroutine waits here for its result.
  auto meta = co_await quarn_core::run_guarded("预检异常", [&]() -> Result<backup::BackupMeta> {
    // The body is read into memory once, here; every step works on that copy.
    auto bytes = os::read_file(spooled);
    if (!bytes)
      return quarn_core::fail(ErrorKind::internal,
                              fmt::format("预检异常：{}", bytes.error().joined()));
    return backup::precheck_upload(state.data_dir, *state.pending_imports, *bytes, source, false);
  });
  if (!meta) co_return full_text_reply(meta.error());
  co_return http::typed_reply(*meta);
}

quarn_core::Async<http::Response> snapshot_precheck(const AppState& state, http::Request& request) {
  // A missing path parameter becomes an empty name, which goes to the precheck like any other.
  const std::string name(request.param("name").value_or(""));
  auto meta = co_await quarn_core::run_guarded("预检异常", [&]() {
    return backup::precheck_snapshot(state.data_dir, *state.pending_imports, name);
  });
  if (!meta) co_return full_text_reply(meta.error());
  co_return http::typed_reply(*meta);
}

quarn_core::Async<http::Response> import_apply(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<ApplyBody>(request);
  if (!body) co_return std::move(body.error());
  changes::ImportRequest import{.token = std::move(body->token), .hooks = {}};
  auto applied = co_await changes::apply_prechecked_import(state, std::move(import));
  if (!applied) co_return full_text_reply(applied.error());
  co_return http::typed_reply(changes::applied_value(*applied));
}

}  // namespace halvane::backup_api
