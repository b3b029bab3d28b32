#pragma once
// Internal to core/fs: the whole-buffer write the file writers share.

#include <string_view>

namespace quarn_core::fs::detail {

// Writes all of `data` to `fd`, retrying after signals: 0 or the errno of the
// failing write; a write that takes no bytes gives -1.
[[nodiscard]] int write_all(int fd, std::string_view data);

}  // namespace quarn_core::fs::detail
