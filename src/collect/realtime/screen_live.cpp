#include "collect/realtime/screen_live.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/escape.hpp"
#include "core/json/number_format.hpp"
#include "core/record/write.hpp"

namespace quarn_collect::realtime {

namespace {

namespace json = quarn_core::json;

// The trends exactly as the record writer writes them in the compact style,
// without its bookkeeping per value: at 16 samples a point they are most of a
// snapshot's text, and every tick writes every screen's.
void append_trends(std::string& out,
                   const std::map<std::string, std::vector<TrendPoint>, std::less<>>& trends) {
  out += '{';
  bool first = true;
  for (const auto& [id, samples] : trends) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, id);
    out += ":[";
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (i > 0) out += ',';
      out += R"({"t":)";
      json::append_quoted(out, samples[i].t);
      out += R"(,"v":)";
      json::append_double(out, samples[i].v);
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

void write_live(quarn_core::json::Emitter& out, const ScreenLive& live) {
  quarn_core::record::write(out, live);
}

void append_live(std::string& out, const ScreenLive& live) {
  namespace r = quarn_core::record;
  json::Emitter e(json::Style::compact, std::move(out));
  // The members of the record's table, in its order.
  e.begin_object();
  e.key("timestamp");
  r::write(e, live.timestamp);
  e.key("tick");
  r::write(e, live.tick);
  e.key("comm");
  r::write(e, live.comm);
  e.key("points");
  r::write(e, live.points);
  e.key("units");
  r::write(e, live.units);
  e.key("alarms");
  r::write(e, live.alarms);
  e.key("trends");
  std::string trends;
  append_trends(trends, live.trends);
  e.fragment(trends);
  e.end_object();
  out = std::move(e).take();
}

}  // namespace quarn_collect::realtime
