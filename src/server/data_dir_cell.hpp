#pragma once
// The data directory: making it, and the one of the running server for code
// that is handed no state (the assistant-client integration looks for plugins
// there). The cell is empty until serving sets it; the first value set stays.

#include <atomic>
#include <filesystem>

#include "core/error.hpp"

namespace halvane {

// Creates the directory and its parents; an existing one is fine.
[[nodiscard]] quarn_core::Status create_data_dir(const std::filesystem::path& dir);

class DataDirCell {
 public:
  constexpr DataDirCell() = default;
  DataDirCell(const DataDirCell&) = delete;
  DataDirCell& operator=(const DataDirCell&) = delete;

  // False, changing nothing, when a value was set before.
  bool set(const std::filesystem::path& dir);
  // Null while unset.
  [[nodiscard]] const std::filesystem::path* get() const {
    return value_.load(std::memory_order_acquire);
  }

 private:
  // Set once and kept for the life of the process.
  std::atomic<const std::filesystem::path*> value_{nullptr};
};

inline constinit DataDirCell DATA_DIR;

}  // namespace halvane
