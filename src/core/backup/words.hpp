#pragma once
// Enumerations of project packages and backups, with their words in declared
// order.

#include <cstdint>
#include <type_traits>

#include "core/record/words.hpp"

namespace quarn_core::backup {

enum class BackupKind : std::uint8_t { auto_, manual, preimport, preupdate, export_ };

constexpr auto word_table(std::type_identity<BackupKind>) {
  return record::words<BackupKind>("auto", "manual", "preimport", "preupdate", "export");
}

}  // namespace quarn_core::backup
