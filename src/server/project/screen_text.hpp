#pragma once
// Internal to the project store: the two checks a screen passes before any
// of its files is touched, shared by the single and the combined save.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "server/project/records.hpp"

namespace halvane::project::detail {

// The screen validation's verdict: validation_refusal over its messages.
[[nodiscard]] quarn_core::Status check_screen(const Screen& screen);

// "画面 {id} 校验未通过：\n- {m1}\n- {m2}…" when there are messages.
[[nodiscard]] quarn_core::Status validation_refusal(std::string_view id,
                                                    const std::vector<std::string>& messages);

// The pretty text and its line feed, or "序列化画面 JSON 失败" over the writer's
// refusal (a float that would not read back).
[[nodiscard]] quarn_core::Result<std::string> screen_file_text(const Screen& screen);

}  // namespace halvane::project::detail
