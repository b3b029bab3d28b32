/*
 * Keeps the last lent list together with the records, tool lists and settings it was made from,
 * and hands it out again only when all of them match, in the same order.
 */
#include "plugins/host/tool_loans.hpp"

#include <utility>

namespace quarn_plugins::host {

const ToolLoans::List& ToolLoans::none() {
  static const List kNone;
  return kNone;
}

std::optional<ToolLoans> LoanCache::find(
    const std::vector<Source>& sources,
    const std::shared_ptr<const store::Settings>& settings) const {
  const std::lock_guard lock(mutex_);
  if (!loans_ || settings != settings_ || sources.size() != held_.size()) return std::nullopt;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Held& h = held_[i];
    const Source& s = sources[i];
    // Neither owner ordered before the other means the same control block; this needs no lock()
    // and still holds once the record has expired.
    const bool same_record = !h.record.owner_before(s.record) && !s.record.owner_before(h.record);
    if (!same_record || h.tools != s.tools) return std::nullopt;
  }
  return loans_;
}

void LoanCache::keep(const std::vector<Source>& sources,
                     std::shared_ptr<const store::Settings> settings, ToolLoans loans) {
  // Filled before locking, so the mutex covers only the moves.
  std::vector<Held> held;
  held.reserve(sources.size());
  for (const Source& s : sources) held.push_back({s.record, s.tools});
  const std::lock_guard lock(mutex_);
  held_ = std::move(held);
  settings_ = std::move(settings);
  loans_ = std::move(loans);
}

}  // namespace quarn_plugins::host
