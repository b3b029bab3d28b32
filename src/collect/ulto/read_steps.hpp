#pragma once
// The steps of a gateway read that need no HTTP: the names asked for, the
// choice of read path and the completion of the result.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collect/ulto/sample.hpp"

namespace quarn_collect::ulto {

// Reads that go straight to the second path once the first path delivered
// no value at all.
inline constexpr std::uint32_t kReadExt2Turns = 60;

// The names trimmed, blank ones dropped; order and duplicates stay.
[[nodiscard]] std::vector<std::string> requested_names(std::span<const std::string> names);

// Takes one turn of the countdown when it has one left. Every unit goes to
// exactly one caller and the counter never goes below zero.
[[nodiscard]] bool take_readext2_turn(std::atomic<std::uint32_t>& countdown);

// The requested names, in request order with duplicates, whose sample came
// back good but without a value. Names the reply left out are not among them.
[[nodiscard]] std::vector<std::string> names_without_value(const UltoSamples& samples,
                                                           std::span<const std::string> names);

// Gives every requested name a sample: a missing one becomes not_exist at
// `time`, and a good one without a value becomes not_inited. Samples of
// further names are kept as they are.
void complete_read(UltoSamples& samples, std::span<const std::string> names, std::string_view time);

}  // namespace quarn_collect::ulto
