#pragma once
// Media types by file extension, from a table built into the program (no
// system files are read).

#include <string_view>

namespace halvane::web {

// The type for `extension` (without the dot, any case); "application/octet-stream"
// when the table has none.
[[nodiscard]] std::string_view mime_type_for_extension(std::string_view extension);

}  // namespace halvane::web
