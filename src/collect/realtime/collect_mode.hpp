#pragma once
// The legacy data source of the collection settings, with the names it has in
// log lines ("Sim", "Ulto"); its JSON words are "sim" and "ulto".

#include <string_view>

#include "core/channel/words.hpp"

namespace quarn_collect::realtime {

using CollectMode = quarn_core::channel::DatasourceMode;

[[nodiscard]] constexpr std::string_view debug_name(CollectMode mode) {
  return mode == CollectMode::ulto ? "Ulto" : "Sim";
}

}  // namespace quarn_collect::realtime
