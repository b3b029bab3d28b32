#pragma once
// A download streamed from a temporary file: each pull is one read of at most
// 64 KiB on the blocking pool, the reply announces the file's size as its
// length, and the file is closed and deleted once its last byte is read, at
// its end, or when a read fails (the transfer is then cut). A download the
// client abandons, or that a stop ends, leaves the file for the export sweep.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/error.hpp"
#include "server/http/body_stream.hpp"

namespace halvane::backup_api {

inline constexpr std::size_t kStreamChunk = 65'536;

// What a download reads from. Blocking.
class DownloadFile {
 public:
  virtual ~DownloadFile() = default;
  // One read call of at most `max` bytes into `into`: how many it gave (0 at
  // the end of the file), or the system's error.
  [[nodiscard]] virtual quarn_core::Result<std::size_t> read_some(char* into, std::size_t max) = 0;
};

// The file at `path` opened for reading, or the system's error. Blocking.
[[nodiscard]] quarn_core::Result<std::unique_ptr<DownloadFile>> open_download_file(
    const std::filesystem::path& path);

// The body of `size` bytes read from `file`, which is `path`.
[[nodiscard]] std::shared_ptr<http::BodyStream> stream_file(std::unique_ptr<DownloadFile> file,
                                                            std::filesystem::path path,
                                                            std::uint64_t size);

}  // namespace halvane::backup_api
