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

// The trends of one snapshot. Points collected on the same ticks hold the
// same times at the same places of their trends, so the text before each
// value is kept per place and made anew only where the time differs.
class TrendWriter {
 public:
  void operator()(std::string& out, const std::vector<TrendPoint>& samples) {
    if (heads_.size() < samples.size()) heads_.resize(samples.size());
    // Sized first, then copied in: hundreds of thousands of samples a tick.
    std::size_t size = 2 + (samples.empty() ? 0 : samples.size() - 1);
    bool all_kept = true;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const TrendPoint& sample = samples[i];
      Head& head = heads_[i];
      if (!head.made || !(sample.t == head.time)) {
        head.time = sample.t;
        head.text = R"({"t":)";
        json::append_quoted(head.text, head.time);
        head.text += R"(,"v":)";
        head.made = true;
      }
      all_kept = all_kept && sample.v_text.size > 0;
      size += head.text.size() + sample.v_text.size + 1;
    }
    if (!all_kept) {
      write_each(out, samples);
      return;
    }
    out.resize_and_overwrite(out.size() + size, [&](char* p, std::size_t n) {
      char* at = p + n - size;
      *at++ = '[';
      for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i > 0) *at++ = ',';
        const std::string& head = heads_[i].text;
        at = std::copy(head.begin(), head.end(), at);
        const std::string_view v = samples[i].v_text.view();
        at = std::copy(v.begin(), v.end(), at);
        *at++ = '}';
      }
      *at++ = ']';
      return n;
    });
  }

 private:
  // Values without a kept text: each written anew.
  void write_each(std::string& out, const std::vector<TrendPoint>& samples) {
    out += '[';
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (i > 0) out += ',';
      out += heads_[i].text;
      if (samples[i].v_text.size > 0)
        out += samples[i].v_text.view();
      else
        json::append_double(out, samples[i].v);
      out += '}';
    }
    out += ']';
  }

  struct Head {
    bool made = false;
    TimeText time;
    std::string text;  // {"t":<time>,"v":
  };
  std::vector<Head> heads_;
};

}  // namespace

namespace {

std::optional<TimeText> time_from_content(const quarn_core::record::Content& c) {
  if (c.kind() != json::Kind::string) return std::nullopt;
  return TimeText(c.as_string());
}

std::optional<TimeText> time_from_scalar(const json::Scalar& s) {
  if (s.kind != json::Next::string) return std::nullopt;
  return TimeText(s.text.view);
}

json::Value time_value(const TimeText& t) { return json::Value(std::string(t.view())); }

}  // namespace

const quarn_core::record::UntaggedTable<TimeText>& untagged_table(std::type_identity<TimeText>) {
  static constexpr quarn_core::record::UntaggedTable<TimeText> table{
      "TimeText", &time_from_content, &time_value, &time_from_scalar};
  return table;
}

TrendValueText TrendValueText::of(double v) {
  TrendValueText out;
  thread_local std::string scratch;
  scratch.clear();
  json::append_double(scratch, v);
  if (scratch.size() > kRoom) return out;
  std::copy(scratch.begin(), scratch.end(), out.chars.begin());
  out.size = static_cast<std::uint8_t>(scratch.size());
  return out;
}

void write_live(quarn_core::json::Emitter& out, const ScreenLive& live) {
  quarn_core::record::write(out, live);
}

void append_live(std::string& out, const ScreenLive& live) {
  // Room for the usual text at once: a frame of a large screen is megabytes,
  // which growing by doubling would copy over and over.
  std::size_t samples = 0;
  for (const auto& [id, ring] : live.trends) samples += ring.size() + 1;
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
  append_map(out, live.trends, TrendWriter{});
  out += '}';
}

}  // namespace quarn_collect::realtime
