/*
 * Passes the server's whole-file reads straight on to core's functions, adding no checks,
 * conversion or state, so results and errors reach the caller as core gives them.
 */
#include "server/os/read_file.hpp"

#include "core/fs/read_file.hpp"

namespace halvane::os {

quarn_core::Result<std::string> read_file(const std::filesystem::path& path) {
  return quarn_core::fs::read_whole_file(path);
}

quarn_core::Result<std::optional<std::string>> read_file_if_present(
    const std::filesystem::path& path) {
  return quarn_core::fs::read_file_if_present(path);
}

quarn_core::Result<std::string> read_regular_file_at_most(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes) {
  return quarn_core::fs::read_regular_file_at_most(path, max_bytes);
}

}  // namespace halvane::os
