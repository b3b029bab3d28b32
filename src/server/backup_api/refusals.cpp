/*
 * Wraps an error in an outer context whose message is its joined chain.
 */
#include "server/backup_api/refusals.hpp"

#include <fmt/format.h>

namespace halvane::backup_api {

quarn_core::Error full_text(const quarn_core::Error& error) {
  return error.context(error.kind(), error.joined());
}

}  // namespace halvane::backup_api
