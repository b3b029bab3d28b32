/*
 * Decodes what a driver plugin sends back into samples or browse tags. Both paths start at
 * reply_text, which finds the answer text in the MCP result or turns its absence into a failure. A
 * read answer is parsed to a JSON value and then matched against the requested names; a browse
 * answer goes from text straight to records. A fault of the whole answer fails the call, while a
 * fault of one read entry only lowers that sample's quality.
 */
#include "collect/driver/plugin_reply.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "collect/ulto/timestamp.hpp"
#include "core/json/reader.hpp"
#include "core/record/read.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"

namespace quarn_collect::driver {
namespace {

namespace json = quarn_core::json;
using ulto::ExternalTagInfo;
using ulto::PointQuality;
using ulto::PointValue;
using ulto::UltoSample;

constexpr std::string_view kOffline = "现场设备断开连接";

struct BrowseAnswer {
  std::vector<ExternalTagInfo> tags;
};

constexpr auto record_table(std::type_identity<BrowseAnswer>) {
  namespace r = quarn_core::record;
  return r::table<BrowseAnswer>("BrowseAnswer", r::required("tags", &BrowseAnswer::tags));
}

// The plugin's answer text, or the failure of the result.
DriverResult<const std::string*> reply_text(const json::Value& result) {
  // A result of the wrong shape at any level simply leaves text null; the checks below decide what
  // that means.
  const json::Object* r = result.if_object();
  const json::Array* content = nullptr;
  if (r)
    if (const json::Value* c = r->find("content")) content = c->if_array();
  const std::string* text = nullptr;
  if (content && !content->empty())
    if (const json::Object* first = content->front().if_object())
      if (const json::Value* t = first->find("text")) text = t->if_string();

  // Checked before the missing text, so an error result without a text is still a Communication
  // failure and not a Protocol one.
  if (r)
    if (const json::Value* flag = r->find("isError"); flag && flag->is_bool() && flag->as_bool())
      return std::unexpected(DriverError::Communication(text ? *text : "驱动插件返回错误"));
  if (!text) return std::unexpected(DriverError::Protocol("驱动插件返回缺少文本内容"));
  // Points into result, so the caller must keep result alive while it uses the text.
  return text;
}

DriverError unreadable(std::string_view detail) {
  return DriverError::Protocol(fmt::format("解析驱动插件返回 JSON 失败：{}", detail));
}

// A present key decides even when it holds no text.
std::string offline_text(const json::Object& answer) {
  // "error" is looked at first: {"error": null, "detail": "x"} gives the fixed text, not x.
  for (std::string_view key : {"error", "detail"}) {
    if (const json::Value* v = answer.find(key)) {
      if (const std::string* s = v->if_string()) return *s;
      return std::string(kOffline);
    }
  }
  return std::string(kOffline);
}

struct QualityWord {
  std::string_view word;
  PointQuality quality;
};

// Words stand here in lower case, because quality_of lowers the plugin's word before comparing.
constexpr std::array kQualityWords = std::to_array<QualityWord>({
    {"0", PointQuality::good},
    {"ok", PointQuality::good},
    {"good", PointQuality::good},
    {"uncertain", PointQuality::uncertain},
    {"notinited", PointQuality::not_inited},
    {"not_inited", PointQuality::not_inited},
    {"notexist", PointQuality::not_exist},
    {"not_exist", PointQuality::not_exist},
    {"notformat", PointQuality::not_format},
    {"not_format", PointQuality::not_format},
    {"offline", PointQuality::device_disconnect},
    {"timeout", PointQuality::device_disconnect},
    {"disconnect", PointQuality::device_disconnect},
    {"devicedisconnect", PointQuality::device_disconnect},
    {"device_disconnect", PointQuality::device_disconnect},
});

// Missing, not a text or blank: bad, like any word outside the table.
PointQuality quality_of(const json::Value* quality) {
  // A JSON number is no text, so a quality of 0 is bad while "0" is good.
  const std::string* text = quality ? quality->if_string() : nullptr;
  if (!text) return PointQuality::bad;
  const std::string_view trimmed = quarn_core::text::trim(*text);
  // 17 is the length of "device_disconnect", the longest word in the table. The check also keeps
  // the copy below inside its buffer, so a longer word needs both numbers raised.
  if (trimmed.empty() || trimmed.size() > 17) return PointQuality::bad;
  std::array<char, 17> lower{};
  for (std::size_t i = 0; i < trimmed.size(); ++i)
    lower[i] = quarn_core::text::to_ascii_lower(trimmed[i]);
  const std::string_view word(lower.data(), trimmed.size());
  for (const QualityWord& w : kQualityWords)
    if (w.word == word) return w.quality;
  return PointQuality::bad;
}

// Numbers become doubles, whole ones included. Null, arrays and objects have no point value and
// give nullopt, as a missing value does.
std::optional<PointValue> value_of(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_bool()) return PointValue(value->as_bool());
  if (value->is_number()) return PointValue(value->to_double());
  if (const std::string* s = value->if_string()) return PointValue(*s);
  return std::nullopt;
}

UltoSample sample_of(const std::string& name, const json::Value* entry,
                     const std::string& read_time) {
  // The starting point is a name the answer does not mention: no value, the read time, not_exist.
  UltoSample out{name, read_time, std::nullopt, PointQuality::not_exist};
  if (!entry) return out;
  const json::Object* sample = entry->if_object();
  if (!sample) {
    out.quality = PointQuality::bad;
    return out;
  }
  out.quality = quality_of(sample->find("quality"));
  // A value is read for good quality only; an uncertain sample carries none even if the plugin
  // sent one. Good with an unusable value, such as null, becomes not_format, so a good sample has
  // a value.
  if (out.quality == PointQuality::good) {
    out.value = value_of(sample->find("value"));
    if (!out.value) out.quality = PointQuality::not_format;
  }
  // Applies to bad samples too. The text is taken as it stands, without a check of its format; an
  // empty one leaves the read time.
  if (const json::Value* at = sample->find("updated_at"))
    if (const std::string* s = at->if_string(); s && !s->empty()) out.time = *s;
  return out;
}

}  // namespace

DriverResult<json::Value> parse_driver_reply(const json::Value& result) {
  auto text = reply_text(result);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = json::parse(**text);
  if (!parsed) return std::unexpected(unreadable(parsed.error().text()));
  return std::move(*parsed);
}

DriverResult<ulto::UltoSamples> decode_read_answer(const json::Value& answer,
                                                   std::span<const std::string> names,
                                                   const quarn_core::Clock& clock) {
  const json::Object* object = answer.if_object();
  // Tested before samples, so an offline answer that carries none is reported as a lost device. A
  // missing or non-boolean flag counts as online.
  if (object)
    if (const json::Value* online = object->find("online");
        online && online->is_bool() && !online->as_bool())
      return std::unexpected(DriverError::Communication(offline_text(*object)));
  const json::Value* samples = object ? object->find("samples") : nullptr;
  const json::Object* by_name = samples ? samples->if_object() : nullptr;
  if (!by_name) return std::unexpected(DriverError::Protocol("驱动插件返回缺少 samples 字典"));

  const std::string read_time = ulto::local_clock_text(clock.local_now());
  ulto::UltoSamples out;
  // Driven by the requested names, not by the answer: asking for a, b, a gives two samples, and a
  // name the plugin left out still gets one.
  for (const std::string& name : names) {
    if (out.contains(name)) continue;
    out.emplace(name, sample_of(name, by_name->find(name), read_time));
  }
  return out;
}

DriverResult<ulto::UltoSamples> read_reply_samples(const json::Value& result,
                                                   std::span<const std::string> names,
                                                   const quarn_core::Clock& clock) {
  auto answer = parse_driver_reply(result);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode_read_answer(*answer, names, clock);
}

DriverResult<std::vector<ExternalTagInfo>> decode_browse_reply(const json::Value& result) {
  auto text = reply_text(result);
  if (!text) return std::unexpected(std::move(text.error()));
  // The record reader would also take the answer in its array form.
  json::Reader reader(**text);
  // Stops an array, for one. A failed peek and the kind "other" pass on to from_text, whose own
  // error then describes the trouble.
  if (auto next = reader.peek(); next && *next != json::Next::object && *next != json::Next::other)
    return std::unexpected(unreadable("驱动插件返回的不是对象"));
  auto answer = quarn_core::record::from_text<BrowseAnswer>(**text);
  if (!answer) return std::unexpected(unreadable(answer.error().text()));
  return std::move(answer->tags);
}

}  // namespace quarn_collect::driver
