#pragma once
// Prechecked packages waiting for their apply, under one-time tokens. The
// application state holds the program's table, in memory only: a restart
// empties it. Its lock is held
// only while entries are removed or inserted, never across file work.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "server/backup/project_file_set.hpp"

namespace halvane::backup {

// One prechecked package.
struct PendingImport {
  std::filesystem::path data_dir;  // the apply refuses an entry of another
  std::string source;              // where the package came from, as shown
  // The settings the apply puts in force; none when the set has no collect.json.
  std::optional<quarn_collect::realtime::CollectConfig> collect{};
  std::chrono::steady_clock::time_point created{};
  ProjectFiles files;  // written by the apply
};

// What the table holds at most. Each entry keeps its whole file set (up to
// 256 MiB) and remote prechecks add entries too, so the oldest give way.
struct PendingLimits {
  std::size_t entries = 16;
  std::uint64_t bytes = 1ULL << 30;  // file bytes of all entries together
};

class PendingImports {
 public:
  static constexpr std::chrono::seconds kLifetime{600};

  explicit PendingImports(const quarn_core::Clock& clock = quarn_core::system_clock(),
                          PendingLimits limits = {});

  // Removes expired entries, then the oldest ones for as long as the new
  // entry would pass a limit (logging how many went), then stores it under
  // `token` with the clock's time as its `created`.
  void store(const std::string& token, PendingImport entry);

  // Removes expired entries, then takes the token's entry out: one use only.
  [[nodiscard]] std::optional<PendingImport> take(std::string_view token);

  [[nodiscard]] std::size_t size() const;

 private:
  void drop_expired(std::chrono::steady_clock::time_point now);

  const quarn_core::Clock& clock_;
  PendingLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, PendingImport, std::less<>> entries_;
  std::uint64_t bytes_ = 0;
};

// The file bytes a set holds.
[[nodiscard]] std::uint64_t file_bytes(const ProjectFiles& files);

}  // namespace halvane::backup
