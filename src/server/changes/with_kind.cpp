/*
 * Rebuilds errors under a chosen kind and turns lists of check messages into text or refusals.
 */
#include "server/changes/with_kind.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvane::changes {

quarn_core::Error with_kind(const quarn_core::Error& error, quarn_core::ErrorKind kind) {
  const auto& chain = error.chain();
  if (chain.empty()) return quarn_core::Error(kind, error.message());
  quarn_core::Error out(kind, chain.back());
  // The chain is rebuilt from its last entry forward: for {a, b, c}, c starts the error, then b
  // and a wrap it.
  for (auto layer = chain.rbegin() + 1; layer != chain.rend(); ++layer)
    out = std::move(out).context(*layer);
  if (error.details()) out = std::move(out).with_details(*error.details());
  return out;
}

std::string joined(const std::vector<std::string>& messages) {
  return fmt::format("{}", fmt::join(messages, "；"));
}

quarn_core::Error refusal_of(std::vector<std::string> messages) {
  // Details are set explicitly here, so callers testing details() still find a list.
  if (messages.empty())
    return quarn_core::Error(quarn_core::ErrorKind::invalid_input, "").with_details({});
  return quarn_core::refusal(std::move(messages));
}

}  // namespace halvane::changes
