/*
 * Gathers what a page needs to draw one screen and writes the symbol list as JSON; the reply's
 * fields are ordered by its record table in the header, so the order of the assignments in
 * screen_reply does not reach the client.
 */
#include "server/api/screen_reply.hpp"

#include <utility>

#include "core/catalog/catalog.hpp"
#include "core/record/write.hpp"
#include "design/layout/compute_layout.hpp"
#include "design/symbols/symbols.hpp"
#include "server/runtime/screen_snapshot.hpp"

namespace halvane::api {

quarn_core::Status write_reply_body(quarn_core::json::Emitter& e, const SymbolList& list) {
  e.begin_object();
  e.member("count", static_cast<std::uint64_t>(list.items.size()));
  e.key("items");
  e.begin_array();
  for (const auto& entry : list.items) quarn_core::record::write(e, entry);
  e.end_array();
  e.end_object();
  return {};
}

quarn_core::Async<ScreenReply> screen_reply(const AppState& state,
                                            quarn_core::screen::Screen screen) {
  // The screen moves into the reply first, so the steps below must read body.screen and not the
  // moved-from parameter.
  ScreenReply body{.screen = std::move(screen)};
  body.layout = quarn_design::layout::compute_layout(body.screen);
  body.symbols = quarn_design::symbols::resolve_screen_symbols(body.screen);
  body.snapshot = co_await runtime::screen_snapshot(state, body.screen);
  body.archetype_desc = std::string(quarn_core::catalog::archetype_desc(body.screen.archetype));
  co_return body;
}

}  // namespace halvane::api
