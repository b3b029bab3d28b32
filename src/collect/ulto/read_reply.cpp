/*
 * Builds the body of a gateway read and turns the reply into samples without any I/O. Decoding
 * first finds the tag table, then makes one sample per member; an entry may be an object with its
 * own quality, data and time, or a bare JSON value. The functions share no state, and a value is
 * stored only beside a good quality. A missing table fails the whole decode, while an odd entry
 * only degrades its own sample.
 */
#include "collect/ulto/read_reply.hpp"

#include <optional>

#include "collect/ulto/coerce.hpp"
#include "collect/ulto/first_present.hpp"
#include "collect/ulto/quality.hpp"
#include "collect/ulto/timestamp.hpp"

namespace quarn_collect::ulto {

namespace json = quarn_core::json;
using driver::DriverError;
using driver::DriverResult;

namespace {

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
    // A bare null gives no value and is marked not_inited at once, so names_without_value does not
    // list it for the second path.
    s.value = coerce_ulto_value(entry);
    s.quality = s.value ? PointQuality::good : PointQuality::not_inited;
    s.time = default_time;
    return s;
  }
  s.quality = parse_ulto_quality(first_present(*fields, {"quality", "Quality"}));
  // Data sent with another quality is dropped. A good entry whose data is null stays good without
  // a value, which is the state the later read steps look for.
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

}  // namespace quarn_collect::ulto
