/*
 * Keeps the last noted records of each path in one process-wide map under one mutex, and gives
 * them out only to a caller whose file identity equals the one taken when they were noted.
 */
#include "server/project/saved_records.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace halvane::project {

using quarn_core::fs::FileIdentity;
using quarn_core::fs::identity_of;

namespace {

struct Saved {
  FileIdentity identity;
  // The type is erased, so a reader must cast back to the very type that was noted for this path.
  std::shared_ptr<const void> records;
};

struct Registry {
  std::mutex mutex;
  std::map<std::filesystem::path, Saved> by_path;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void note_saved_records(const std::filesystem::path& path, std::shared_ptr<const void> records) {
  const auto identity = identity_of(path);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!identity) {
    // With no identity to compare, an older entry must not stay behind.
    r.by_path.erase(path);
    return;
  }
  r.by_path.insert_or_assign(path, Saved{*identity, std::move(records)});
}

std::shared_ptr<const void> saved_records(const std::filesystem::path& path,
                                          const FileIdentity& identity) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.by_path.find(path);
  if (found == r.by_path.end() || !(found->second.identity == identity)) return nullptr;
  return found->second.records;
}

}  // namespace halvane::project
