#include "server/changes/with_kind.hpp"

#include <utility>

namespace halvane::changes {

quarn_core::Error with_kind(const quarn_core::Error& error, quarn_core::ErrorKind kind) {
  const auto& chain = error.chain();
  if (chain.empty()) return quarn_core::Error(kind, error.message());
  quarn_core::Error out(kind, chain.back());
  for (auto layer = chain.rbegin() + 1; layer != chain.rend(); ++layer)
    out = std::move(out).context(*layer);
  if (error.details()) out = std::move(out).with_details(*error.details());
  return out;
}

}  // namespace halvane::changes
