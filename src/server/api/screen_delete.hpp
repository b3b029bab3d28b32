#pragma once
// The screen delete check and the screen delete. The check takes no lock and
// relies on files being replaced whole; the delete is changes::delete_screen.

#include "core/async/async.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace halvane::api {

// GET /screens/{id}/delete-check: 200 DeleteCheck, 404 or 500.
quarn_core::Async<http::Response> screen_delete_check(const AppState& state,
                                                      http::Request& request);

// DELETE /screens/{id}[?cleanup_related=true|false]: 200 ScreenDeleteResult,
// 503 when no backup could be made first (nothing changed), 404 for a missing
// screen, 400 for a delete that could not be carried out.
quarn_core::Async<http::Response> delete_screen(const AppState& state, http::Request& request);

}  // namespace halvane::api
