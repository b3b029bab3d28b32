#pragma once
// The chat session store as the server holds it: the agent's conversations,
// one row per session and one per stored message. Every operation is a short
// blocking call (callers on an event loop go through run_blocking); the store
// locks for itself. The null store serves harnesses that want no files: it
// keeps nothing and refuses to create.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store/chat_records.hpp"
#include "agent/store/session_title.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::store {

// Sessions kept: older ones are pruned when a new one is created, and the
// list shows at most this many.
inline constexpr std::int64_t kSessionLimit = 30;

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // A new session titled session_title(title); then only the kSessionLimit
  // most recently updated sessions are kept, with their messages.
  [[nodiscard]] virtual quarn_core::Result<SessionSummary> create_session(
      std::string_view title) = 0;
  // The session `id` names (trimmed), retitled from `first_message` when it
  // still has the new-session title and the message is not blank; a new
  // session titled from the message when `id` is absent, blank or unknown.
  [[nodiscard]] virtual quarn_core::Result<SessionSummary> ensure_session(
      const std::optional<std::string>& id, std::string_view first_message) = 0;
  // Up to kSessionLimit sessions, most recently updated first.
  [[nodiscard]] virtual quarn_core::Result<std::vector<SessionSummary>> list_sessions() = 0;
  // The session with its messages oldest first; nothing when no such session.
  // A JSON column that does not decode reads as an empty list.
  [[nodiscard]] virtual quarn_core::Result<std::optional<SessionDetail>> get_session(
      std::string_view id) = 0;
  // Stores one message and makes its time the session's `updated_at`; the id
  // of the new message. An unknown session fails with kind not_found.
  [[nodiscard]] virtual quarn_core::Result<std::int64_t> append_message(
      std::string_view session_id, std::string_view role, std::string_view content,
      const std::vector<ToolStepRecord>& tool_steps, const std::vector<PlanCardRecord>& plan_cards,
      const std::vector<WidgetCardRecord>& widgets) = 0;
  // Of the last `n` messages, those of role "user" or "assistant" whose
  // content is not blank, oldest first, as objects of exactly `role` and
  // `content`; nothing for an unknown session.
  [[nodiscard]] virtual quarn_core::Result<std::vector<quarn_core::json::Value>>
  recent_chat_history(std::string_view session_id, std::size_t n) = 0;
  // Sets `status` and `result_text` of every stored card of `plan_id` (exact
  // bytes), in every message of every session. With `only_if_status`, only
  // cards whose current status equals it change, so a finished card keeps
  // its outcome. Succeeds also when no card matches.
  [[nodiscard]] virtual quarn_core::Status mark_plan_card_status(
      std::string_view plan_id, std::string_view status, std::string_view result_text,
      const std::optional<std::string>& only_if_status = std::nullopt) = 0;
  // Deletes the session with its messages; whether there was one.
  [[nodiscard]] virtual quarn_core::Result<bool> delete_session(std::string_view id) = 0;
};

class NullSessionStore final : public SessionStore {
 public:
  [[nodiscard]] quarn_core::Result<SessionSummary> create_session(std::string_view title) override;
  [[nodiscard]] quarn_core::Result<SessionSummary> ensure_session(
      const std::optional<std::string>& id, std::string_view first_message) override;
  [[nodiscard]] quarn_core::Result<std::vector<SessionSummary>> list_sessions() override;
  [[nodiscard]] quarn_core::Result<std::optional<SessionDetail>> get_session(
      std::string_view id) override;
  [[nodiscard]] quarn_core::Result<std::int64_t> append_message(
      std::string_view session_id, std::string_view role, std::string_view content,
      const std::vector<ToolStepRecord>& tool_steps, const std::vector<PlanCardRecord>& plan_cards,
      const std::vector<WidgetCardRecord>& widgets) override;
  [[nodiscard]] quarn_core::Result<std::vector<quarn_core::json::Value>> recent_chat_history(
      std::string_view session_id, std::size_t n) override;
  [[nodiscard]] quarn_core::Status mark_plan_card_status(
      std::string_view plan_id, std::string_view status, std::string_view result_text,
      const std::optional<std::string>& only_if_status) override;
  [[nodiscard]] quarn_core::Result<bool> delete_session(std::string_view id) override;
};

// The store over agent-sessions.sqlite in `folder` (created with its parents
// when missing), its times and ids read from `clock`, which must outlive it.
[[nodiscard]] quarn_core::Result<std::shared_ptr<SessionStore>> open(
    const std::filesystem::path& folder,
    const quarn_core::Clock& clock = quarn_core::system_clock());

}  // namespace quarn_agent::store
