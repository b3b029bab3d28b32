#include "agent/store/session_store.hpp"

namespace quarn_agent::store {

quarn_core::Result<std::shared_ptr<SessionStore>> open(const std::filesystem::path&) {
  return std::make_shared<NullSessionStore>();
}

}  // namespace quarn_agent::store
