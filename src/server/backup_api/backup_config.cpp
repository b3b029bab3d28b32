/*
 * Answers the settings form: parses the JSON body, works out whether the caller may manage this
 * machine, saves on the blocking pool and replies with what was saved. A body that does not parse
 * is answered with the extractor's own response.
 */
#include "server/backup_api/backup_config.hpp"

#include <utility>

#include "core/async/run_blocking.hpp"
#include "server/app_state.hpp"
#include "server/backup_api/refusals.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/peer/local_request.hpp"
#include "server/settings_changes/backup_settings.hpp"

namespace halvane::backup_api {

quarn_core::Async<http::Response> put_backup_config(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<backup::BackupSettings>(request);
  // A failed check does not end the request; the flag goes to save_backup_settings, which is
  // called either way.
  if (!body) co_return std::move(body.error());
  // The route admits callers on this computer; a new folder asks more of them.
  const bool may_manage = peer::local_manage_check(state.run_mode, request.headers()).has_value();
  auto saved = co_await quarn_core::run_blocking(
      [&] { return settings_changes::save_backup_settings(state.data_dir, *body, may_manage); });
  if (!saved) co_return http::error_reply(full_text(saved.error()));
  co_return http::typed_reply(*saved);
}

}  // namespace halvane::backup_api
