/*
 * Builds refusal bodies through the JSON library, which escapes quotes in messages, and reads
 * replies back without throwing on plain text.
 */
#include "server/support/error_body.hpp"

#include <nlohmann/json.hpp>

namespace halvane_test {

std::string error_body(std::string_view message) {
  return nlohmann::json{{"error", std::string(message)}}.dump();
}

std::string error_of(const HttpReply& r) {
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  return body.is_object() ? body.value("error", "") : r.body;
}

}  // namespace halvane_test
