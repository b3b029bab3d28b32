#include "collect/ulto/reply.hpp"

#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quarn_collect::ulto {

namespace {
// How much of an unreadable reply an error shows, in characters.
constexpr std::size_t kShownChars = 120;
}  // namespace

driver::DriverResult<quarn_core::json::Object> parse_reply_body(std::string_view body) {
  using driver::DriverError;
  namespace json = quarn_core::json;
  const std::string text = quarn_core::text::to_utf8_lossy(body);
  const std::string_view trimmed = quarn_core::text::trim_white_space(text);
  if (trimmed.empty()) return json::Object{};
  auto parsed = json::parse(trimmed);
  if (!parsed) {
    return std::unexpected(
        DriverError::Protocol("ULTO 响应不是合法 JSON：" +
                              std::string(quarn_core::text::cut_chars(trimmed, kShownChars))));
  }
  if (!parsed->is_object()) {
    return std::unexpected(DriverError::Protocol("ULTO 响应顶层必须是 JSON 对象"));
  }
  return std::move(parsed->as_object());
}

}  // namespace quarn_collect::ulto
