#pragma once
// The latest value of one tag as the collection runtime holds it: the map
// that the calculated tags, the alarm pass, on-demand reads and the tag list
// all read. Every component sees the same record, so it lives here.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/record/fields.hpp"
#include "core/screen/point_value.hpp"
#include "core/screen/point_words.hpp"

namespace quarn_core::tag_table {

struct LiveValue {
  std::string name;
  std::optional<screen::PointValue> value;  // none and the null value are both written null
  screen::PointQuality quality = screen::PointQuality::not_inited;
  std::string updated_at;  // local "%H:%M:%S" of the read or computation
  std::string source;      // who wrote it: "calc", a channel, ...

  friend bool operator==(const LiveValue&, const LiveValue&) = default;
};

constexpr auto record_table(std::type_identity<LiveValue>) {
  namespace r = record;
  using R = LiveValue;
  return r::table<R>("LiveValue", r::required("name", &R::name),
                     r::optional("value", &R::value).write(r::Write::always),
                     r::required("quality", &R::quality), r::required("updated_at", &R::updated_at),
                     r::required("source", &R::source));
}

// Live values by tag name, in byte order of the names.
using LiveValues = std::map<std::string, LiveValue, std::less<>>;

// The live values of one pass by number, as whoever numbered the names gave
// them; none where the pass holds no value under that name.
using LiveCells = std::span<const std::optional<LiveValue>>;
// The number of a name among the cells; none when they hold no cell of it.
// Asked only when the readers' names are resolved, never during a pass.
using CellNumberOf = std::function<std::optional<std::uint32_t>(std::string_view)>;

}  // namespace quarn_core::tag_table
