/*
 * Copies a prompt to the clipboard when asked, then tries to open the chosen assistant's desktop
 * application. The copy runs first, so its outcome is known to each reply built afterwards. A
 * copy-only request returns at that point; any other has its id folded and looked up in the
 * catalogue before the opening attempt. If no attempt works, the reply still counts as ok and
 * tells the user to switch and paste by hand.
 */
#include "server/assistants/launch.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"
#include "platform/desktop_handoff.hpp"
#include "server/assistants/catalog.hpp"
#include "server/assistants/locations.hpp"

namespace halvane::assistants {

namespace {

struct Opened {
  std::string method;
  std::string message;
};

// The first way of bringing the assistant forward that works; none when
// nothing could be opened.
std::optional<Opened> bring_forward(std::string_view id) {
  const auto key = quarn_platform::paste_key();
  // The first installed name is the one tried; if opening it fails, the second is not attempted.
  // The method carries the name found, the message the fixed one: with just "Trae" installed, the
  // method is "app:Trae" while the text says "Trae CN".
  const auto app_pair = [&](std::pair<std::string_view, std::string_view> names,
                            std::string_view shown) -> std::optional<Opened> {
    const auto name = client_app_name(names);
    if (!name || !open_app(*name)) return std::nullopt;
    return Opened{"app:" + *name, fmt::format("已唤起 {}，按 {} 粘贴发送即可。", shown, key)};
  };
  if (id == "trae") return app_pair({"Trae CN", "Trae"}, "Trae CN");
  if (id == "qoder") return app_pair({"Qoder CN", "Qoder"}, "Qoder CN");
  if (id == "codebuddy") return app_pair({"CodeBuddy", "CodeBuddy IDE"}, "CodeBuddy");
  if (id == "codex") {
    quarn_platform::AppLookup lookup;
    if (auto home = client_home()) lookup.home = std::move(*home);
    if (codex_desktop_installed() && quarn_platform::open_bundle("Codex", lookup))
      return Opened{"bundle:com.openai.codex",
                    fmt::format("已唤起 Codex，按 {} 粘贴发送即可。", key)};
    return std::nullopt;
  }
  if (id == "claude") {
    if (find_app_bundle("Claude") && open_app("Claude"))
      return Opened{"app:Claude", fmt::format("已唤起 Claude，在输入框按 {} 粘贴发送即可。", key)};
    return std::nullopt;
  }
  if (id == "workbuddy") {
    // The URL scheme goes first; the installed application is tried when that reports failure, and
    // if both fail control drops to the empty result below.
    if (quarn_platform::open_url("workbuddy://home"))
      return Opened{"url:workbuddy://home",
                    fmt::format("已唤起 WorkBuddy，在输入框按 {} 粘贴发送即可。", key)};
    if (find_app_bundle("WorkBuddy") && open_app("WorkBuddy"))
      return Opened{"app:WorkBuddy", fmt::format("已唤起 WorkBuddy，按 {} 粘贴发送即可。", key)};
  }
  return std::nullopt;
}

}  // namespace

quarn_core::Result<ClientLaunchResult> launch_client(const LaunchAsk& ask) {
  // An empty prompt leaves the clipboard untouched, even for a copy-only request, which then
  // reports the copy as not done.
  const bool wants_copy = !ask.prompt.empty() && (ask.copy_only || ask.copy_to_clipboard);
  const bool copied = wants_copy && quarn_platform::copy_text(ask.prompt);

  if (ask.copy_only)
    return ClientLaunchResult{.ok = true,
                              .client = ask.client.value_or(""),
                              .clipboard_copied = copied,
                              .method = "clipboard",
                              .message = copied ? "已写入系统剪贴板" : "系统剪贴板写入未成功"};

  const std::string requested = ask.client.value_or(std::string(CLIENT_IDS[0]));
  // Folding comes before the lookup because bring_forward compares ids exactly: " Codex " becomes
  // "codex". The folded id is also what the reply and the error text show.
  const std::string id = quarn_core::text::to_ascii_lower(quarn_core::text::trim(requested));
  const auto meta = client_catalog(id);
  if (!meta)
    return quarn_core::fail(quarn_core::ErrorKind::invalid_input,
                            fmt::format("不支持的客户端：{}", id));

  auto opened = bring_forward(id);
  ClientLaunchResult reply{.ok = true,
                           .client = id,
                           .client_name = std::string(meta->name),
                           .launched = opened.has_value(),
                           .clipboard_copied = copied};
  if (opened) {
    reply.method = std::move(opened->method);
    reply.message = std::move(opened->message);
  } else {
    reply.method = "manual";
    reply.message = fmt::format("请切换到你的 {} 对话框按 {} 粘贴发送。", meta->name,
                                quarn_platform::paste_key());
  }
  return reply;
}

}  // namespace halvane::assistants
