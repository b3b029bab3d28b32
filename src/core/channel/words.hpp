#pragma once
// Enumerations of channels and of the collection settings, with their words in
// declared order.

#include <cstdint>
#include <type_traits>

#include "core/record/words.hpp"

namespace quarn_core::channel {

enum class ChannelKind : std::uint8_t { sim, ulto, plugin_driver };
enum class DatasourceMode : std::uint8_t { sim, ulto };

constexpr auto word_table(std::type_identity<ChannelKind>) {
  return record::words<ChannelKind>("sim", "ulto", "plugin_driver");
}
constexpr auto word_table(std::type_identity<DatasourceMode>) {
  return record::words<DatasourceMode>("sim", "ulto");
}

}  // namespace quarn_core::channel
