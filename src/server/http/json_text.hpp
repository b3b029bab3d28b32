#pragma once
// JSON string quoting for the few bodies the HTTP layer writes itself.

#include <string>
#include <string_view>

namespace halvane::http {

// `s` as a JSON string literal, quotes included: `"` and `\` escaped, \b \t \n
// \f \r for those controls, \u00xx (lower-case hex) for the other controls,
// everything else as it stands.
[[nodiscard]] std::string json_quote(std::string_view s);

}  // namespace halvane::http
