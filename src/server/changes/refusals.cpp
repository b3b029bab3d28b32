/*
 * Turns a list of check messages into display text or an error value.
 */
#include "server/changes/refusals.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvane::changes {

std::string joined(const std::vector<std::string>& messages) {
  return fmt::format("{}", fmt::join(messages, "；"));
}

quarn_core::Error refusal_of(std::vector<std::string> messages) {
  // An empty list gets an empty message and an explicitly attached empty detail list.
  if (messages.empty())
    return quarn_core::Error(quarn_core::ErrorKind::invalid_input, "").with_details({});
  return quarn_core::refusal(std::move(messages));
}

}  // namespace halvane::changes
