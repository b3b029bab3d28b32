#pragma once
// One plain write(2) of a whole buffer, repeated after partial writes.

#include <string_view>

namespace halvane::logging {

// Retries on EINTR; gives up silently on any other error or a write of nothing.
void write_all(int fd, std::string_view bytes);

}  // namespace halvane::logging
