/*
 * Turns validation messages into a pass or one refusal, and a screen into its file text, without
 * touching the disk.
 */
#include "server/project/screen_text.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/screen/screen_json.hpp"
#include "design/validate/validate_screen.hpp"

namespace halvane::project::detail {

quarn_core::Status check_screen(const Screen& screen) {
  return validation_refusal(screen.id, quarn_design::validate::validate_screen(screen));
}

quarn_core::Status validation_refusal(std::string_view id,
                                      const std::vector<std::string>& messages) {
  if (messages.empty()) return {};
  // The join puts its separator only between messages, so the format string supplies the first
  // dash: "a" and "b" give "- a\n- b".
  return quarn_core::fail(
      fmt::format("画面 {} 校验未通过：\n- {}", id, fmt::join(messages, "\n- ")));
}

quarn_core::Result<std::string> screen_file_text(const Screen& screen) {
  auto text = quarn_core::screen::write_screen_file(screen);
  if (!text) return std::unexpected(std::move(text.error()).context("序列化画面 JSON 失败"));
  text->push_back('\n');
  return text;
}

}  // namespace halvane::project::detail
