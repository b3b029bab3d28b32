#pragma once
// The chat session store over agent-sessions.sqlite, as the server holds it.
// Until the real store exists the null store serves: it opens without
// touching the disk and keeps nothing.

#include <filesystem>
#include <memory>

#include "core/error.hpp"

namespace quarn_agent::store {

class SessionStore {
 public:
  virtual ~SessionStore() = default;
};

class NullSessionStore final : public SessionStore {};

// The store of the data directory `data_dir`; the null store for now.
[[nodiscard]] quarn_core::Result<std::shared_ptr<SessionStore>> open(
    const std::filesystem::path& data_dir);

}  // namespace quarn_agent::store
