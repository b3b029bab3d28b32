#pragma once
// The chat session store over agent-sessions.sqlite, as the server holds it.
// Until the real store exists the null store serves: it opens without
// touching the disk and keeps nothing.

namespace quarn_agent::store {

class SessionStore {
 public:
  virtual ~SessionStore() = default;
};

class NullSessionStore final : public SessionStore {};

}  // namespace quarn_agent::store
