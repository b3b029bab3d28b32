#pragma once
// The import of a tag table file: all or nothing under the project lock.

#include <string>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/tag_table/words.hpp"
#include "tags/table_io/import.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::changes {

struct TagImportRequest {
  std::string bytes;  // the file
  quarn_core::tag_table::TagImportMode mode = quarn_core::tag_table::TagImportMode::update;
  bool xlsx = false;  // else CSV
};

// Reads the file against the project view (formulas may name the system
// tags, as they may in a single edit). Row problems write nothing and come
// back as the inner error, every one of them; else the new table is saved
// and one pass runs after.
[[nodiscard]] quarn_core::Async<quarn_core::Result<quarn_tags::table_io::ImportResult>>
import_tag_table(const AppState& state, TagImportRequest request);

}  // namespace halvane::changes
