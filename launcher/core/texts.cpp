/*
 * Builds the launcher's status and splash strings with fmt. Each function returns a new string and
 * keeps no state. splash_page alone makes HTML and passes its message through html_escape; the
 * plain status and splash lines come back unescaped.
 */
#include "launcher/core/texts.hpp"

#include <fmt/format.h>

namespace quarn_launcher::texts {

std::string status_attached(std::string_view version, long long port) {
  return fmt::format("状态：已连接本机服务 v{}（:{} · 只读）", version, port);
}

std::string status_running(std::string_view version, long long port, long long screens) {
  return fmt::format("状态：运行中 v{}（:{} · {} 画面 · 只读）", version, port, screens);
}

std::string status_start_failed(std::string_view reason) {
  return fmt::format("状态：启动失败（{}）", reason);
}

std::string status_stopped(int code) { return fmt::format("状态：后台服务已停止（退出码 {}）", code); }

std::string splash_start_failed(std::string_view reason) { return fmt::format("启动失败：{}", reason); }

// The input is read once and never scanned again, so the & that starts an entity just written is
// not escaped a second time. UTF-8 bytes of Chinese text match no case and pass through unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string splash_page(std::string_view message) {
  // The mark: a white and a grey facet of a gauge with an amber needle.
  static constexpr std::string_view kLogo =
      R"(<svg class="logo" width="48" height="48" viewBox="0 0 48 48" aria-hidden="true">)"
      R"(<polygon fill="#f8fafc" points="24,4 42,14 24,24 6,14"/>)"
      R"(<polygon fill="#cbd5e1" points="6,18 24,28 24,44 6,34"/>)"
      R"(<polygon fill="#f59e0b" points="42,18 42,34 26,44 26,28"/></svg>)";
  // fmt reads {{ and }} as single braces, so the CSS braces are doubled and the two {} take the
  // logo and the message. Braces inside an argument are not read as format, so a message may hold
  // them.
  return fmt::format(
      R"(<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>Halvane</title><style>)"
      R"(html,body{{margin:0;height:100%;background:#0a0f18;color:#e2e8f0;)"
      R"(font-family:-apple-system,BlinkMacSystemFont,"PingFang SC",sans-serif;)"
      R"(display:flex;align-items:center;justify-content:center}})"
      R"(.box{{text-align:center;padding:34px 48px;border-radius:16px;background:#121722;)"
      R"(border:1px solid rgba(148,163,184,.2)}})"
      R"(.logo{{display:block;margin:0 auto 14px}})"
      R"(h1{{font-size:19px;color:#f8fafc;letter-spacing:.3px;margin:0 0 8px}})"
      R"(p{{font-size:13px;color:#94a3b8;margin:0}})"
      R"(</style></head><body><div class="box">{}<h1>Halvane</h1><p>{}</p></div></body></html>)",
      kLogo, html_escape(message));
}

}  // namespace quarn_launcher::texts
