/*
 * Turns gateway reply bodies into samples and point lists, all without I/O. A body is first parsed
 * into an object; a read reply then goes through its tag table to one sample per member, while
 * configuration replies feed a BrowseList that gathers points over several calls. The steps around
 * a read work on names and samples: good quality without a value marks a sample worth a second
 * request until complete_read replaces that mark. Only the caller's countdown and the BrowseList's
 * members carry state from call to call.
 */
#include "collect/ulto/reply.hpp"

#include <optional>

#include "collect/ulto/timestamp.hpp"
#include "collect/ulto/values.hpp"
#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quarn_collect::ulto {

namespace json = quarn_core::json;
using driver::DriverError;
using driver::DriverResult;

namespace {
// How much of an unreadable reply an error shows, in characters.
constexpr std::size_t kShownChars = 120;
}  // namespace

// `trimmed` points into `text`, so that copy has to live until parsing and the error message are
// done. A blank body counts as success; a top-level array such as [1] parses but is refused.
DriverResult<json::Object> parse_reply_body(std::string_view body) {
  const std::string text = quarn_core::text::to_utf8_lossy(body);
  const std::string_view trimmed = quarn_core::text::trim_white_space(text);
  if (trimmed.empty()) return json::Object{};
  auto parsed = json::parse(trimmed);
  if (!parsed) {
    return std::unexpected(
        DriverError::Protocol("ULTO 响应不是合法 JSON：" +
                              std::string(quarn_core::text::cut_chars(trimmed, kShownChars))));
  }
  if (!parsed->is_object()) {
    return std::unexpected(DriverError::Protocol("ULTO 响应顶层必须是 JSON 对象"));
  }
  return std::move(parsed->as_object());
}

namespace {

// Returns null both when neither key is there and when the value found is no object;
// decode_read_reply makes the same Protocol error of both. A "body" that is a text or null is
// ignored and the reply itself is searched.
const json::Object* tag_table(const json::Object& reply) {
  const json::Value* body = reply.find("body");
  const json::Object& container = body != nullptr && body->is_object() ? body->as_object() : reply;
  // A "tagDatas" that is no object is not replaced by "TagDatas".
  const json::Value* table = first_present(container, {"tagDatas", "TagDatas"});
  return table != nullptr ? table->if_object() : nullptr;
}

UltoSample from_entry(const std::string& tag, const json::Value& entry,
                      std::string_view default_time) {
  UltoSample s;
  s.tag = tag;
  const json::Object* fields = entry.if_object();
  if (fields == nullptr) {
    // A bare 12.5 becomes a good sample with the default time. A bare null becomes not_inited and
    // is not asked for again, unlike a good object entry whose data is null.
    s.value = coerce_ulto_value(entry);
    s.quality = s.value ? PointQuality::good : PointQuality::not_inited;
    s.time = default_time;
    return s;
  }
  s.quality = parse_ulto_quality(first_present(*fields, {"quality", "Quality"}));
  if (s.quality == PointQuality::good) {
    if (const json::Value* raw = first_present(*fields, {"data", "value", "Value"})) {
      s.value = coerce_ulto_value(*raw);
    }
  }
  // An unusable "timestamp" does not fall back to "time".
  std::optional<std::string> time;
  if (const json::Value* t = first_present(*fields, {"timestamp", "time"})) {
    time = ulto_timestamp(*t);
  }
  if (time) {
    s.time = std::move(*time);
  } else {
    s.time = default_time;
  }
  return s;
}

}  // namespace

json::Value read_request(std::span<const std::string> names) {
  json::Array list;
  list.reserve(names.size());
  for (const std::string& name : names) list.emplace_back(name);
  return json::Object{{"tagNames", std::move(list)}};
}

DriverResult<UltoSamples> decode_read_reply(const json::Object& reply,
                                            std::string_view default_time) {
  const json::Object* table = tag_table(reply);
  if (table == nullptr) {
    return std::unexpected(DriverError::Protocol("ULTO 读值返回缺少 tagDatas 对象"));
  }
  UltoSamples samples;
  // The table's keys are unique and already in byte order, so each sample
  // goes at the end.
  for (const auto& [tag, entry] : *table) {
    samples.emplace_hint(samples.end(), tag, from_entry(tag, entry, default_time));
  }
  return samples;
}

namespace {

bool good_without_value(const UltoSample& s) {
  return s.quality == PointQuality::good && !s.value.has_value();
}

}  // namespace

std::vector<std::string> requested_names(std::span<const std::string> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const std::string_view trimmed = quarn_core::text::trim(name);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

bool take_readext2_turn(std::atomic<std::uint32_t>& countdown) {
  std::uint32_t left = countdown.load();
  while (left > 0) {
    // A failed exchange reloads `left`, so a concurrent change is retried.
    if (countdown.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

std::vector<std::string> names_without_value(const UltoSamples& samples,
                                             std::span<const std::string> names) {
  std::vector<std::string> out;
  // Duplicates are kept so that the result's size can be compared with the request's: for A, A,
  // both without a value, 2 equals 2 and the read starts the countdown. A name the reply left out
  // makes the sizes differ.
  for (const std::string& name : names) {
    const auto it = samples.find(name);
    if (it != samples.end() && good_without_value(it->second)) out.push_back(name);
  }
  return out;
}

// Must follow names_without_value, since it removes the mark that one looks for. A name asked for
// twice is added once, as its second turn finds the sample just stored.
void complete_read(UltoSamples& samples, std::span<const std::string> names,
                   std::string_view time) {
  for (const std::string& name : names) {
    auto it = samples.find(name);
    if (it == samples.end()) {
      UltoSample missing;
      missing.tag = name;
      missing.time = time;
      missing.quality = PointQuality::not_exist;
      it = samples.emplace(name, std::move(missing)).first;
    }
    if (good_without_value(it->second)) it->second.quality = PointQuality::not_inited;
  }
}

namespace {

// A list member counts only as a non-empty array.
const json::Array* non_empty_array(const json::Value* v) {
  if (v == nullptr) return nullptr;
  const json::Array* a = v->if_array();
  return a != nullptr && !a->empty() ? a : nullptr;
}

const json::Array* variables_of(const json::Value& device) {
  // An empty "variables" array still wins over a filled "tags", so such a device adds no points.
  const json::Object* fields = device.if_object();
  if (fields == nullptr) return nullptr;
  // "TagParams" only when none of the others is there at all.
  return non_empty_array(first_present(*fields, {"variables", "tag_params", "tags", "TagParams"}));
}

}  // namespace

// The emptiness test comes first so that a blank tag never enters the set. The set lasts from one
// add call to the next, so for a tag in both replies the reply added first supplies the entry.
bool BrowseList::claim(const std::string& tag) { return !tag.empty() && taken_.insert(tag).second; }

void BrowseList::add_device_points(const json::Object& reply) {
  const json::Array* devices =
      non_empty_array(first_present(reply, {"device_params", "DeviceParams"}));
  if (devices == nullptr) return;
  for (const json::Value& device : *devices) {
    const json::Array* variables = variables_of(device);
    if (variables == nullptr) continue;
    // The ids are the last resort. pick_str passes over blank names and accepts numbers, so a
    // numeric pId of 12 gives the name "12".
    std::string name = pick_str(device, {"pName", "deviceName", "DeviceName", "name", "pId", "id"});
    if (name.empty()) name = "未命名设备";
    const std::string protocol = pick_str(device, {"proName"});
    for (const json::Value& v : *variables) {
      if (!v.is_object()) continue;
      std::string tag = pick_str(v, {"vName", "name", "tagName", "Name", "id"});
      if (!claim(tag)) continue;
      // claim has stored its own copy of the tag, so moving it here leaves the duplicate check
      // intact.
      entries_.push_back({
          .tag = std::move(tag),
          .device = name,
          .protocol = protocol,
          .address = pick_str(v, {"vAddress", "address"}),
          .desc = pick_str(v, {"vDesc", "desc", "description", "Remark"}),
          .data_type = pick_str(v, {"vDataType", "dataType", "type"}),
          .unit = pick_str(v, {"unit"}),
          .source = "device",
      });
    }
  }
}

void BrowseList::add_inner_variables(const json::Object& reply) {
  const json::Array* variables =
      non_empty_array(first_present(reply, {"innerVariables", "inner_params", "InnerParams"}));
  if (variables == nullptr) return;
  for (const json::Value& v : *variables) {
    // Internal variables are never named by "id", nor described by "Remark".
    std::string tag = pick_str(v, {"vName", "name", "tagName", "Name"});
    // A member that is no object yields an empty tag, which claim refuses, so no separate kind
    // check is needed.
    if (!claim(tag)) continue;
    entries_.push_back({
        .tag = std::move(tag),
        .device = "内部变量",
        .protocol = {},
        .address = {},
        .desc = pick_str(v, {"vDesc", "desc", "description"}),
        .data_type = pick_str(v, {"vDataType", "dataType", "type"}),
        .unit = pick_str(v, {"unit"}),
        .source = "inner",
    });
  }
}

}  // namespace quarn_collect::ulto
