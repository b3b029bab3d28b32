#pragma once
// The status line and splash texts, and the splash page that shows them.

#include <string>
#include <string_view>

namespace quarn_launcher::texts {

inline constexpr std::string_view kStatusStarting = "状态：正在启动服务…";
inline constexpr std::string_view kStatusMissingProgram = "状态：缺少内嵌服务端程序";
inline constexpr std::string_view kStatusTimedOut = "状态：启动超时，请打开日志目录查看";
inline constexpr std::string_view kStatusRestarting = "状态：正在重启后台服务…";

inline constexpr std::string_view kSplashStarting = "正在启动本地 QUARN 监控服务…";
inline constexpr std::string_view kSplashRestarting = "正在重启本地 QUARN 监控服务…";
inline constexpr std::string_view kSplashMissingProgram = "缺少内嵌服务端程序，请重新安装应用。";
inline constexpr std::string_view kSplashTimedOut =
    "本地服务端启动超时，请通过菜单打开 ~/.halvane 查看日志。";

[[nodiscard]] std::string status_attached(std::string_view version, long long port);
[[nodiscard]] std::string status_running(std::string_view version, long long port,
                                         long long screens);
[[nodiscard]] std::string status_start_failed(std::string_view reason);
[[nodiscard]] std::string status_stopped(int code);
[[nodiscard]] std::string splash_start_failed(std::string_view reason);

// `text` with &, <, >, " and ' as entities.
[[nodiscard]] std::string html_escape(std::string_view text);

// The self-contained splash page around `message`, which is escaped: it may
// carry a system error text.
[[nodiscard]] std::string splash_page(std::string_view message);

}  // namespace quarn_launcher::texts
