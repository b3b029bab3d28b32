#pragma once
// Numbered copies of one template tag: names, descriptions and addresses that
// count up along their last run of digits.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/tag_table/tag_def.hpp"
#include "tags/batch/batch_create_request.hpp"

namespace quarn_tags::batch {

inline constexpr std::uint64_t kMaxBatchCount = 100;

// `s` with its last run of ASCII digits counted up by `n`: a sum below 0 is 0,
// and the digits are zero-padded to the run's width (never cut, however long
// the run). Without digits: "{s}_{n + 1}" when `append`, else `s`. An `n` of 0
// gives `s`. Nothing when the run does not fit a signed 64-bit number or the
// count would pass its largest value.
[[nodiscard]] std::optional<std::string> increment_name(std::string_view s, std::int64_t n,
                                                        bool append);

// The members in series order, or a refusal (invalid_input) whose details are
// every message of every failing member in member order (a count outside
// 1..=100 gives that one message alone; so does a run of the name, description
// or address that the last member would count past the largest 64-bit value,
// naming the template). A member's offset is its index times the step.
[[nodiscard]] quarn_core::Result<std::vector<quarn_core::tag_table::TagDef>>
generate_incremental_tags(const BatchCreateRequest& request,
                          std::span<const quarn_core::tag_table::TagDef> existing);

}  // namespace quarn_tags::batch
