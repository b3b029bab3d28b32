/*
 * Prepares the name list of a read, picks its path and fills the gaps in its result. A good sample
 * without a value is the mark passed between the steps: names_without_value collects such names,
 * and complete_read turns the mark into not_inited. So complete_read has to run last.
 */
#include "collect/ulto/read_steps.hpp"

#include "core/text/white_space.hpp"

namespace quarn_collect::ulto {

namespace {

bool good_without_value(const UltoSample& s) {
  return s.quality == PointQuality::good && !s.value.has_value();
}

}  // namespace

std::vector<std::string> requested_names(std::span<const std::string> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const std::string_view trimmed = quarn_core::text::trim(name);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

bool take_readext2_turn(std::atomic<std::uint32_t>& countdown) {
  // With 60 left, the next 60 calls succeed and the 61st fails. Testing for zero before each
  // exchange keeps the unsigned counter from wrapping.
  std::uint32_t left = countdown.load();
  while (left > 0) {
    // A failed exchange reloads `left`, so a concurrent change is retried.
    if (countdown.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

std::vector<std::string> names_without_value(const UltoSamples& samples,
                                             std::span<const std::string> names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    const auto it = samples.find(name);
    if (it != samples.end() && good_without_value(it->second)) out.push_back(name);
  }
  return out;
}

void complete_read(UltoSamples& samples, std::span<const std::string> names,
                   std::string_view time) {
  for (const std::string& name : names) {
    auto it = samples.find(name);
    if (it == samples.end()) {
      UltoSample missing;
      missing.tag = name;
      missing.time = time;
      missing.quality = PointQuality::not_exist;
      it = samples.emplace(name, std::move(missing)).first;
    }
    // A sample added just above is not_exist, so this leaves it alone.
    if (good_without_value(it->second)) it->second.quality = PointQuality::not_inited;
  }
}

}  // namespace quarn_collect::ulto
