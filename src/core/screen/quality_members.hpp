#pragma once
// The quality of a live value as written by replies and tool results: the
// `quality` member (the key and the word) and the word alone as a value.

#include "core/json/value.hpp"
#include "core/record/member.hpp"
#include "core/screen/point_words.hpp"

namespace quarn_core::screen {

template <class Sink>
void write_quality(Sink& sink, PointQuality quality) {
  record::member(sink, "quality", quality);
}

[[nodiscard]] inline json::Value quality_value(PointQuality quality) {
  return record::to_value(quality);
}

}  // namespace quarn_core::screen
