#pragma once
// Where the launcher keeps the server's files, the configuration it writes
// when there is none, and the one key it reads back from it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/environment.hpp"

namespace quarn_launcher {

class Files;

struct LaunchPaths {
  std::filesystem::path root;    // QUARN_DATA_ROOT, else ~/.halvane
  std::filesystem::path data;    // <root>/data, the server's data folder
  std::filesystem::path config;  // <root>/config.toml
};

// The data root's paths: QUARN_DATA_ROOT when set and not empty (taken as it
// is), else `.halvane` in the home folder. An error when neither can be told.
[[nodiscard]] quarn_core::Result<LaunchPaths> launch_paths(const quarn_platform::Environment& env);

// The configuration written when the data root has none. The comment names
// the default place whatever the root is: it is what users are told to edit.
inline constexpr std::string_view kDefaultConfig =
    "# Halvane macOS 独立配置文件（位于 ~/.halvane/config.toml）\n"
    "# 修改后点击菜单「重启后台服务」即可生效。\n"
    "listen = \"127.0.0.1:8620\"\n"
    "data_dir = \"data\"\n"
    "log_level = \"info\"\n"
    "log_retention_days = 14\n";

struct ListenAddress {
  std::string host = "127.0.0.1";
  std::int64_t port = 8620;
  bool operator==(const ListenAddress&) const = default;
};

// Applies every line of `text` that begins with "listen" in file order, so the
// last usable one wins; host and port are taken independently, the port only
// within 1-65535. Nothing is reset first: a file without a usable line keeps
// the earlier address. A listen line that gives neither a host nor a port is
// the error (naming its line), with the lines before it applied.
[[nodiscard]] quarn_core::Status scan_listen(std::string_view text, ListenAddress& address);

// "http://<host>:<port>" with the wildcard hosts 0.0.0.0 and :: reached on
// 127.0.0.1; no trailing slash.
[[nodiscard]] std::string base_url(const ListenAddress& address);

// Creates the root and its data folder, writes the default configuration when
// there is none, then scans it. A root that cannot be made a folder (a file
// stands there) is the error, and so is an unreadable listen line; an absent
// or unreadable file keeps the address.
[[nodiscard]] quarn_core::Status prepare_paths(Files& files, const LaunchPaths& paths,
                                               ListenAddress& address);

}  // namespace quarn_launcher
