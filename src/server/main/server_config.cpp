/*
 * Works out the start-up settings by layers: built-in and environment defaults, then a TOML file,
 * then command-line options. resolve_settings picks the file and load_config_file reads it; decode
 * checks the text and applies its keys one by one onto a ServerConfig that already holds the
 * defaults. A relative data directory stays as written until resolve_settings anchors it. The
 * first problem found ends the load with an error.
 */
#include "server/main/server_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "core/expected_list.hpp"
#include "core/json/describe.hpp"
#include "server/os/read_file.hpp"
#include "server/text/path_text.hpp"
#include "server/text/toml_guard.hpp"

namespace halvane::main {

namespace fs = std::filesystem;
using quarn_core::Error;
using quarn_core::Result;

namespace {

// This list feeds only the text of the unknown-key error; a new key also needs its branch in
// decode_key.
constexpr std::array<std::string_view, 4> kConfigKeys = {"listen", "data_dir", "log_level",
                                                         "log_retention_days"};

// How a decoding message names the value it found.
std::string describe(const toml::node& node) {
  namespace json = quarn_core::json;
  if (const auto* s = node.as_string()) return json::found_string(s->get());
  if (const auto* i = node.as_integer()) return json::found_integer(i->get());
  if (const auto* f = node.as_floating_point()) return json::found_float(f->get());
  if (const auto* b = node.as_boolean()) return json::found_boolean(b->get());
  if (node.is_array()) return std::string(json::kFoundSequence);
  if (node.is_table()) return std::string(json::kFoundMap);
  // The remaining value kinds, date, time and date-time, share this one word.
  return "datetime";
}

// For a value of the wrong TOML type; a value of the right type but outside its range gets
// "invalid value" in decode_key instead.
Error invalid_type(const toml::node& node, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// Applies one top-level key onto `cfg`.
std::optional<Error> decode_key(std::string_view key, const toml::node& node, ServerConfig& cfg) {
  if (key == "listen") {
    const auto* s = node.as_string();
    if (!s) return invalid_type(node, "socket address");
    const auto addr = quarn_core::net::SocketAddress::parse(s->get());
    if (!addr)
      return Error(fmt::format("invalid value: {}, expected socket address", describe(node)));
    cfg.listen = *addr;
  } else if (key == "data_dir") {
    const auto* s = node.as_string();
    if (!s) return invalid_type(node, "a string");
    // Kept as written, relative or not; resolve_settings joins a relative path to the
    // configuration file's folder.
    cfg.data_dir = fs::path(s->get());
  } else if (key == "log_level") {
    const auto* s = node.as_string();
    if (!s) return invalid_type(node, "a string");
    cfg.log_level = s->get();
  } else if (key == "log_retention_days") {
    const auto* i = node.as_integer();
    if (!i) return invalid_type(node, "u32");
    const std::int64_t v = i->get();
    // TOML integers are signed 64-bit, so the range is checked before narrowing: -1 and 4294967296
    // are refused, 0 and 4294967295 pass and the cast loses nothing.
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
      return Error(fmt::format("invalid value: {}, expected u32", describe(node)));
    cfg.log_retention_days = static_cast<std::uint32_t>(v);
  } else {
    return ServerConfig::unknown_field_error(key);
  }
  return std::nullopt;
}

Result<ServerConfig> decode(std::string_view text, const Environment& env) {
  // toml++ 3.3.0 would reach undefined behaviour on these texts.
  if (const auto trap = text::toml_reader_trap(text))
    return std::unexpected(Error(text::toml_trap_message(*trap)));
  toml::table table;
  try {
    // Parse failures arrive as exceptions and leave as error values carrying line and column, so
    // callers handle a single kind of failure.
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(
        Error(fmt::format("{} at line {} column {}", e.description(), at.line, at.column)));
  }
  // Keys in document order, so the first problem in the file is the one named.
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  // The entries point into `table`, which must stay alive and unchanged until the decoding loop
  // ends.
  for (const auto& [key, node] : table) entries.emplace_back(key.str(), &node);
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    const auto& pa = table.get(a.first)->source().begin;
    const auto& pb = table.get(b.first)->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  // Starting from the defaults is what gives absent keys their values.
  ServerConfig cfg = ServerConfig::defaults(env);
  for (const auto& [key, node] : entries)
    if (auto err = decode_key(key, *node, cfg)) return std::unexpected(std::move(*err));
  return cfg;
}

}  // namespace

ServerConfig ServerConfig::defaults(const Environment& env) {
  ServerConfig cfg;
  cfg.listen = quarn_core::net::SocketAddress::v4({127, 0, 0, 1}, 8620);
  // QUARN_DATA_DIR names the data directory itself, whereas QUARN_DATA_ROOT moves the root above
  // it: with a root of /srv/h the default is /srv/h/data.
  if (auto dir = env.text("QUARN_DATA_DIR"))
    cfg.data_dir = fs::path(*dir);
  else
    cfg.data_dir = data_root(env) / "data";
  cfg.log_level = "info";
  cfg.log_retention_days = 14;
  return cfg;
}

Error ServerConfig::unknown_field_error(std::string_view key) {
  return Error(
      fmt::format("unknown field `{}`, expected {}", key, quarn_core::expected_list(kConfigKeys)));
}

fs::path data_root(const Environment& env) {
  fs::path root;
  if (auto r = env.text("QUARN_DATA_ROOT")) {
    root = fs::path(*r);
  } else if (auto home = env.text("HOME")) {
    root = fs::path(*home) / ".halvane";
  } else {
    // raw() does not drop an empty value, so emptiness is tested here; otherwise the root would
    // become the relative path "halvane".
    const auto tmp = env.raw("TMPDIR");
    root = fs::path(tmp && !tmp->empty() ? *tmp : "/tmp") / "halvane";
  }
  // A relative root would otherwise be applied twice to the default data
  // directory, which is itself joined onto the root.
  if (root.is_relative()) {
    std::error_code ec;
    auto abs = fs::absolute(root, ec);
    // If the working directory cannot be determined, the relative root is kept rather than
    // reported.
    if (!ec) root = std::move(abs);
  }
  return root;
}

Result<ServerConfig> load_config_file(const fs::path& path, const Environment& env) {
  const std::string shown = text::path_text(path);
  auto bytes = os::read_file(path);
  if (!bytes)
    return std::unexpected(
        std::move(bytes.error()).context(fmt::format("读取配置文件失败：{}", shown)));
  // Checked before decoding, so that the parser and the error texts built from the file work on
  // valid UTF-8.
  if (!quarn_core::text::is_valid_utf8(*bytes))
    return std::unexpected(
        Error("file is not valid UTF-8 text").context(fmt::format("读取配置文件失败：{}", shown)));
  auto cfg = decode(*bytes, env);
  if (!cfg)
    return std::unexpected(
        std::move(cfg.error()).context(fmt::format("配置文件格式不对：{}", shown)));
  return cfg;
}

Result<ServerConfig> resolve_settings(const std::optional<fs::path>& config,
                                      const std::optional<fs::path>& data_dir,
                                      const std::optional<quarn_core::net::SocketAddress>& listen,
                                      const Environment& env) {
  // The --config option wins over QUARN_CONFIG, which wins over config.toml in the data root. A
  // file named by either of the first two must be readable, or the start fails.
  std::optional<fs::path> file = config;
  if (!file) {
    if (auto c = env.text("QUARN_CONFIG")) {
      file = fs::path(*c);
    } else {
      const fs::path candidate = data_root(env) / "config.toml";
      std::error_code ec;
      // The default file is optional: when it is not there, the defaults apply without an error.
      if (fs::is_regular_file(candidate, ec)) file = candidate;
    }
  }

  ServerConfig cfg;
  fs::path folder;
  if (file) {
    auto loaded = load_config_file(*file, env);
    if (!loaded) return loaded;
    cfg = std::move(*loaded);
    std::error_code ec;
    // Links are followed, so relative paths count from the real file's folder. If /etc/h.toml
    // links to /srv/h/config.toml, data_dir = "data" means /srv/h/data. When resolving fails, the
    // folder of the path as given is used.
    const fs::path canonical = fs::canonical(*file, ec);
    folder = ec ? file->parent_path() : canonical.parent_path();
  } else {
    cfg = ServerConfig::defaults(env);
    folder = data_root(env);
  }

  if (listen) cfg.listen = *listen;
  // A --data-dir value is used unchanged, so a relative one counts from the working directory. A
  // relative one from the file or QUARN_DATA_DIR is joined to `folder`.
  if (data_dir)
    cfg.data_dir = *data_dir;
  else if (!cfg.data_dir.is_absolute())
    cfg.data_dir = folder / cfg.data_dir;
  return cfg;
}

}  // namespace halvane::main
