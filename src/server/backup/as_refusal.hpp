#pragma once
// The failures of a precheck or an import are the package's or the request's
// whatever layer met them: the same chain of messages under invalid input.

#include <iterator>
#include <utility>

#include "core/error.hpp"

namespace halvane::backup {

[[nodiscard]] inline quarn_core::Error as_refusal(const quarn_core::Error& error) {
  using quarn_core::ErrorKind;
  const auto& chain = error.chain();
  if (chain.empty()) return quarn_core::Error(ErrorKind::invalid_input, "");
  quarn_core::Error out(ErrorKind::invalid_input, chain.back());
  for (auto it = std::next(chain.rbegin()); it != chain.rend(); ++it)
    out = std::move(out).context(*it);
  return out;
}

}  // namespace halvane::backup
