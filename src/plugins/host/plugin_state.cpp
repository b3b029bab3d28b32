/*
 * Finds a plugin state's word and label in one table indexed by its number.
 */
#include "plugins/host/plugin_state.hpp"

#include <array>

namespace quarn_plugins::host {
namespace {

struct StateText {
  std::string_view word;
  std::string_view label;
};

// Row order must match the enumerators' numbers: faulted, 5, reads the sixth row.
constexpr std::array<StateText, 7> kStates{{
    {"declarative", "已启用（声明式）"},
    {"disabled", "已停用"},
    {"stopped", "待启动"},
    {"running", "运行中"},
    {"restarting", "重启中"},
    {"faulted", "故障"},
    {"broken", "说明书损坏"},
}};

// A number past the table, such as 9, reads as broken, the last row.
const StateText& text_of(PluginState state) {
  const auto n = static_cast<std::size_t>(state);
  return kStates[n < kStates.size() ? n : kStates.size() - 1];
}

}  // namespace

std::string_view state_word(PluginState state) { return text_of(state).word; }
std::string_view state_label(PluginState state) { return text_of(state).label; }

}  // namespace quarn_plugins::host
