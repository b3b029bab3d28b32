#pragma once
// Reading named tags at once, outside the collection tick: io tags from their
// channel with the back-off ignored, every other kind from the live values.
// Good values read this way are stored like collected ones and the alarm
// rules are evaluated on them. The single-tag read of the console and the
// assistant's read tool answer with these results.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"
#include "core/screen/point_value.hpp"
#include "core/screen/point_words.hpp"
#include "server/http/async.hpp"

namespace halvane::runtime {

struct CollectRuntime;

struct TagReadResult {
  std::string tag{};         // as requested, trimmed
  std::string channel_id{};  // empty when answered from the live values
  std::string updated_at{};
  std::optional<std::string> error{};  // why the tag was not read
  std::optional<quarn_core::screen::PointValue> raw_value{};  // as the channel gave it
  std::optional<quarn_core::screen::PointValue> value{};      // after scale, offset, decimals
  std::uint64_t latency_ms = 0;  // of the channel read; 0 without one
  quarn_core::screen::PointQuality quality = quarn_core::screen::PointQuality::not_inited;

  friend bool operator==(const TagReadResult&, const TagReadResult&) = default;
};

// The values and the error only when present.
constexpr auto record_table(std::type_identity<TagReadResult>) {
  namespace r = quarn_core::record;
  using R = TagReadResult;
  return r::table<R>("TagReadResult", r::required("tag", &R::tag),
                     r::required("channel_id", &R::channel_id),
                     r::optional("raw_value", &R::raw_value), r::optional("value", &R::value),
                     r::required("quality", &R::quality), r::required("updated_at", &R::updated_at),
                     r::required("latency_ms", &R::latency_ms), r::optional("error", &R::error));
}

// One result per distinct name that is not blank once trimmed, in the order
// first requested. Never fails: a channel that cannot be read, or a tag it
// does not answer, shows in that tag's quality and error. Channels are read
// one after another, in the order of their ids.
[[nodiscard]] http::Async<std::vector<TagReadResult>> read_tags_now(CollectRuntime& runtime,
                                                                    std::vector<std::string> names);

}  // namespace halvane::runtime
