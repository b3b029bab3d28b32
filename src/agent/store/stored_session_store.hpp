#pragma once
// The session store over one SQLite file: one connection behind one lock.
// Every operation holds the lock for all of its statements and runs them as
// separate autocommit statements; a statement that fails part-way leaves the
// connection ready for the next call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/store/session_store.hpp"
#include "core/sqlite/connection.hpp"

namespace quarn_agent::store {

inline constexpr std::string_view kSessionFileName = "agent-sessions.sqlite";

class StoredSessionStore final : public SessionStore {
 public:
  // Creates `folder` with its parents, opens `folder`/agent-sessions.sqlite,
  // applies the schema and adds the columns older files lack.
  [[nodiscard]] static quarn_core::Result<std::unique_ptr<StoredSessionStore>> open(
      const std::filesystem::path& folder, const quarn_core::Clock& clock);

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

  // Runs fn(connection) under the store's lock: checks of the schema and the
  // per-connection settings the operations rely on.
  template <class Fn>
  decltype(auto) with_connection(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(db_);
  }

 private:
  StoredSessionStore(quarn_core::sqlite::Connection db, const quarn_core::Clock& clock)
      : db_(std::move(db)), clock_(clock) {}

  // Inserts the session row under a fresh id; the lock is held.
  [[nodiscard]] quarn_core::Result<std::string> insert_session(const std::string& title,
                                                               const std::string& created_at);

  std::mutex mutex_;
  quarn_core::sqlite::Connection db_;
  const quarn_core::Clock& clock_;
  // The number of the last id this store issued; ids never repeat it.
  std::int64_t last_id_us_ = 0;
};

}  // namespace quarn_agent::store
