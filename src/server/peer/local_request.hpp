#pragma once
// Whether a request may touch this machine itself (assistant configuration,
// folders, backups): it must come from a loopback peer and name this machine in
// its Host header, and the server must not run as a Windows service.

#include "core/error.hpp"
#include "server/http/headers.hpp"

#include <string>
#include <string_view>

namespace halvane::peer {

inline constexpr std::string_view kWindowsServiceMode = "windows_service";

inline constexpr std::string_view kWindowsServiceRefusal =
    "当前服务运行在 Windows 系统服务模式下，无法直接写入你个人电脑上的 AI "
    "助手配置；请点击「复制指令」贴给 AI 助手，或在本机桌面版中填入此服务地址一键接入。";

// The remote refusal with the Host value in its parentheses.
[[nodiscard]] std::string remote_refusal(std::string_view host);

// After trimming white space: `localhost` (any case), a dotted-quad IPv4 address
// in 127.0.0.0/8, or `[::1]`, each with an optional `:port` of digits.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// Printable ASCII or tab only, as a header value may hold.
[[nodiscard]] bool is_visible_text(std::string_view v);

// Allowed, or refused (forbidden) with the text to show. A missing, empty or
// non-text Host is refused like a foreign one.
// Whether a request came from this computer: the peer the middleware stamped is
// loopback and the Host header passes is_loopback_host. A request without Host
// is not local. Decides who may prepare and apply plugin and push plans, export
// with data, and the other machine-only actions.
[[nodiscard]] bool is_local_request(const http::HeaderMap& headers);

[[nodiscard]] quarn_core::Status local_manage_check(std::string_view run_mode,
                                                    const http::HeaderMap& headers);

}  // namespace halvane::peer
