/*
 * Tests for presence only: neither the key nor the form of the URL is looked at.
 */
#include "agent/model/model.hpp"

#include "core/text/white_space.hpp"

namespace quarn_agent::model {

bool AgentModelConfig::is_configured() const {
  return model.enabled && !quarn_core::text::trim(model.base_url).empty() &&
         !quarn_core::text::trim(model.model_id).empty();
}

}  // namespace quarn_agent::model
