#pragma once
// `install-cli`: a symbolic link named "quarn" to this program, so that the
// command-line client can be called by its short name. Safe to repeat: a
// current link is kept, a stale one replaced, anything else left alone.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "core/record/fields.hpp"
#include "platform/environment.hpp"

namespace halvane::main {

using quarn_platform::Environment;

struct InstallCliResult {
  bool ok = false;
  std::optional<bool> changed;
  std::optional<std::string> error;
  std::optional<std::string> note;
  std::optional<std::string> path;
  // Left out when unset; null when set to an unreadable target.
  std::optional<std::optional<std::string>> target;

  // One line of compact JSON, keys in byte order, no line feed.
  [[nodiscard]] std::string to_json() const;
};

// Declared in byte order: the line is read by scripts that expect it.
constexpr auto record_table(std::type_identity<InstallCliResult>) {
  namespace r = quarn_core::record;
  using R = InstallCliResult;
  return r::table<R>("InstallCliResult", r::optional("changed", &R::changed),
                     r::optional("error", &R::error), r::optional("note", &R::note),
                     r::required("ok", &R::ok), r::optional("path", &R::path),
                     r::optional("target", &R::target));
}

// The link installation itself, for a given program path (or the failure to
// find it).
[[nodiscard]] InstallCliResult install_cli_result(
    const std::optional<std::filesystem::path>& dir, bool if_missing, const Environment& env,
    const quarn_core::Result<std::filesystem::path>& program);

// Installs the link for this program and prints the result line to `out`;
// returns the exit status (0 when ok).
int install_cli(const std::optional<std::filesystem::path>& dir, bool if_missing,
                const Environment& env, std::ostream& out);

}  // namespace halvane::main
