#pragma once
// POST /api/plugins/upload: a plugin package sent as the raw body is kept in
// `<plugins>/.staging/uploads` for an install plan to pick up by path. The
// body is spooled to disk and moved into place, never held in memory, and a
// failed store leaves no partial file under the upload's name.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
class SpooledBody;
}  // namespace halvane::http

namespace halvane::plugins_api {

inline constexpr std::string_view kFileNameHeader = "x-file-name";
inline constexpr std::string_view kDefaultUploadName = "plugin.zip";
inline constexpr std::size_t kMaxUploadNameChars = 60;
// Older uploads are removed by the next one.
inline constexpr std::chrono::seconds kUploadKeep{86'400};

// "<plugins>/.staging/uploads".
[[nodiscard]] std::filesystem::path uploads_dir(const std::filesystem::path& plugins_dir);

// The proposed name (the default when absent or not visible ASCII and tab;
// an empty value stays empty), its first 60 characters with everything but
// [A-Za-z0-9._-] as "_", then ".zip" unless it ends so exactly.
[[nodiscard]] std::string upload_name(std::optional<std::string_view> proposed);

// "%Y%m%d%H%M%S-<name>".
[[nodiscard]] std::string upload_file_name(const quarn_core::LocalTime& now, std::string_view name);

// Blocking. Removes the files of `dir` last modified more than kUploadKeep
// before `now`; every failure is skipped.
void prune_uploads(const std::filesystem::path& dir, std::filesystem::file_time_type now);

// Blocking. Moves the spooled body to `target`: a rename, or across file
// systems a copy to a hidden name beside it and then a rename.
[[nodiscard]] quarn_core::Status place_upload(http::SpooledBody body,
                                              const std::filesystem::path& target);

quarn_core::Async<http::Response> upload_zip(const AppState& state, http::Request& request);

}  // namespace halvane::plugins_api
