#include "server/project/screen_text.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/screen/screen_json.hpp"

namespace halvane::project::detail {

quarn_core::Status check_screen(const Screen& screen, const StoreDeps& deps) {
  const auto messages = deps.validate_screen(screen);
  if (messages.empty()) return {};
  return quarn_core::fail(
      fmt::format("画面 {} 校验未通过：\n- {}", screen.id, fmt::join(messages, "\n- ")));
}

quarn_core::Result<std::string> screen_file_text(const Screen& screen) {
  auto text = quarn_core::screen::write_screen_file(screen);
  if (!text) return std::unexpected(std::move(text.error()).context("序列化画面 JSON 失败"));
  text->push_back('\n');
  return text;
}

}  // namespace halvane::project::detail
