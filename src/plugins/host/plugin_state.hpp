#pragma once
// The state word of one installed plugin: stored as a number, written in JSON
// as a word, shown to people as a label.

#include <cstdint>
#include <string_view>

namespace quarn_plugins::host {

enum class PluginState : std::uint8_t {
  declarative = 0,  // no program: nothing to run
  disabled = 1,     // only ever shown, never stored
  stopped = 2,
  running = 3,
  restarting = 4,
  faulted = 5,
  broken = 6,  // the manifest could not be read
};

[[nodiscard]] std::string_view state_word(PluginState state);
[[nodiscard]] std::string_view state_label(PluginState state);

}  // namespace quarn_plugins::host
