#pragma once
// POST /api/tags/batch-rename/preview, /batch-rename, /batch-create and
// /sync-screens: many rows of the tag table in one request, each a call of
// the batch changes (server/changes/tag_batch_changes.hpp).

#include "server/changes/tag_batch_changes.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::tags_api {

using changes::BatchRenameResult;
using changes::ScreenSyncResult;

// 200 with the plan, ok or not; writes nothing.
[[nodiscard]] quarn_core::Async<http::Response> batch_rename_preview(const AppState& state,
                                                                     http::Request& request);
// Renames the planned tags and every use, checks the formulas and saves the
// changed files together; one pass runs before the answer.
[[nodiscard]] quarn_core::Async<http::Response> batch_rename(const AppState& state,
                                                             http::Request& request);
// 201 with the names of a numbered series appended to the table; wakes the
// collection loop.
[[nodiscard]] quarn_core::Async<http::Response> batch_create(const AppState& state,
                                                             http::Request& request);
// Appends the tags the screens bind to but the table lacks. Reads no body and
// wakes nothing; with nothing missing nothing is written.
[[nodiscard]] quarn_core::Async<http::Response> sync_screens(const AppState& state,
                                                             http::Request& request);

}  // namespace halvane::tags_api
