#pragma once
// The server end of a plugin page's bridge (one call of the plugin's own tool)
// and the address of a foreign-form plugin's own local page. Callers from
// other computers may use only the tools the plugin marks read-only, and never
// the local page, which is served on this computer's loopback.

#include <string>
#include <type_traits>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/record/fields.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::plugins_api {

struct UiCallReq {
  std::string tool;
  quarn_core::json::Value arguments;  // an object is passed on; anything else becomes {}

  friend bool operator==(const UiCallReq&, const UiCallReq&) = default;
};

constexpr auto record_table(std::type_identity<UiCallReq>) {
  namespace r = quarn_core::record;
  using R = UiCallReq;
  return r::table<R>("UiCallReq", r::required("tool", &R::tool),
                     r::defaulted("arguments", &R::arguments));
}

struct UiCallReply {
  bool ok = true;  // a tool's own error (isError) still arrives here
  quarn_core::json::Value result;
};

constexpr auto record_table(std::type_identity<UiCallReply>) {
  namespace r = quarn_core::record;
  using R = UiCallReply;
  return r::table<R>("UiCallReply", r::required("ok", &R::ok), r::required("result", &R::result));
}

struct UiUrlReply {
  std::string url;
};

constexpr auto record_table(std::type_identity<UiUrlReply>) {
  namespace r = quarn_core::record;
  using R = UiUrlReply;
  return r::table<R>("UiUrlReply", r::required("url", &R::url));
}

// The outcome of the plugin's side: the tool's result or address, or the
// host's failure with its kind and text as the host made them.
template <class T>
using PluginSide = quarn_core::Result<T>;

// The route's own refusals, then the call. Refusals: not_found (no plugin,
// no such tool), invalid_input (no page, disabled), forbidden (a writing tool
// from another computer); then the tool's result as the host returns it.
[[nodiscard]] quarn_core::Async<quarn_core::Result<PluginSide<quarn_core::json::Value>>>
call_page_tool(const AppState& state, std::string id, UiCallReq request, bool local);

// The same for the loopback address the plugin's UI tool reports. Refusals:
// not_found, invalid_input (no UI tool, disabled), forbidden (another
// computer); then the call, whose result without a local address fails
// upstream.
[[nodiscard]] quarn_core::Async<quarn_core::Result<PluginSide<std::string>>> ui_tool_address(
    const AppState& state, std::string id, bool local);

}  // namespace halvane::plugins_api
