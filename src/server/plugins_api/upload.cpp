/*
 * Takes a plugin package from a request body to a file in the uploads folder and answers with its
 * path. The body is spooled to disk, checked for a zip's first bytes, and moved to a name made of
 * the local time and the cleaned header value. Old uploads are pruned just before the new one is
 * placed. The spool folder has to be chosen before spooling starts, as it decides whether the move
 * can be a plain rename.
 */
#include "server/plugins_api/upload.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/json/value.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/http/body.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/text/path_text.hpp"

namespace halvane::plugins_api {

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
using quarn_core::Error;
using quarn_core::ErrorKind;

constexpr std::string_view kNotZip = "只收 .zip 压缩包";

bool visible_ascii_or_tab(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative, so the range is tested on the
    // unsigned value.
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

// Path separators are not in the set, so a cleaned name cannot point into another folder.
bool kept_as_is(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

Error os_failure(const std::error_code& ec) { return Error(ErrorKind::internal, ec.message()); }

// The first bytes of the spooled file: a zip starts with "PK" and is at
// least 4 bytes long. Blocking.
bool looks_like_zip(const http::SpooledBody& body) {
  if (body.size() < 4) return false;
  std::ifstream in(body.path(), std::ios::binary);
  char head[2] = {};
  // A file that cannot be opened or is too short fails the read, which makes the whole test false.
  return in.read(head, 2) && head[0] == 'P' && head[1] == 'K';
}

// For target "x.zip" in process 4021 the first name is ".x.zip.part-4021-1". The process id and
// counter keep parallel copies apart, and staying in the target's folder keeps the last rename
// within one file system.
fs::path hidden_beside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() /
         fmt::format(".{}.part-{}-{}", target.filename().string(), ::getpid(), ++counter);
}

// Either `refused` is set and `path` is empty, or the upload is in place at `path`.
struct Stored {
  std::optional<Error> refused;
  fs::path path;
};

}  // namespace

fs::path uploads_dir(const fs::path& plugins_dir) { return plugins_dir / ".staging" / "uploads"; }

std::string upload_name(std::optional<std::string_view> proposed) {
  const std::string_view given =
      proposed && visible_ascii_or_tab(*proposed) ? *proposed : kDefaultUploadName;
  // Cut before the suffix is added, so the result can reach 64 characters. "my pump.zip" becomes
  // "my_pump.zip", "A.ZIP" becomes "A.ZIP.zip", and an empty value ends as ".zip".
  std::string name(given.substr(0, kMaxUploadNameChars));
  for (char& c : name)
    if (!kept_as_is(c)) c = '_';
  if (!name.ends_with(".zip")) name += ".zip";
  return name;
}

std::string upload_file_name(const quarn_core::LocalTime& t, std::string_view name) {
  // The zero-padded fields make names sort by time: 2 January 2024, 03:04:05, with "a.zip" gives
  // "20240102030405-a.zip".
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}-{}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, name);
}

void prune_uploads(const fs::path& dir, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const auto modified = it->last_write_time(entry_ec);
    // A file dated after `now`, as when the clock was set back, is left alone. One exactly 86,400
    // seconds old stays too; a second more and it goes.
    if (entry_ec || modified > now) continue;
    if (now - modified > kUploadKeep) fs::remove(it->path(), entry_ec);
  }
}

quarn_core::Status place_upload(http::SpooledBody body, const fs::path& target) {
  std::error_code ec;
  fs::rename(body.path(), target, ec);
  if (!ec) return {};
  // Only a move across file systems is worth a copy; any other rename error is final.
  if (ec != std::errc::cross_device_link) return std::unexpected(os_failure(ec));
  // Another file system: the copy gets a name no reader looks for, and only
  // the finished file takes the upload's name.
  const fs::path part = hidden_beside(target);
  fs::copy_file(body.path(), part, fs::copy_options::overwrite_existing, ec);
  // A failed copy and a failed rename both leave their error in `ec`, so one cleanup below serves
  // both.
  if (!ec) fs::rename(part, target, ec);
  if (ec) {
    // A separate code, so that the removal cannot overwrite the error to be reported.
    std::error_code ignored;
    fs::remove(part, ignored);
    return std::unexpected(os_failure(ec));
  }
  return {};
}

quarn_core::Async<http::Response> upload_zip(const AppState& state, http::Request& request) {
  const fs::path plugins_dir = state.plugins->paths().plugins_dir;
  const fs::path staging = plugins_dir / ".staging";
  // The route is local-only: a caller on another computer was refused by the
  // router before any byte of the body was read.
  // Spooled below the staging folder when it is there, so that storing the
  // upload is a rename.
  const bool staging_exists = co_await quarn_core::run_blocking([&] {
    std::error_code ec;
    return fs::is_directory(staging, ec);
  });
  // Without the staging folder the body keeps its default spool place, and place_upload may have
  // to copy.
  if (staging_exists) request.body().set_spool_dir(staging);
  auto spooled = co_await request.body().spool();
  if (!spooled) co_return spooled.error().response();

  const std::string name = upload_name(request.headers().first(kFileNameHeader));
  const std::string file_name = upload_file_name(state.plugins->clock().local_now(), name);
  http::SpooledBody body = std::move(*spooled);
  auto stored = co_await quarn_core::run_blocking([&]() -> Stored {
    // Ownership moves into the job, so on a refusal the body is let go on the blocking side and
    // not in the coroutine.
    http::SpooledBody owned = std::move(body);
    // Checked before the uploads folder is created or pruned, so a refused body changes nothing
    // there.
    if (!looks_like_zip(owned)) return {Error(ErrorKind::invalid_input, std::string(kNotZip)), {}};
    const fs::path dir = uploads_dir(plugins_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return {os_failure(ec), {}};
    prune_uploads(dir, fs::file_time_type::clock::now());
    const fs::path target = dir / file_name;
    if (auto placed = place_upload(std::move(owned), target); !placed)
      return {std::move(placed.error()), {}};
    return {std::nullopt, target};
  });
  if (stored.refused) co_return http::error_reply(*stored.refused);
  json::Object reply{{"path", json::Value(text::path_text(stored.path))}};
  co_return http::typed_reply(json::Value(std::move(reply)));
}

}  // namespace halvane::plugins_api
