#pragma once
// Texts that screen records take when a key is absent.

#include <string>

namespace quarn_core::screen {

// The kind of a unit read without one ("generic").
[[nodiscard]] inline std::string default_unit_kind() { return "generic"; }
// The stored run state of a unit read without one ("run").
[[nodiscard]] inline std::string default_status() { return "run"; }
// What a link carries when it does not say ("material").
[[nodiscard]] inline std::string default_medium() { return "material"; }
// The kind of a link read without one ("flow").
[[nodiscard]] inline std::string default_link_kind() { return "flow"; }
// The colour theme of a canvas read without one ("dark").
[[nodiscard]] inline std::string default_theme() { return "dark"; }

}  // namespace quarn_core::screen
