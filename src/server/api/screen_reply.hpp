#pragma once
// The reply of one screen read: the stored document, its archetype's
// description, its computed layout, the symbol of every unit and its live
// snapshot, in this order.

#include <string>
#include <type_traits>

#include "collect/realtime/screen_live.hpp"
#include "core/record/fields.hpp"
#include "core/screen/screen.hpp"
#include "design/layout/screen_layout.hpp"
#include "design/symbols/symbol_records.hpp"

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

}  // namespace halvane::api
