#pragma once
// Defaults every reader of tags fills in for an absent key.

#include <string>

namespace quarn_core::tag_table {

// The group of a tag read without one.
[[nodiscard]] std::string default_group();

}  // namespace quarn_core::tag_table
