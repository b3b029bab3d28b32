#pragma once
// The JSON error reply of the endpoints: the message under `error`, and the
// list under `details` when the handler has one (an empty list included).
// Handlers put the outermost message of a failure here, never its causes.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"
#include "server/http/response.hpp"

namespace halvane::http {

struct ErrorBody {
  std::string error{};
  std::optional<std::vector<std::string>> details{};
};

constexpr auto record_table(std::type_identity<ErrorBody>) {
  namespace r = quarn_core::record;
  using R = ErrorBody;
  return r::table<R>("ErrorBody", r::required("error", &R::error),
                     r::optional("details", &R::details));
}

// `status` with {"error":"<message>"}.
[[nodiscard]] Response error_reply(unsigned status, std::string message);
// `status` with the message and its details.
[[nodiscard]] Response error_reply(unsigned status, std::string message,
                                   std::vector<std::string> details);

}  // namespace halvane::http
