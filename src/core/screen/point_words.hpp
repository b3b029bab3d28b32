#pragma once
// Enumerations of screen points and live values, with their words in declared
// order.

#include <cstdint>
#include <type_traits>

#include "core/record/words.hpp"

namespace quarn_core::screen {

enum class PointAccess : std::uint8_t { read_only, read_write };
enum class PointQuality : std::uint8_t {
  not_inited,
  good,
  uncertain,
  not_exist,
  not_format,
  device_disconnect,
  bad,
};

constexpr auto word_table(std::type_identity<PointAccess>) {
  return record::words<PointAccess>("read_only", "read_write");
}
constexpr auto word_table(std::type_identity<PointQuality>) {
  return record::words<PointQuality>("not_inited", "good", "uncertain", "not_exist", "not_format",
                                     "device_disconnect", "bad");
}

// Severity of a quality, 0 the best: combined qualities (a calculated tag from
// its inputs, a history bucket from its samples) take the worst. The order
// differs from the declared one: device_disconnect is worse than bad.
constexpr int quality_rank(PointQuality q) {
  switch (q) {
    case PointQuality::good:
      return 0;
    case PointQuality::uncertain:
      return 1;
    case PointQuality::not_inited:
      return 2;
    case PointQuality::not_format:
      return 3;
    case PointQuality::not_exist:
      return 4;
    case PointQuality::bad:
      return 5;
    case PointQuality::device_disconnect:
      return 6;
  }
  return 5;
}

// The worse of two qualities by rank.
constexpr PointQuality worst_of(PointQuality a, PointQuality b) {
  return quality_rank(b) > quality_rank(a) ? b : a;
}

}  // namespace quarn_core::screen
