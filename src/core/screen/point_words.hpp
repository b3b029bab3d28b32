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

}  // namespace quarn_core::screen
