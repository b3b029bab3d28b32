#pragma once
// The sending side as the console sees it: the machines this one pushes to
// (list, add after a live hello, delete, test) and the three steps of a push
// to one of them (precheck, apply, undo). All but the list answer this
// computer only; the list shows a remote caller nothing. Every call to a peer
// goes through the sender, so every reply it passes on was signed by the peer.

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

// What a caller on another computer is told (the route table refuses it).
inline constexpr std::string_view kAddTargetNotLocal = "添加下发目标只能在服务所在电脑上操作";
inline constexpr std::string_view kDeleteTargetNotLocal = "删除下发目标只能在服务所在电脑上操作";
inline constexpr std::string_view kTestTargetNotLocal = "试连下发目标只能在服务所在电脑上操作";
inline constexpr std::string_view kPushNotLocal = "下发工程只能在服务所在电脑上操作";
inline constexpr std::string_view kUndoPushNotLocal = "撤销下发只能在服务所在电脑上操作";

struct AddTarget {
  std::string name{};
  std::string url;
  std::string key;
};

constexpr auto record_table(std::type_identity<AddTarget>) {
  namespace r = quarn_core::record;
  using R = AddTarget;
  return r::table<R>("AddTarget", r::defaulted("name", &R::name), r::required("url", &R::url),
                     r::required("key", &R::key));
}

struct OutPrecheck {
  std::string target;
  bool keep_comm = true;  // the peer keeps its own communication settings
};

constexpr auto record_table(std::type_identity<OutPrecheck>) {
  namespace r = quarn_core::record;
  using R = OutPrecheck;
  return r::table<R>("OutPrecheck", r::required("target", &R::target),
                     r::defaulted("keep_comm", &R::keep_comm));
}

struct OutApply {
  std::string target;
  std::string token;
};

constexpr auto record_table(std::type_identity<OutApply>) {
  namespace r = quarn_core::record;
  using R = OutApply;
  return r::table<R>("OutApply", r::required("target", &R::target),
                     r::required("token", &R::token));
}

struct OutUndo {
  std::string target;
  std::string snapshot;
};

constexpr auto record_table(std::type_identity<OutUndo>) {
  namespace r = quarn_core::record;
  using R = OutUndo;
  return r::table<R>("OutUndo", r::required("target", &R::target),
                     r::required("snapshot", &R::snapshot));
}

// The list of targets with this machine's name; a caller on another computer
// is shown remote_targets_view (the route table answers it).
[[nodiscard]] quarn_core::Async<http::Response> list_targets(const AppState& state,
                                                             http::Request& request);
[[nodiscard]] http::Response remote_targets_view();
[[nodiscard]] quarn_core::Async<http::Response> add_target(const AppState& state,
                                                           http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> delete_target(const AppState& state,
                                                              http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> test_target(const AppState& state,
                                                            http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> out_precheck(const AppState& state,
                                                             http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> out_apply(const AppState& state,
                                                          http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> out_undo(const AppState& state,
                                                         http::Request& request);

}  // namespace halvane::push_api
