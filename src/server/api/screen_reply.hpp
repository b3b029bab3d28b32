#pragma once
// The reply of one screen read: the stored document, its archetype's
// description, its computed layout, the symbol of every unit and its live
// snapshot, in this order.

#include <span>
#include <string>
#include <type_traits>

#include "collect/realtime/screen_live.hpp"
#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/json/emitter.hpp"
#include "core/record/fields.hpp"
#include "core/screen/screen.hpp"
#include "design/layout/screen_layout.hpp"
#include "design/symbols/symbol_records.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::api {

struct ScreenReply {
  quarn_core::screen::Screen screen{};
  std::string archetype_desc{};
  quarn_design::layout::ScreenLayout layout{};
  quarn_design::symbols::SymbolMap symbols{};
  quarn_collect::realtime::ScreenLive snapshot{};
};

constexpr auto record_table(std::type_identity<ScreenReply>) {
  namespace r = quarn_core::record;
  using R = ScreenReply;
  return r::table<R>("ScreenReply", r::required("screen", &R::screen),
                     r::required("archetype_desc", &R::archetype_desc),
                     r::required("layout", &R::layout), r::required("symbols", &R::symbols),
                     r::required("snapshot", &R::snapshot));
}

// The symbol list: {"count":N,"items":[SymbolEntry…]} in index order.
struct SymbolList {
  std::span<const quarn_design::symbols::SymbolEntry> items;
};

quarn_core::Status write_reply_body(quarn_core::json::Emitter& e, const SymbolList& list);

// Everything a page needs to draw `screen`: the design library's layout and
// symbols, the runtime's snapshot and the archetype's description. `state`
// must outlive the await.
[[nodiscard]] quarn_core::Async<ScreenReply> screen_reply(const AppState& state,
                                                          quarn_core::screen::Screen screen);

}  // namespace halvane::api
