#pragma once
// The header line that declares a JSON request body, and the openings of the
// plain-text refusals of a body that does not decode, as the extractors word them.

#include <string>
#include <string_view>

namespace halvane_test {

inline constexpr std::string_view kJsonHeader = "Content-Type: application/json\r\n";
inline const std::string k400 = "400 Failed to parse the request body as JSON: ";
inline const std::string k415 = "415 Expected request with `Content-Type: application/json`";
inline const std::string k422 = "422 Failed to deserialize the JSON body into the target type: ";

}  // namespace halvane_test
