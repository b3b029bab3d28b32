#pragma once
// The standard reason phrases of HTTP statuses, for the texts that name a
// peer's status ("404 Not Found"). The one table of the program.

#include <string>
#include <string_view>

namespace quarn_core::http {

// The phrase of a standard status ("Not Found"); empty for any other number.
[[nodiscard]] std::string_view reason_phrase(unsigned status);

// The status as its number, a blank and its phrase ("404 Not Found"), or the
// number alone when it has no standard phrase ("599").
[[nodiscard]] std::string status_with_reason(unsigned status);

}  // namespace quarn_core::http
