#pragma once
// The receiving side of push: the four signed steps another machine sends
// (hello, precheck, apply, undo) and this machine's own receive settings.
// A signed step checks the head before it asks for the body, and decodes
// nothing before both stages passed; every reply of a verified request is
// signed back, so the sender knows it reached the machine holding the pass
// phrase.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/async/async.hpp"
#include "core/record/fields.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::push_api {

inline constexpr std::string_view kPushVersion = "0.2.0";
inline constexpr std::size_t kFromChars = 60;

// What a caller on another computer is told (the route table refuses it).
inline constexpr std::string_view kSwitchReceiveNotLocal =
    "打开或关闭接收下发只能在服务所在电脑上操作";
inline constexpr std::string_view kRotateKeyNotLocal = "更换接收口令只能在服务所在电脑上操作";

struct InPrecheckQuery {
  std::optional<std::uint8_t> keep_comm{};
  std::optional<std::string> from{};
};

constexpr auto record_table(std::type_identity<InPrecheckQuery>) {
  namespace r = quarn_core::record;
  using R = InPrecheckQuery;
  return r::table<R>("InPrecheckQuery", r::optional("keep_comm", &R::keep_comm),
                     r::optional("from", &R::from));
}

struct TokenBody {
  std::string token;
};

constexpr auto record_table(std::type_identity<TokenBody>) {
  namespace r = quarn_core::record;
  using R = TokenBody;
  return r::table<R>("TokenBody", r::required("token", &R::token));
}

struct UndoBody {
  std::string snapshot;
};

constexpr auto record_table(std::type_identity<UndoBody>) {
  namespace r = quarn_core::record;
  using R = UndoBody;
  return r::table<R>("UndoBody", r::required("snapshot", &R::snapshot));
}

struct EnabledBody {
  bool enabled = false;
};

constexpr auto record_table(std::type_identity<EnabledBody>) {
  namespace r = quarn_core::record;
  using R = EnabledBody;
  return r::table<R>("EnabledBody", r::required("enabled", &R::enabled));
}

// "{from}（{peer}）下发", or "{peer} 下发" without a name.
[[nodiscard]] std::string source_label(std::string_view from, std::string_view peer);

[[nodiscard]] quarn_core::Async<http::Response> in_hello(const AppState& state,
                                                         http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> in_precheck(const AppState& state,
                                                            http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> in_apply(const AppState& state,
                                                         http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> in_undo(const AppState& state,
                                                        http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> get_receive(const AppState& state,
                                                            http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> put_receive(const AppState& state,
                                                            http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> rotate_receive(const AppState& state,
                                                               http::Request& request);

}  // namespace halvane::push_api
