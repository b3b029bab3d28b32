#pragma once
// Internal to the project store: the two checks a screen passes before any
// of its files is touched, shared by the single and the combined save.

#include <string>

#include "core/error.hpp"
#include "server/project/store_deps.hpp"

namespace halvane::project::detail {

// "画面 {id} 校验未通过：\n- {m1}\n- {m2}…" when the validation has messages.
[[nodiscard]] quarn_core::Status check_screen(const Screen& screen, const StoreDeps& deps);

// The pretty text and its line feed, or "序列化画面 JSON 失败" over the writer's
// refusal (a float that would not read back).
[[nodiscard]] quarn_core::Result<std::string> screen_file_text(const Screen& screen);

}  // namespace halvane::project::detail
