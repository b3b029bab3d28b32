#pragma once
// The JSON error reply of the endpoints: the message under `error`, and the
// list under `details` when the handler has one (an empty list included).
// Handlers put the outermost message of a failure here, never its causes.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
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

// The status of the error's kind (status_of) with {"error":"<outermost message>"},
// and its details when it has them.
[[nodiscard]] Response error_reply(const quarn_core::Error& error);
// The same with the details.
[[nodiscard]] Response error_reply(const quarn_core::Error& error,
                                   std::vector<std::string> details);

// A status the route fixes itself rather than an error's kind (a route not
// built yet answers 501) with {"error":"<message>"}.
[[nodiscard]] Response error_reply(unsigned status, std::string message);
// `status` with the message and its details.
[[nodiscard]] Response error_reply(unsigned status, std::string message,
                                   std::vector<std::string> details);

}  // namespace halvane::http
