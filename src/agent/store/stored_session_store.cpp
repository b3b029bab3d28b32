#include "agent/store/stored_session_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/text/path_text.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::store {

namespace fs = std::filesystem;
using quarn_core::Error;
using quarn_core::ErrorKind;
using quarn_core::Result;
using quarn_core::Status;
using quarn_core::sqlite::Connection;
using quarn_core::sqlite::OpenFlags;
using quarn_core::sqlite::Statement;

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Further ids tried when a new session's id is already taken, which happens
// only when the clock was set back since an earlier run.
constexpr int kIdRetries = 16;

constexpr OpenFlags kOpenFlags =
    OpenFlags::read_write | OpenFlags::create | OpenFlags::uri | OpenFlags::no_mutex;

// Foreign keys are a setting of the connection: the cascade of a session's
// messages works only because this same connection serves every operation.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "CREATE TABLE IF NOT EXISTS agent_sessions (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  title TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS agent_messages (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  session_id TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE,\n"
    "  role TEXT NOT NULL,\n"
    "  content TEXT NOT NULL,\n"
    "  tool_steps_json TEXT NOT NULL DEFAULT '[]',\n"
    "  plan_cards_json TEXT NOT NULL DEFAULT '[]',\n"
    "  widgets_json TEXT NOT NULL DEFAULT '[]',\n"
    "  created_at TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_agent_messages_session ON agent_messages(session_id, id);\n";

constexpr std::string_view kAddWidgets =
    "ALTER TABLE agent_messages ADD COLUMN widgets_json TEXT NOT NULL DEFAULT '[]'";

constexpr std::string_view kInsertSession =
    "INSERT INTO agent_sessions (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)";
// The newest sessions by their last message, the later insert first on equal times.
constexpr std::string_view kPrune =
    "DELETE FROM agent_sessions WHERE id NOT IN (SELECT id FROM agent_sessions "
    "ORDER BY updated_at DESC, rowid DESC LIMIT ?1)";
constexpr std::string_view kLookup =
    "SELECT s.id, s.title, s.created_at, s.updated_at, "
    "(SELECT COUNT(*) FROM agent_messages m WHERE m.session_id = s.id) "
    "FROM agent_sessions s WHERE s.id = ?1";
constexpr std::string_view kRename = "UPDATE agent_sessions SET title = ?1 WHERE id = ?2";
constexpr std::string_view kList =
    "SELECT s.id, s.title, s.created_at, s.updated_at, "
    "(SELECT COUNT(*) FROM agent_messages m WHERE m.session_id = s.id) "
    "FROM agent_sessions s ORDER BY s.updated_at DESC, s.rowid DESC LIMIT ?1";
// The message count sizes the list before the rows are read.
constexpr std::string_view kSession =
    "SELECT id, title, created_at, updated_at, "
    "(SELECT COUNT(*) FROM agent_messages m WHERE m.session_id = ?1) "
    "FROM agent_sessions WHERE id = ?1";
constexpr std::string_view kMessages =
    "SELECT id, role, content, tool_steps_json, plan_cards_json, widgets_json, created_at "
    "FROM agent_messages WHERE session_id = ?1 ORDER BY id ASC";
constexpr std::string_view kInsertMessage =
    "INSERT INTO agent_messages (session_id, role, content, tool_steps_json, plan_cards_json, "
    "widgets_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kTouch = "UPDATE agent_sessions SET updated_at = ?1 WHERE id = ?2";
constexpr std::string_view kFindCards =
    "SELECT id, plan_cards_json FROM agent_messages WHERE plan_cards_json LIKE ?1";
constexpr std::string_view kWriteCards =
    "UPDATE agent_messages SET plan_cards_json = ?1 WHERE id = ?2";
constexpr std::string_view kDelete = "DELETE FROM agent_sessions WHERE id = ?1";

std::unexpected<Error> open_failed(const fs::path& path, Error cause) {
  return std::unexpected(std::move(cause).context(
      fmt::format("打开智能体会话库失败：{}", quarn_core::text::path_text(path))));
}

template <class T>
std::unexpected<Error> failed(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// A prepared statement bound to `args`, run to its end. On failure the
// statement is still held, so the connection's extended code is this
// statement's.
template <class... Args>
Status run_statement(Connection& db, std::string_view sql, int& code, const Args&... args) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return failed(stmt);
  Status out = stmt->bind_all(args...);
  if (out) out = stmt->run();
  code = out ? SQLITE_OK : sqlite3_extended_errcode(db.raw());
  return out;
}

Result<SessionSummary> summary_row(const Statement& row) {
  SessionSummary s;
  auto id = row.read_text(0);
  if (!id) return failed(id);
  auto title = row.read_text(1);
  if (!title) return failed(title);
  auto created = row.read_text(2);
  if (!created) return failed(created);
  auto updated = row.read_text(3);
  if (!updated) return failed(updated);
  auto count = row.read_i64(4);
  if (!count) return failed(count);
  return SessionSummary{std::move(*id), std::move(*title), *count, std::move(*created),
                        std::move(*updated)};
}

// A JSON column read whole; an undecodable text is an empty list.
template <class T, class Decode>
Status read_column(const Statement& row, int col, std::vector<T>& out, Decode decode) {
  auto text = row.read_text_view(col);
  if (!text) return failed(text);
  auto decoded = decode(*text);
  if (decoded) out = std::move(*decoded);
  return {};
}

// Fills the record where it will stay, so no message is moved after reading.
Status message_row(const Statement& row, ChatMessageRecord& m) {
  auto id = row.read_i64(0);
  if (!id) return failed(id);
  m.id = *id;
  auto role = row.read_text(1);
  if (!role) return failed(role);
  m.role = std::move(*role);
  auto content = row.read_text(2);
  if (!content) return failed(content);
  m.content = std::move(*content);
  if (auto st = read_column(row, 3, m.tool_steps, decode_tool_steps); !st) return failed(st);
  if (auto st = read_column(row, 4, m.plan_cards, decode_plan_cards); !st) return failed(st);
  if (auto st = read_column(row, 5, m.widgets, decode_widgets); !st) return failed(st);
  auto created = row.read_text(6);
  if (!created) return failed(created);
  m.created_at = std::move(*created);
  return {};
}

// Adds the widget column to files written before it existed.
Status migrate(Connection& db) {
  bool has_widgets = false;
  {
    auto info = db.prepare("PRAGMA table_info(agent_messages)");
    if (!info) return failed(info);
    for (;;) {
      auto row = info->step();
      if (!row) return failed(row);
      if (!*row) break;
      // A row whose name cannot be read names no column we look for.
      if (auto name = info->read_text_view(1); name && *name == "widgets_json") has_widgets = true;
    }
  }
  if (has_widgets) return {};
  if (auto altered = db.execute_batch(kAddWidgets); !altered) return failed(altered);
  return {};
}

// The chats quote plant data and, now and then, a key pasted by mistake, so
// the database is owner-only as the key file is, whatever the umask. SQLite
// gives its WAL, SHM and journal files the database file's mode, so the file
// is made (or narrowed, when an older run left it wider) before SQLite opens
// it; companions already beside it are narrowed too.
Status make_owner_only(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error(std::error_code(errno, std::generic_category()).message()));
  const int changed = ::fchmod(fd, 0600);
  const int failure = changed == 0 ? 0 : errno;
  ::close(fd);
  if (failure != 0) return std::unexpected(Error(std::error_code(failure, std::generic_category()).message()));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path companion = path.native() + suffix;
    if (::chmod(companion.c_str(), 0600) != 0 && errno != ENOENT)
      return std::unexpected(Error(std::error_code(errno, std::generic_category()).message()));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<StoredSessionStore>> StoredSessionStore::open(
    const fs::path& folder, const quarn_core::Clock& clock) {
  const fs::path path = folder / kSessionFileName;
  // Refused before any folder is made: the system would stop reading the
  // name at the NUL and create a different one.
  if (folder.native().find('\0') != std::string::npos)
    return open_failed(path, Error("path holds a NUL byte"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error(ec.message()));

  // Where both fail (a folder in the file's place), SQLite's cause is the one told.
  auto narrowed = make_owner_only(path);
  auto db = Connection::open(path, kOpenFlags);
  if (!db) return open_failed(path, std::move(db.error()));
  if (!narrowed) return open_failed(path, std::move(narrowed.error()));
  if (auto set = db->busy_timeout(kBusyTimeoutMs); !set) return failed(set);
  if (auto made = db->execute_batch(kSchema); !made) return failed(made);
  if (auto migrated = migrate(*db); !migrated) return failed(migrated);
  return std::unique_ptr<StoredSessionStore>(new StoredSessionStore(std::move(*db), clock));
}

Result<std::string> StoredSessionStore::insert_session(const std::string& title,
                                                       const std::string& created_at) {
  // Ids grow within one run even when the clock stands still or steps back.
  std::int64_t number = std::max(clock_.now_ns() / 1000, last_id_us_ + 1);
  for (int attempt = 0;; ++attempt, ++number) {
    std::string id = fmt::format("s-{}", number);
    int code = SQLITE_OK;
    auto inserted = run_statement(db_, kInsertSession, code, id, title, created_at, created_at);
    if (inserted || code == SQLITE_CONSTRAINT_PRIMARYKEY) last_id_us_ = number;
    if (inserted) return id;
    if (code != SQLITE_CONSTRAINT_PRIMARYKEY || attempt == kIdRetries) return failed(inserted);
  }
}

Result<SessionSummary> StoredSessionStore::create_session(std::string_view title_text) {
  std::string created_at = quarn_core::format_local_ms(clock_.now_ms(), clock_);
  std::string title = session_title(title_text);
  std::lock_guard lock(mutex_);
  auto id = insert_session(title, created_at);
  if (!id) return failed(id);
  if (auto pruned = db_.execute(kPrune, kSessionLimit); !pruned) return failed(pruned);
  return SessionSummary{std::move(*id), std::move(title), 0, created_at, created_at};
}

Result<SessionSummary> StoredSessionStore::ensure_session(const std::optional<std::string>& id,
                                                          std::string_view first_message) {
  const std::string_view wanted = id ? quarn_core::text::trim(*id) : std::string_view{};
  if (!wanted.empty()) {
    std::lock_guard lock(mutex_);
    std::optional<SessionSummary> found;
    if (auto stmt = db_.prepare_cached(kLookup); stmt && stmt->bind(1, wanted)) {
      // A failed lookup is taken as no session: the turn goes on in a new one.
      if (auto row = stmt->step(); row && *row) {
        if (auto s = summary_row(*stmt)) found = std::move(*s);
      }
    }
    if (found) {
      const bool untitled = found->title == kNewSessionTitle || found->title.empty();
      if (untitled && !quarn_core::text::trim(first_message).empty()) {
        found->title = session_title(first_message);
        // The summary carries the new title even when it could not be stored.
        (void)db_.execute(kRename, found->title, found->id);
      }
      return std::move(*found);
    }
  }
  return create_session(first_message);
}

Result<std::vector<SessionSummary>> StoredSessionStore::list_sessions() {
  std::lock_guard lock(mutex_);
  auto stmt = db_.prepare_cached(kList);
  if (!stmt) return failed(stmt);
  if (auto bound = stmt->bind(1, kSessionLimit); !bound) return failed(bound);
  std::vector<SessionSummary> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return failed(row);
    if (!*row) break;
    auto s = summary_row(*stmt);
    if (!s) return failed(s);
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::optional<SessionDetail>> StoredSessionStore::get_session(std::string_view id) {
  std::lock_guard lock(mutex_);
  SessionDetail detail;
  {
    auto stmt = db_.prepare_cached(kSession);
    if (!stmt) return failed(stmt);
    if (auto bound = stmt->bind(1, id); !bound) return failed(bound);
    auto row = stmt->step();
    if (!row) return failed(row);
    if (!*row) return std::optional<SessionDetail>{};
    std::string* fields[] = {&detail.id, &detail.title, &detail.created_at, &detail.updated_at};
    for (int col = 0; col < 4; ++col) {
      auto text = stmt->read_text(col);
      if (!text) return failed(text);
      *fields[col] = std::move(*text);
    }
    auto count = stmt->read_i64(4);
    if (!count) return failed(count);
    detail.messages.reserve(static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)));
  }
  auto stmt = db_.prepare_cached(kMessages);
  if (!stmt) return failed(stmt);
  if (auto bound = stmt->bind(1, id); !bound) return failed(bound);
  for (;;) {
    auto row = stmt->step();
    if (!row) return failed(row);
    if (!*row) break;
    if (auto read = message_row(*stmt, detail.messages.emplace_back()); !read) return failed(read);
  }
  return std::optional<SessionDetail>(std::move(detail));
}

Result<std::int64_t> StoredSessionStore::append_message(
    std::string_view session_id, std::string_view role, std::string_view content,
    const std::vector<ToolStepRecord>& tool_steps, const std::vector<PlanCardRecord>& plan_cards,
    const std::vector<WidgetCardRecord>& widgets) {
  const std::string at = quarn_core::format_local_ms(clock_.now_ms(), clock_);
  const std::string steps_json = encode_column(tool_steps);
  const std::string cards_json = encode_column(plan_cards);
  const std::string widgets_json = encode_column(widgets);

  std::lock_guard lock(mutex_);
  int code = SQLITE_OK;
  auto inserted = run_statement(db_, kInsertMessage, code, session_id, role, content, steps_json,
                                cards_json, widgets_json, at);
  if (!inserted) {
    if (code == SQLITE_CONSTRAINT_FOREIGNKEY)
      return std::unexpected(Error(ErrorKind::not_found, inserted.error().message()));
    return failed(inserted);
  }
  const std::int64_t message_id = db_.last_insert_rowid();
  // No transaction: the message stays stored when only this update fails.
  if (auto touched = db_.execute(kTouch, at, session_id); !touched) return failed(touched);
  return message_id;
}

Result<std::vector<quarn_core::json::Value>> StoredSessionStore::recent_chat_history(
    std::string_view session_id, std::size_t n) {
  auto detail = get_session(session_id);
  if (!detail) return failed(detail);
  std::vector<quarn_core::json::Value> out;
  if (!*detail) return out;
  const auto& messages = (*detail)->messages;
  // The window is taken first: skipped messages still use up their place.
  const std::size_t from = messages.size() > n ? messages.size() - n : 0;
  for (std::size_t i = from; i < messages.size(); ++i) {
    const ChatMessageRecord& m = messages[i];
    if (m.role != "user" && m.role != "assistant") continue;
    if (quarn_core::text::trim(m.content).empty()) continue;
    out.emplace_back(quarn_core::json::Object{{"role", m.role}, {"content", m.content}});
  }
  return out;
}

Status StoredSessionStore::mark_plan_card_status(std::string_view plan_id, std::string_view status,
                                                 std::string_view result_text,
                                                 const std::optional<std::string>& only_if_status) {
  std::lock_guard lock(mutex_);
  // LIKE narrows the rows cheaply; it ignores ASCII case and takes % and _
  // as wildcards, so each card is compared exactly below.
  const std::string pattern = fmt::format("%\"{}\"%", plan_id);
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    auto stmt = db_.prepare_cached(kFindCards);
    if (!stmt) return failed(stmt);
    if (auto bound = stmt->bind(1, pattern); !bound) return failed(bound);
    for (;;) {
      auto row = stmt->step();
      if (!row) return failed(row);
      if (!*row) break;
      auto id = stmt->read_i64(0);
      if (!id) return failed(id);
      auto text = stmt->read_text(1);
      if (!text) return failed(text);
      rows.emplace_back(*id, std::move(*text));
    }
  }
  for (const auto& [message_id, text] : rows) {
    auto cards = decode_plan_cards(text);
    if (!cards) continue;
    bool changed = false;
    for (PlanCardRecord& card : *cards) {
      if (card.plan_id != plan_id) continue;
      if (only_if_status && card.status != *only_if_status) continue;
      card.status = status;
      card.result_text = result_text;
      changed = true;
    }
    if (!changed) continue;
    if (auto written = db_.execute(kWriteCards, encode_column(*cards), message_id); !written)
      return failed(written);
  }
  return {};
}

Result<bool> StoredSessionStore::delete_session(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto deleted = db_.execute(kDelete, id);
  if (!deleted) return failed(deleted);
  return *deleted > 0;
}

}  // namespace quarn_agent::store
