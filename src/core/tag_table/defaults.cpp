/*
 * Supplies the fixed Chinese label "default group" as a new string per call.
 */
#include "core/tag_table/defaults.hpp"

namespace quarn_core::tag_table {

std::string default_group() { return "默认分组"; }

}  // namespace quarn_core::tag_table
