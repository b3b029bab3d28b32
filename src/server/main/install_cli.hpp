#pragma once
// `install-cli`: a symbolic link named "quarn" to this program, so that the
// command-line client can be called by its short name. Safe to repeat: a
// current link is kept, a stale one replaced, anything else left alone.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "core/error.hpp"
#include "server/main/environment.hpp"

namespace halvane::main {

struct InstallCliResult {
  bool ok = false;
  std::optional<bool> changed;
  std::optional<std::string> error;
  std::optional<std::string> note;
  std::optional<std::string> path;
  bool has_target = false;
  std::optional<std::string> target;  // null in the JSON when has_target and empty

  // One line of compact JSON, keys in byte order, no line feed.
  [[nodiscard]] std::string to_json() const;
};

// The running executable, canonical.
[[nodiscard]] quarn_core::Result<std::filesystem::path> program_path();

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
