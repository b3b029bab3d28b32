#pragma once
// Applying a prechecked package to the project: an upload, a restored backup
// or a received push. Holds the backup lock, then the project lock, from
// before the preimport backup until the imported collection settings are in
// force, and releases them in the reverse order.

#include <optional>
#include <string>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "server/backup/import_task.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::changes {

struct ImportRequest {
  std::string token;
  backup::ImportHooks hooks{};  // tests only
};

struct ImportApplied {
  backup::ImportOutcome outcome;
  // Why the imported collection settings are not in force, when they are not;
  // the import stands either way.
  std::optional<std::string> collect_error;
};

// The reply to an applied import, the same wherever it came from (the
// console's upload, a backup restore, a peer's push).
[[nodiscard]] quarn_core::json::Value applied_value(const ImportApplied& applied);

// Fails with the import's refusal (invalid input, with its causes), or with
// "导入异常：{}" (internal) when the blocking work itself broke off.
[[nodiscard]] quarn_core::Async<quarn_core::Result<ImportApplied>> apply_prechecked_import(
    const AppState& state, ImportRequest request);

}  // namespace halvane::changes
