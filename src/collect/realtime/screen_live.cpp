#include "collect/realtime/screen_live.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/escape.hpp"
#include "core/json/number_format.hpp"
#include "core/json/reader.hpp"
#include "core/record/content.hpp"
#include "core/record/write.hpp"

namespace quarn_collect::realtime {

namespace {

namespace json = quarn_core::json;

// The compact text of the record writer, written member by member without
// its bookkeeping per value: every tick writes every screen's snapshot, and
// at plant size that is hundreds of thousands of values. The order of the
// members is that of the record tables in the header.

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void append_value(std::string& out, const std::optional<PointValue>& v) {
  if (!v) {
    out += "null";
    return;
  }
  switch (v->form()) {
    case PointValue::Form::Bool:
      append_bool(out, v->as_bool());
      return;
    case PointValue::Form::Number:
      json::append_double(out, v->as_number());
      return;
    case PointValue::Form::Text:
      json::append_quoted(out, v->as_text());
      return;
    case PointValue::Form::Null:
      out += "null";
      return;
  }
}

void append_figure(std::string& out, std::string_view key, const std::optional<double>& v) {
  if (!v) return;
  out += key;
  json::append_double(out, *v);
}

void append_comm(std::string& out, const CommStatus& c) {
  out += R"({"mode":)";
  json::append_quoted(out, c.mode);
  out += R"(,"label":)";
  json::append_quoted(out, c.label);
  out += R"(,"online":)";
  append_bool(out, c.online);
  out += R"(,"detail":)";
  json::append_quoted(out, c.detail);
  out += R"(,"bound_count":)";
  json::append_integer(out, c.bound_count);
  out += R"(,"bad_count":)";
  json::append_integer(out, c.bad_count);
  out += '}';
}

void append_point(std::string& out, const LivePoint& p) {
  out += R"({"id":)";
  json::append_quoted(out, p.id);
  out += R"(,"label":)";
  json::append_quoted(out, p.label);
  out += R"(,"value":)";
  append_value(out, p.value);
  out += R"(,"unit":)";
  json::append_quoted(out, p.unit);
  append_figure(out, R"(,"sp":)", p.sp);
  append_figure(out, R"(,"lo":)", p.lo);
  append_figure(out, R"(,"hi":)", p.hi);
  append_figure(out, R"(,"delta":)", p.delta);
  out += R"(,"tag":)";
  json::append_quoted(out, p.tag);
  out += R"(,"source":)";
  json::append_quoted(out, p.source);
  out += R"(,"quality":")";
  out += quarn_core::record::word_of(p.quality);
  out += R"(","access":")";
  out += quarn_core::record::word_of(p.access);
  out += R"(","updated_at":)";
  json::append_quoted(out, p.updated_at);
  out += R"(,"alarm":)";
  if (p.alarm)
    json::append_quoted(out, *p.alarm);
  else
    out += "null";
  out += '}';
}

void append_unit(std::string& out, const LiveUnit& u) {
  out += R"({"id":)";
  json::append_quoted(out, u.id);
  out += R"(,"status":)";
  json::append_quoted(out, u.status);
  out += R"(,"has_alarm":)";
  append_bool(out, u.has_alarm);
  out += R"(,"phase":)";
  json::append_quoted(out, u.phase);
  out += R"(,"verdict":)";
  json::append_quoted(out, u.verdict);
  out += '}';
}

void append_alarm(std::string& out, const LiveAlarm& a) {
  out += R"({"point_id":)";
  json::append_quoted(out, a.point_id);
  out += R"(,"owner_id":)";
  json::append_quoted(out, a.owner_id);
  out += R"(,"owner_name":)";
  json::append_quoted(out, a.owner_name);
  out += R"(,"label":)";
  json::append_quoted(out, a.label);
  out += R"(,"value":)";
  json::append_double(out, a.value);
  out += R"(,"unit":)";
  json::append_quoted(out, a.unit);
  out += R"(,"limit":)";
  json::append_double(out, a.limit);
  out += R"(,"level":)";
  json::append_quoted(out, a.level);
  out += R"(,"text":)";
  json::append_quoted(out, a.text);
  out += '}';
}

template <class Map, class Each>
void append_map(std::string& out, const Map& map, Each&& each) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, key);
    out += ':';
    each(out, value);
  }
  out += '}';
}

// A trend as its ring wrote it, one slice of text; points put in by hand
// are written one by one.
void append_trend_list(std::string& out, const TrendWindow& trend) {
  out += '[';
  if (const std::optional<std::string_view> text = trend.text()) {
    out += *text;
  } else {
    std::string element;
    for (std::size_t i = 0; i < trend.size(); ++i) {
      element.clear();
      append_trend_text(element, trend[i]);
      out.append(element, i == 0 ? 1 : 0);
    }
  }
  out += ']';
}

// The trends are most of a frame's bytes, each a slice of its own ring's
// storage, mostly out of the cache by now: the next slices are fetched
// while this one is copied.
template <class Trends>
void append_trends(std::string& out, const Trends& trends) {
  constexpr std::size_t kAhead = 2;
  const auto prefetch = [](const TrendWindow& w) {
    if (const std::optional<std::string_view> text = w.text())
      for (std::size_t at = 0; at < text->size(); at += 64) __builtin_prefetch(text->data() + at);
  };
  const auto begin = trends.begin();
  const auto end = trends.end();
  for (auto it = begin; it != end && it - begin < static_cast<std::ptrdiff_t>(kAhead); ++it)
    prefetch(it->second);
  out += '{';
  for (auto it = begin; it != end; ++it) {
    if (end - it > static_cast<std::ptrdiff_t>(kAhead)) prefetch((it + kAhead)->second);
    if (it != begin) out += ',';
    json::append_quoted(out, it->first);
    out += ':';
    append_trend_list(out, it->second);
  }
  out += '}';
}

}  // namespace

void write_live(quarn_core::json::Emitter& out, const ScreenLive& live) {
  quarn_core::record::write(out, live);
}

void append_live(std::string& out, const ScreenLive& live) {
  // Room for the usual text at once: a frame of a large screen is megabytes,
  // which growing by doubling would copy over and over.
  std::size_t samples = 0;
  for (const auto& [id, trend] : live.trends) samples += trend.size() + 1;
  out.reserve(out.size() + 512 + live.points.size() * 320 + live.alarms.size() * 256 +
              samples * 36);
  out += R"({"timestamp":)";
  json::append_quoted(out, live.timestamp);
  out += R"(,"tick":)";
  json::append_integer(out, live.tick);
  out += R"(,"comm":)";
  append_comm(out, live.comm);
  out += R"(,"points":)";
  append_map(out, live.points, append_point);
  out += R"(,"units":)";
  append_map(out, live.units, append_unit);
  out += R"(,"alarms":[)";
  for (std::size_t i = 0; i < live.alarms.size(); ++i) {
    if (i > 0) out += ',';
    append_alarm(out, live.alarms[i]);
  }
  out += R"(],"trends":)";
  append_trends(out, live.trends);
  out += '}';
}

}  // namespace quarn_collect::realtime
