/*
 * Passes the configuration to the record writer and returns its result unchanged.
 */
#include "core/oee/config.hpp"

#include "core/record/document.hpp"

namespace quarn_core::oee {

Result<std::string> oee_document(const OeeProjectConfig& config) {
  return record::to_document(config);
}

}  // namespace quarn_core::oee
