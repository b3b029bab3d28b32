/*
 * Holds file sets in memory under tokens, bounded by age, entry count and total file bytes.
 * Storing and taking both lock the mutex and drop expired entries before they look at the map. The
 * byte total is adjusted as entries come and go, so the limit check needs no walk over the table.
 */
#include "server/backup/pending_imports.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "server/backup/log_target.hpp"
#include "server/logging/init.hpp"

namespace halvane::backup {

namespace {}  // namespace

std::uint64_t file_bytes(const ProjectFiles& files) {
  std::uint64_t total = 0;
  for (const auto& [path, bytes] : files) total += bytes.size();
  return total;
}

PendingImports::PendingImports(const quarn_core::Clock& clock, PendingLimits limits)
    : clock_(clock), limits_(limits) {}

// The caller must hold the mutex. An entry aged exactly kLifetime is already expired, and its
// bytes are subtracted before the erase destroys its files.
void PendingImports::drop_expired(std::chrono::steady_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.created >= kLifetime) {
      bytes_ -= file_bytes(it->second.files);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void PendingImports::store(const std::string& token, PendingImport entry) {
  const std::uint64_t size = file_bytes(entry.files);
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.monotonic();
    drop_expired(now);
    // With a limit of 16, a seventeenth entry pushes out the oldest one. The empty check ends the
    // loop when the new set alone exceeds the byte limit.
    while (!entries_.empty() &&
           (entries_.size() + 1 > limits_.entries || bytes_ + size > limits_.bytes)) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.created < b.second.created;
      });
      bytes_ -= file_bytes(oldest->second.files);
      entries_.erase(oldest);
      ++dropped;
    }
    entry.created = now;
    bytes_ += size;
    entries_.insert_or_assign(token, std::move(entry));
  }
  if (dropped > 0) logging::logger(kLogTarget).warn("预检暂存过多，已丢弃最早的 {} 个", dropped);
}

std::optional<PendingImport> PendingImports::take(std::string_view token) {
  std::lock_guard lock(mutex_);
  drop_expired(clock_.monotonic());
  const auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  PendingImport out = std::move(it->second);
  entries_.erase(it);
  bytes_ -= file_bytes(out.files);
  return out;
}

// Expired entries still count until the next store or take.
std::size_t PendingImports::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace halvane::backup
