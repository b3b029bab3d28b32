#include "collect/realtime/screen_live.hpp"

#include <utility>

#include "core/json/emitter.hpp"
#include "core/record/write.hpp"

namespace quarn_collect::realtime {

void write_live(quarn_core::json::Emitter& out, const ScreenLive& live) {
  quarn_core::record::write(out, live);
}

void append_live(std::string& out, const ScreenLive& live) {
  namespace json = quarn_core::json;
  json::Emitter e(json::Style::compact, std::move(out));
  write_live(e, live);
  out = std::move(e).take();
}

}  // namespace quarn_collect::realtime
