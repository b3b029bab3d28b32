#pragma once
// The records the program's own saves just wrote, so that a cache of decoded
// project files takes them over instead of reading back what was written.
// One entry per file: the records and the identity the file had right after
// the write. An entry counts only while the file still has that identity; a
// hand edit, a rename over it or another save makes it stale. Process-wide,
// thread-safe.

#include <filesystem>
#include <memory>

#include "core/fs/file_identity.hpp"

namespace halvane::project {

// Called by a saver after its write succeeded; stats `path`.
void note_saved_records(const std::filesystem::path& path, std::shared_ptr<const void> records);

// The records saved to `path` when the file still stands at `identity`, else null.
[[nodiscard]] std::shared_ptr<const void> saved_records(const std::filesystem::path& path,
                                                        const quarn_core::fs::FileIdentity& identity);

}  // namespace halvane::project
