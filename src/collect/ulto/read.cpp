// The gateway read with its second path and the countdown that skips the first.
#include <utility>

#include "collect/ulto/driver.hpp"
#include "collect/ulto/paths.hpp"
#include "collect/ulto/read_steps.hpp"
#include "collect/ulto/timestamp.hpp"

namespace quarn_collect::ulto {

using driver::DriverResult;

quarn_core::Async<DriverResult<UltoSamples>> UltoDriver::read(
    std::span<const std::string> names) const {
  // Not a coroutine itself: the names are copied now, so the caller's list
  // need not outlive the read.
  return read_requested(requested_names(names));
}

void UltoDriver::warn(std::string_view message) const {
  if (warn_) warn_(kLogTarget, message);
}

quarn_core::Async<DriverResult<UltoSamples>> UltoDriver::read_requested(
    std::vector<std::string> names) const {
  if (names.empty()) co_return UltoSamples{};

  UltoSamples samples;
  if (take_readext2_turn(*readext2_countdown_)) {
    auto direct = co_await read_values(std::string(kReadExt2Path), names);
    if (!direct) co_return std::unexpected(std::move(direct.error()));
    samples = std::move(*direct);
  } else {
    auto first = co_await read_values(std::string(kReadPath), names);
    if (!first) co_return std::unexpected(std::move(first.error()));
    samples = std::move(*first);

    const std::vector<std::string> empty = names_without_value(samples, names);
    // The first path delivered nothing at all: skip it for a while.
    if (empty.size() == names.size()) readext2_countdown_->store(kReadExt2Turns);
    if (!empty.empty()) {
      auto second = co_await read_values(std::string(kReadExt2Path), empty);
      if (second) {
        for (auto& [name, sample] : *second) samples.insert_or_assign(name, std::move(sample));
      } else {
        warn("ULTO 单点直读失败：" + second.error().text());
      }
    }
  }
  complete_read(samples, names, local_clock_text(clock_->local_now()));
  co_return samples;
}

}  // namespace quarn_collect::ulto
