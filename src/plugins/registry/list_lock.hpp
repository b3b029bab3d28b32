#pragma once
// The process-wide lock of one list file of one plugins folder, by the
// folder's canonical path: two spellings of one folder share it.

#include <filesystem>
#include <mutex>
#include <string_view>

namespace quarn_plugins::registry {

[[nodiscard]] std::mutex& list_lock(const std::filesystem::path& plugins_dir,
                                    std::string_view file_name);

}  // namespace quarn_plugins::registry
