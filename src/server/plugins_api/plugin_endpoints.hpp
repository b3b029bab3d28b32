#pragma once
// The plugin page's reads and switches: the list, one plugin with its log
// tail, the log tail alone, the quick questions, switching a plugin on or off
// (open to remote callers) and lending a tool to assistants (this machine only).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::plugins_api {

inline constexpr std::size_t kDetailLogLines = 120;
inline constexpr std::size_t kDefaultLogLines = 200;
inline constexpr std::size_t kMaxLogLines = 1000;

// Switches a plugin or a source on or off.
struct EnableReq {
  bool enabled = false;
};

constexpr auto record_table(std::type_identity<EnableReq>) {
  namespace r = quarn_core::record;
  using R = EnableReq;
  return r::table<R>("EnableReq", r::required("enabled", &R::enabled));
}

// Lends (true) or withdraws (false) one tool; null or absent drops the choice.
struct LendReq {
  std::string tool;
  std::optional<bool> lent;
};

constexpr auto record_table(std::type_identity<LendReq>) {
  namespace r = quarn_core::record;
  using R = LendReq;
  return r::table<R>("LendReq", r::required("tool", &R::tool), r::optional("lent", &R::lent));
}

struct LogsQuery {
  std::optional<std::uint64_t> lines;
};

constexpr auto record_table(std::type_identity<LogsQuery>) {
  namespace r = quarn_core::record;
  using R = LogsQuery;
  return r::table<R>("LogsQuery", r::optional("lines", &R::lines));
}

// The lines a log request asks for: the default without one, 0 as 1, at most
// kMaxLogLines.
[[nodiscard]] std::size_t log_lines_wanted(std::optional<std::uint64_t> lines);

quarn_core::Async<http::Response> list_plugins(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> list_ask(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> get_plugin(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> plugin_logs(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> set_enabled(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> set_tool_lent(const AppState& state, http::Request& request);

}  // namespace halvane::plugins_api
