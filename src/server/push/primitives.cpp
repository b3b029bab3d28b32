#include "server/push/primitives.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "core/hash/sha256.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/peer/known_host.hpp"

namespace halvane::push {

using quarn_core::ErrorKind;

quarn_core::Result<Nonce> new_nonce(const os::RandomBytes& random) {
  Nonce out{};
  if (auto drawn = random(out); !drawn)
    return quarn_core::fail(ErrorKind::internal,
                            fmt::format("系统安全随机数不可用：{}", drawn.error().joined()));
  return out;
}

std::string hex_lower(std::string_view bytes) { return quarn_core::hash::lower_hex(bytes); }

std::string hex_lower(const Nonce& bytes) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string now_text(const quarn_core::Clock& clock) {
  return quarn_core::local_date_time_text(clock.local_now());
}

std::string host_name_of(std::optional<std::string_view> computer_name,
                         std::string_view machine_name) {
  std::string name;
  if (computer_name && !quarn_core::text::trim(*computer_name).empty()) {
    name = quarn_core::text::to_utf8_lossy(*computer_name);
  } else {
    name = std::string(quarn_core::text::trim(quarn_core::text::to_utf8_lossy(machine_name)));
  }
  if (name.empty()) name = kUnnamedMachine;
  return std::string(quarn_core::text::cut_chars(name, kHostNameChars));
}

const std::string& host_name() {
  // A function-local static is made once even when first reached by several
  // threads together.
  static const std::string name = [] {
    const char* env = std::getenv("COMPUTERNAME");
    std::optional<std::string_view> computer;
    if (env != nullptr) computer = env;
    return host_name_of(computer, peer::system_host_name());
  }();
  return name;
}

namespace {

std::string_view drop_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

quarn_core::Result<std::string> normalize_peer_url(std::string_view text) {
  std::string_view s = drop_trailing_slashes(quarn_core::text::trim(text));
  if (s.empty()) return quarn_core::fail(ErrorKind::invalid_input, std::string(kPeerUrlEmpty));
  if (s.ends_with("/mcp")) {
    s = drop_trailing_slashes(s.substr(0, s.size() - 4));
    if (s.empty()) return quarn_core::fail(ErrorKind::invalid_input, std::string(kPeerUrlEmpty));
  }
  std::string scheme = "http";
  std::string_view rest = s;
  if (const auto sep = s.find("://"); sep != std::string_view::npos) {
    if (sep == 0) return quarn_core::fail(ErrorKind::invalid_input, std::string(kPeerUrlScheme));
    scheme = quarn_core::text::to_ascii_lower(s.substr(0, sep));
    rest = s.substr(sep + 3);
  }
  if (scheme != "http" && scheme != "https")
    return quarn_core::fail(ErrorKind::invalid_input, std::string(kPeerUrlScheme));
  if (rest.find_first_of("/@?#") != std::string_view::npos)
    return quarn_core::fail(ErrorKind::invalid_input, std::string(kPeerUrlExtra));
  const bool has_port = rest.starts_with('[') ? rest.find("]:") != std::string_view::npos
                                              : rest.find(':') != std::string_view::npos;
  std::string out = fmt::format("{}://{}", scheme, rest);
  if (!has_port)
    fmt::format_to(std::back_inserter(out), ":{}",
                   scheme == "https" ? kDefaultHttpsPort : kDefaultHttpPort);
  return out;
}

}  // namespace halvane::push
