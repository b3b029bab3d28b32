#pragma once
// The model connection routes of the assistant page: the view for everyone,
// and saving, clearing and testing the settings (settings_changes/) only for
// requests made on this computer, since those touch the key; the route table
// refuses the others.
#include <string_view>

#include "core/async/async.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace halvane::agent_api {

inline constexpr std::string_view kSaveNotLocal =
    "为保护模型密钥安全，仅允许在本机访问时修改模型连接配置";
inline constexpr std::string_view kClearNotLocal =
    "为保护模型密钥安全，仅允许在本机访问时清除模型连接配置";
inline constexpr std::string_view kProbeNotLocal = "仅允许在本机访问时测试模型连接配置";

// GET /api/agent/model: the view, with the two flags of the local rule.
quarn_core::Async<http::Response> get_model(const AppState& state, http::Request& request);
// PUT /api/agent/model: merges the form with the stored settings and saves.
quarn_core::Async<http::Response> put_model(const AppState& state, http::Request& request);
// DELETE /api/agent/model: removes the settings file.
quarn_core::Async<http::Response> delete_model(const AppState& state, http::Request& request);
// POST /api/agent/model/probe: tests the stored or the submitted settings and
// records the outcome when the stored service is the tested one.
quarn_core::Async<http::Response> probe_model(const AppState& state, http::Request& request);

}  // namespace halvane::agent_api
