/*
 * Works out where the server's files lie and which address it listens on. launch_paths derives the
 * folders from the environment; prepare_paths creates them, writes a default configuration if
 * needed and hands the text to scan_listen, which updates the address in place. base_url then
 * turns that address into one a client can connect to.
 */
#include "launcher/core/paths.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <cctype>

#include "core/text/white_space.hpp"
#include "launcher/core/files.hpp"
#include "platform/user_paths.hpp"

namespace quarn_launcher {

using quarn_core::ErrorKind;

// Only derives the paths and touches no file; prepare_paths does that.
quarn_core::Result<LaunchPaths> launch_paths(const quarn_platform::Environment& env) {
  std::filesystem::path root;
  // Taken as set, without trimming or tilde expansion: the server reads the
  // same variable and must find the same folder.
  if (auto set = env.raw("QUARN_DATA_ROOT"); set && !set->empty()) {
    root = *set;
  } else if (auto home = quarn_platform::home_folder(env)) {
    root = std::filesystem::path(*home) / ".halvane";
  } else {
    return quarn_core::fail(ErrorKind::not_found, "找不到用户主目录（HOME 未设置）");
  }
  return LaunchPaths{.root = root, .data = root / "data", .config = root / "config.toml"};
}

namespace {

// Strips any run of either quote from both ends without matching them up, so a lone quote on one
// side goes too.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// Leading white space skipped, leading digits read; 0 without digits. Kept
// within range so that a long run of digits cannot overflow.
std::int64_t leading_integer(std::string_view s) {
  // The casts to unsigned char are needed because isspace and isdigit are undefined for negative
  // char values.
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  std::int64_t value = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    value = value * 10 + (s[i] - '0');
    // For 99999999 this returns 9999999 after seven digits, which is already far beyond any port,
    // so the caller rejects it just the same.
    if (value > 1'000'000) return value;
  }
  return value;
}

}  // namespace

quarn_core::Status scan_listen(std::string_view text, ListenAddress& address) {
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = quarn_core::text::trim(line);
    // A commented-out line begins with `#` after trimming and is passed over here.
    if (!line.starts_with("listen")) continue;
    const auto unusable = [&] {
      return quarn_core::fail(ErrorKind::invalid_input,
                              fmt::format("config.toml 第 {} 行的 listen 无法读取：{}", line_no, line));
    };
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return unusable();
    const std::string_view value = trim_quotes(quarn_core::text::trim(line.substr(eq + 1)));
    // The last colon is the one before the port, so `:::8620` gives the host `::` and port 8620.
    const std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return unusable();
    const std::string_view host = value.substr(0, colon);
    const std::int64_t port = leading_integer(value.substr(colon + 1));
    const bool port_ok = port >= 1 && port <= 65535;
    // `:9000` changes the port only and `localhost:0` the host only, while `:70000` offers neither
    // and is the error.
    if (host.empty() && !port_ok) return unusable();
    if (!host.empty()) address.host = std::string(host);
    if (port_ok) address.port = port;
  }
  return {};
}

std::string base_url(const ListenAddress& address) {
  const bool wildcard = address.host == "0.0.0.0" || address.host == "::";
  return fmt::format("http://{}:{}", wildcard ? "127.0.0.1" : address.host, address.port);
}

quarn_core::Status prepare_paths(Files& files, const LaunchPaths& paths, ListenAddress& address) {
  if (auto made = files.create_directories(paths.root); !made)
    return std::unexpected(std::move(made.error()).context(
        fmt::format("数据目录不可用：{}", paths.root)));
  // The server makes its data folder itself; a failure here shows there.
  (void)files.create_directories(paths.data);
  // A failed write is not reported: the read below then finds nothing and the address stays as it
  // was.
  if (!files.exists(paths.config)) (void)files.write_atomic(paths.config, kDefaultConfig);
  auto text = files.read(paths.config);
  if (!text || text->empty()) return {};
  return scan_listen(*text, address);
}

}  // namespace quarn_launcher
