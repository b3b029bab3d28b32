/*
 * Binds the generic record readers and writers to Screen, so each function here is a single call
 * driven by Screen's field table. The value and content readers move their argument on instead of
 * copying it.
 */
#include "core/screen/screen_json.hpp"

#include <utility>

#include "core/record/record.hpp"

namespace quarn_core::screen {

record::DecodeResult<Screen> read_screen_text(std::string_view text) {
  return record::from_text<Screen>(text);
}

record::DecodeResult<Screen> read_screen_value(json::Value value) {
  return record::from_value<Screen>(std::move(value));
}

record::DecodeResult<Screen> read_screen_content(record::Content content,
                                                 std::optional<record::Position> position) {
  return record::from_content<Screen>(std::move(content), position);
}

Result<std::string> write_screen_file(const Screen& screen) {
  // The check runs before any text is made, so a failure returns just the error.
  if (auto st = record::check_finite(screen); !st) return std::unexpected(std::move(st.error()));
  return record::to_pretty(screen);
}

std::string write_screen_compact(const Screen& screen) { return record::to_compact(screen); }

json::Value write_screen_value(const Screen& screen) { return record::to_value(screen); }

}  // namespace quarn_core::screen
