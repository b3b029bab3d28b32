/*
 * Renders a manifest as pretty-printed record text through its record table.
 */
#include "server/backup/manifest.hpp"

#include "core/record/write.hpp"

namespace halvane::backup {

std::string manifest_text(const Manifest& manifest) {
  return quarn_core::record::to_pretty(manifest);
}

}  // namespace halvane::backup
