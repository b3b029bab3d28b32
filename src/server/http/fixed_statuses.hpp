/*
 * Holds a compile-time table of replies whose status goes with the place that answers, not with
 * the kind of error behind it. Rows with Method::other and an empty pattern belong to no single
 * route and are told apart by status and source; rows with a method and a pattern name one route,
 * though their reason may cover a second one that answers the same way. The rows are data and send
 * nothing themselves: json_content_type_rejection in http/media_type.cpp, for one, writes its 415
 * on its own, so a changed status has to be changed both there and here.
 */
#pragma once
// The statuses a route answers whatever the cause of its failure, and so the
// only literal statuses given to error_reply in the server; every other
// failure is answered by its kind (status_of). A test holds this table
// against the route table and against the source tree.

#include <array>
#include <string_view>

#include "server/http/method.hpp"

namespace halvane::http {

// An aggregate without constructors, so the rows below fill it by position: method, pattern,
// status, source, reason. Three of the members share one type, so swapping two texts still
// compiles and just makes the row say something wrong. The texts are views that own nothing; the
// rows give them string literals, which last as long as the program, while a view of a temporary
// string would dangle.
struct FixedStatus {
  // In this table `other` means no particular method and comes with an empty pattern. Method and
  // pattern alone therefore cannot single out such a row: several have `other`, an empty pattern
  // and 400, and differ only in source and reason.
  Method method = Method::other;
  // As the route table writes it; empty for every route without a handler.
  std::string_view pattern;
  // The default 0 is not an HTTP status, so a row must give its own. One source may have several
  // rows, as http/connection.cpp has for 400, 408, 431 and 500, but no two rows share both status
  // and source.
  unsigned status = 0;
  // The file below src/server/ that answers it.
  std::string_view source;
  // Says what failed and why the cause does not change the status. Where a row speaks for a second
  // route, that route is named here alone: PUT /channels/{id} has no row of its own and appears in
  // the reason of POST /channels, so a search by pattern would miss it.
  std::string_view reason;
};

// The element type and the length are deduced from the rows, which is why each row spells out
// FixedStatus and a new one needs no count updated. Long reasons are split into adjacent literals
// that the compiler joins without a separator, so each piece but the last ends in a space. A comma
// between two pieces would make a sixth initialiser for five members and fail to compile.
inline constexpr std::array kFixedStatuses = {
    FixedStatus{Method::other, "", 501, "routes/router.cpp",
                "a route whose handler is not built yet: nothing was tried, so no kind applies"},
    // The HTTP server's own refusals of a request it cannot hand to a handler.
    FixedStatus{Method::other, "", 415, "http/media_type.cpp",
                "a JSON body sent without a JSON content type: refused before any work"},
    FixedStatus{Method::other, "", 400, "http/extract/json_body.cpp",
                "a body that is not JSON at all: refused before any work"},
    FixedStatus{Method::other, "", 422, "http/extract/json_body.cpp",
                "JSON of the wrong shape for the route's record: refused before any work"},
    FixedStatus{Method::other, "", 400, "http/extract/query.cpp",
                "a query string that does not decode into the route's record"},
    FixedStatus{Method::other, "", 500, "http/typed_reply.cpp",
                "a reply value that cannot be written: the server's own fault after the work"},
    FixedStatus{Method::other, "", 400, "http/connection.cpp",
                "a request that does not parse as HTTP"},
    FixedStatus{Method::other, "", 408, "http/connection.cpp",
                "a request head that did not arrive in time"},
    FixedStatus{Method::other, "", 431, "http/connection.cpp",
                "a request head over the header limit"},
    FixedStatus{Method::other, "", 500, "http/connection.cpp",
                "a handler that ended without a reply"},
    FixedStatus{Method::other, "", 400, "http/websocket.cpp",
                "a WebSocket upgrade that breaks the handshake rules"},
    FixedStatus{Method::other, "", 426, "http/websocket.cpp",
                "a WebSocket upgrade of a protocol version other than 13"},
    FixedStatus{Method::other, "", 405, "routes/router.cpp",
                "a path that exists under another method, with its Allow list"},
    FixedStatus{Method::other, "", 400, "routes/router.cpp",
                "a path parameter that does not decode to UTF-8"},
    // Protocol answers: the MCP transport and the console's file server speak
    // their protocols' statuses, not an error's kind.
    FixedStatus{Method::get, "/mcp", 405, "mcp_api/mcp_describe.cpp",
                "an event stream asked of an endpoint that only answers POST"},
    FixedStatus{Method::post, "/mcp", 400, "mcp_api/mcp_post.cpp",
                "a body that is not JSON: the JSON-RPC parse error, answered before any call"},
    FixedStatus{Method::other, "", 400, "web/static_handler.cpp",
                "a console path that does not decode or climbs out of the assets"},
    FixedStatus{Method::other, "", 404, "web/static_handler.cpp",
                "a console file that is not among the assets"},
    // Routes whose every failure answers one status, whatever failed.
    FixedStatus{Method::delete_, "/screens/{id}", 400, "api/screen_delete.cpp",
                "a screen delete that failed for any reason but a missing screen is refused "
                "as asked: reading, removing or cleaning up all answer the same"},
    FixedStatus{Method::post, "/channels", 400, "channels/edit_channels.cpp",
                "a channel created or updated (PUT /channels/{id} too) that fails its checks, "
                "its normalisation or the settings apply is refused as sent"},
    FixedStatus{Method::delete_, "/channels/{id}", 500, "channels/edit_channels.cpp",
                "a delete past its refusals (missing, last, still bound) failed in the "
                "server: the tags or the settings apply"},
    FixedStatus{Method::put, "/datasource", 400, "api/datasource.cpp",
                "settings that cannot be put in force are refused as sent, a failed save of "
                "collect.json included: the console keeps the form open"},
    FixedStatus{Method::post, "/agent/plans/{plan_id}/apply", 400,
                "agent_api/plan_card_endpoints.cpp",
                "a confirmed plan whose apply failed, for any reason but an expired plan (its "
                "kind, 410), refuses the confirmation: the plan is used up and the card offers "
                "a new one"},
    FixedStatus{Method::post, "/plugins/plan", 400, "plugins_api/plugin_plans.cpp",
                "a plugin plan preview that fails is refused with the host's or the package's "
                "whole chain, whatever failed"},
    FixedStatus{Method::post, "/plugins/apply", 400, "plugins_api/plugin_apply.cpp",
                "a confirmed plugin plan that fails is refused with its whole chain, whatever "
                "failed"},
    FixedStatus{Method::post, "/plugins/{id}/enabled", 400, "plugins_api/plugin_endpoints.cpp",
                "a switch or a lend (POST /plugins/{id}/tools too) that the host refuses or "
                "cannot save is refused with the host's whole chain"},
    FixedStatus{Method::post, "/plugin-sources", 400, "plugins_api/source_endpoints.cpp",
                "every change of the source list (add, switch, remove, the local folders) "
                "that the registry refuses or cannot save is refused with its whole chain"},
    FixedStatus{Method::post, "/clients/install", 400, "clients_api/clients_endpoints.cpp",
                "every failed change of an assistant's configuration is for the caller to "
                "correct (a file to close or mend), with its own text only"},
    FixedStatus{Method::post, "/backup/run", 500, "backup_api/backup_run.cpp",
                "a manual backup that failed is the server's failure, whatever made it fail"},
    FixedStatus{Method::post, "/plugins/{id}/ui-call", 502, "plugins_api/ui_endpoints.cpp",
                "a page's tool call (and the UI tool of POST /plugins/{id}/ui-url) past the "
                "route's own checks failed on the plugin's side, whatever the host made of it"},
    FixedStatus{Method::post, "/plugin-sources/download", 502, "plugins_api/download.cpp",
                "every failure after the local test is the source's side: an unknown or "
                "switched-off source, its index, the package or its storing, the chain joined"},
    FixedStatus{Method::post, "/push/targets", 400, "push_api/target_endpoints.cpp",
                "a target being added: the address and pass phrase just typed are what "
                "failed, so its live test, the limit and the save all refuse the form"},
    FixedStatus{Method::post, "/push/out/precheck", 502, "push_api/target_endpoints.cpp",
                "a push precheck that failed, packing this project included, is a failed "
                "step towards the peer"},
};

}  // namespace halvane::http
