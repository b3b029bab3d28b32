/*
 * Looks up environment variables through a function held by each Environment: process() asks the
 * live environment at every lookup, while of() searches a map it owns. Both give nullopt for an
 * unset name, and text() filters what raw() returns.
 */
#include "server/main/environment.hpp"

#include <cstdlib>

#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace halvane::main {

Environment Environment::process() {
  return Environment([](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    // Copied because getenv returns a pointer into storage that a later change of the environment
    // may overwrite.
    return std::string(v);
  });
}

Environment Environment::of(std::map<std::string, std::string> vars) {
  return Environment(
      [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      });
}

std::optional<std::string> Environment::text(const std::string& name) const {
  const auto v = raw(name);
  if (!v || !quarn_core::text::is_valid_utf8(*v)) return std::nullopt;
  const auto trimmed = quarn_core::text::trim_white_space(*v);
  // A value of white space alone counts as unset: " /srv " gives "/srv", "  " gives nullopt.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace halvane::main
