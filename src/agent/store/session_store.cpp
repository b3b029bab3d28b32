/*
 * Answers the session interface without any storage, and builds the SQLite-backed store for
 * callers that want one. The null store has no state, so its answers depend on neither arguments
 * nor call order: reads succeed with empty results, while creating a session or appending a
 * message fails. The factory hands back the stored implementation through the same interface, so
 * callers need not know which one they hold.
 */
#include "agent/store/session_store.hpp"

#include "agent/store/stored_session_store.hpp"

namespace quarn_agent::store {

using quarn_core::ErrorKind;
using quarn_core::Result;

namespace {

// A store that keeps nothing fails every write as the server's own fault: the
// session database was never opened.
constexpr std::string_view kNotKept = "会话库未打开";

}  // namespace

Result<SessionSummary> NullSessionStore::create_session(std::string_view) {
  return quarn_core::fail(ErrorKind::internal, std::string(kNotKept));
}

Result<SessionSummary> NullSessionStore::ensure_session(const std::optional<std::string>&,
                                                        std::string_view) {
  return quarn_core::fail(ErrorKind::internal, std::string(kNotKept));
}

Result<std::vector<SessionSummary>> NullSessionStore::list_sessions() {
  return std::vector<SessionSummary>{};
}

Result<std::optional<SessionDetail>> NullSessionStore::get_session(std::string_view) {
  return std::optional<SessionDetail>{};
}

// Fails as internal, not the not_found that the stored version gives for an unknown session, so
// callers can tell the two apart.
Result<std::int64_t> NullSessionStore::append_message(std::string_view, std::string_view,
                                                      std::string_view,
                                                      const std::vector<ToolStepRecord>&,
                                                      const std::vector<PlanCardRecord>&,
                                                      const std::vector<WidgetCardRecord>&) {
  return quarn_core::fail(ErrorKind::internal, std::string(kNotKept));
}

Result<std::vector<quarn_core::json::Value>> NullSessionStore::recent_chat_history(
    std::string_view, std::size_t) {
  return std::vector<quarn_core::json::Value>{};
}

// Succeeds because no card can match here, which the interface counts as success.
quarn_core::Status NullSessionStore::mark_plan_card_status(std::string_view, std::string_view,
                                                           std::string_view,
                                                           const std::optional<std::string>&) {
  return {};
}

// False says there was no such session; it is not an error.
Result<bool> NullSessionStore::delete_session(std::string_view) { return false; }

Result<std::shared_ptr<SessionStore>> open(const std::filesystem::path& folder,
                                           const quarn_core::Clock& clock) {
  auto store = StoredSessionStore::open(folder, clock);
  if (!store) return std::unexpected(std::move(store.error()));
  // Ownership moves from the unique_ptr into a shared_ptr to the base, so the store closes with
  // its last holder.
  return std::shared_ptr<SessionStore>(std::move(*store));
}

}  // namespace quarn_agent::store
