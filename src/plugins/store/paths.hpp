#pragma once
// Where the plugin store keeps plugins, its own files and the plugin logs,
// and the few helpers every store operation shares. Making the paths touches
// no file; each writer creates the folder it writes into.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/warn_sink.hpp"

namespace quarn_plugins::store {

inline constexpr std::string_view kLogTarget = "quarn_plugins::store";

struct PluginPaths {
  std::filesystem::path plugins_dir;  // <data>/plugins
  std::filesystem::path log_dir;      // <data>/logs/plugins
  // Where the store's warnings go (the server hands in its log); empty drops them.
  quarn_core::WarnSink warn;
  // Stamps the names of kept unreadable files; tests put a manual clock in.
  const quarn_core::Clock* clock = &quarn_core::system_clock();

  [[nodiscard]] static PluginPaths from_data_dir(const std::filesystem::path& data_dir);

  // "<log_dir>/<id>.log"; none for an id that could name another file
  // (empty, or holding "/", "\" or "..").
  [[nodiscard]] std::optional<std::filesystem::path> log_file(std::string_view id) const;
  [[nodiscard]] std::filesystem::path settings_file() const;
  [[nodiscard]] std::filesystem::path registry_download_dir() const;
};

// The first n characters (Unicode scalar values) of a text, or all of it.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace quarn_plugins::store
