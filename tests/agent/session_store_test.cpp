// The chat session store over a real SQLite file in a temporary folder, its
// times and ids from a hand-moved clock.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/store/stored_session_store.hpp"
#include "core/json/emitter.hpp"
#include "core/sqlite/connection.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = quarn_agent::store;
using namespace std::chrono_literals;
using quarn_core::ErrorKind;
using quarn_core::sqlite::Connection;
using quarn_core::sqlite::OpenFlags;
using store::PlanCardRecord;
using store::StoredSessionStore;

// ManualClock's start, 2026-01-01T00:00:00Z, in microseconds; local time is UTC+8.
constexpr std::int64_t kStartUs = 1'767'225'600'000'000;

// EXPECT_TRUE records a failed open but does not leave the function, so the caller gets a null
// pointer. Tests that want to stop at that point assert on the pointer. The store reads the time
// later through the clock given here, so the clock has to outlive it.
std::unique_ptr<StoredSessionStore> open_store(const fs::path& folder,
                                               const quarn_core::Clock& clock) {
  auto opened = StoredSessionStore::open(folder, clock);
  EXPECT_TRUE(opened) << opened.error().joined();
  return opened ? std::move(*opened) : nullptr;
}

// One text-valued answer per row of `sql`, through the store's own connection.
std::vector<std::string> column_texts(StoredSessionStore& s, std::string_view sql) {
  // Both returns in the lambda give the same vector type, which its deduced return type needs. A
  // statement that does not prepare is reported and yields an empty list.
  return s.with_connection([&](Connection& db) {
    std::vector<std::string> out;
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().joined();
    if (!stmt) return out;
    // step() returns a result wrapped around a flag. An error ends the loop here, while a false
    // flag on the next line means there are no more rows; the rows gathered so far are returned in
    // both cases.
    while (auto row = stmt->step()) {
      if (!*row) break;
      const auto type = stmt->column_type(0);
      if (type == quarn_core::sqlite::ValueType::integer) {
        out.push_back(std::to_string(*stmt->read_i64(0)));
      } else {
        auto text = stmt->read_text(0);
        // A value that cannot be read as text leaves its error in angle brackets, so the row keeps
        // its place and a failed comparison shows the cause.
        out.push_back(text ? *text : "<" + text.error().message() + ">");
      }
    }
    return out;
  });
}

// Runs through the store's own connection, so its settings, foreign keys among them, apply to the
// planted statements. The assertion inside leaves just the lambda; the calling test goes on after
// a failure.
void run_sql(StoredSessionStore& s, std::string_view sql) {
  s.with_connection([&](Connection& db) {
    auto ran = db.execute_batch(sql);
    ASSERT_TRUE(ran) << sql << ": " << ran.error().joined();
  });
}

// The member order matters: the folder and the clock are built before the store that is opened on
// them, and the store is destroyed before either.
struct StoreFixture : ::testing::Test {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
  std::unique_ptr<StoredSessionStore> s = open_store(tmp.data_dir(), clock);

  std::string create(std::string_view title = "") {
    auto made = s->create_session(title);
    EXPECT_TRUE(made) << made.error().joined();
    return made ? made->id : "";
  }
  // Returns 0 on failure, which no stored message has, because SQLite's AUTOINCREMENT starts at 1.
  // Tool steps and widgets are left empty; tests that need them call append_message themselves.
  std::int64_t append(const std::string& session, std::string_view role, std::string_view content,
                      std::vector<PlanCardRecord> cards = {}) {
    auto id = s->append_message(session, role, content, {}, cards, {});
    EXPECT_TRUE(id) << id.error().joined();
    return id ? *id : 0;
  }
  // Keeps the order in which the store lists the sessions, since several tests check exactly that.
  std::vector<std::string> listed_ids() {
    auto listed = s->list_sessions();
    EXPECT_TRUE(listed) << listed.error().joined();
    std::vector<std::string> ids;
    if (listed)
      for (const auto& summary : *listed) ids.push_back(summary.id);
    return ids;
  }
};

// --- schema and migration --------------------------------------------------------------

TEST(SessionStoreSchema, FreshFileHoldsTablesIndexAndSettings) {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
  // Neither of the two nested folders exists yet, so opening has to create the whole path.
  const fs::path folder = tmp.root() / "deep" / "er";
  auto s = open_store(folder, clock);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(fs::is_regular_file(folder / "agent-sessions.sqlite"));
  // The index SQLite makes by itself for the TEXT primary key has a NULL sql column, so the filter
  // leaves it out and only declared objects remain, plus sqlite_sequence.
  EXPECT_EQ(column_texts(*s, "SELECT name FROM sqlite_master WHERE type IN ('table','index') "
                             "AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"agent_messages", "agent_sessions",
                                      "idx_agent_messages_session",
                                      // AUTOINCREMENT's table: message ids are never reused
                                      "sqlite_sequence"}));
  EXPECT_EQ(column_texts(*s, "SELECT name FROM pragma_table_info('agent_messages')"),
            (std::vector<std::string>{"id", "session_id", "role", "content", "tool_steps_json",
                                      "plan_cards_json", "widgets_json", "created_at"}));
  // foreign_keys and synchronous belong to a connection and not to the file, so they must be read
  // through the store's own connection. The value 1 for synchronous is NORMAL.
  EXPECT_EQ(column_texts(*s, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(column_texts(*s, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(column_texts(*s, "PRAGMA synchronous"), std::vector<std::string>{"1"});
}

TEST(SessionStoreSchema, OldFileGainsTheWidgetColumnOnce) {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
  const fs::path file = tmp.data_dir() / "agent-sessions.sqlite";
  {
    // A plain connection builds the older layout, which has no widgets_json column, and puts two
    // messages in it. The block closes that connection before the store opens the file.
    auto db = Connection::open(file, OpenFlags::read_write | OpenFlags::create);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch(
        "CREATE TABLE agent_sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "CREATE TABLE agent_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "session_id TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE, "
        "role TEXT NOT NULL, content TEXT NOT NULL, tool_steps_json TEXT NOT NULL DEFAULT '[]', "
        "plan_cards_json TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL);"
        "INSERT INTO agent_sessions VALUES ('s-1', '旧会话', 't0', 't1');"
        "INSERT INTO agent_messages (session_id, role, content, created_at) "
        "VALUES ('s-1', 'user', 'q', 't0'), ('s-1', 'assistant', 'a', 't1');"));
  }
  std::vector<std::string> columns;
  std::string schema_version;
  {
    auto s = open_store(tmp.data_dir(), clock);
    ASSERT_NE(s, nullptr);
    auto detail = s->get_session("s-1");
    ASSERT_TRUE(detail && *detail);
    ASSERT_EQ((*detail)->messages.size(), 2u);
    for (const auto& m : (*detail)->messages) EXPECT_TRUE(m.widgets.empty());
    // The new column needs a default of '[]' for rows that were there before it, which then read
    // back as an empty widget list.
    EXPECT_EQ(column_texts(*s, "SELECT widgets_json FROM agent_messages"),
              (std::vector<std::string>{"[]", "[]"}));
    columns = column_texts(*s, "SELECT name FROM pragma_table_info('agent_messages')");
    // A column added by ALTER TABLE goes to the end, whereas a fresh table has widgets_json before
    // created_at. Statements therefore have to name their columns, because positions differ
    // between the two kinds of file.
    EXPECT_EQ(columns.back(), "widgets_json");
    schema_version = column_texts(*s, "PRAGMA schema_version").at(0);
  }
  // Opening again alters nothing: an ALTER would move the schema version.
  auto again = open_store(tmp.data_dir(), clock);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(column_texts(*again, "SELECT name FROM pragma_table_info('agent_messages')"), columns);
  EXPECT_EQ(column_texts(*again, "PRAGMA schema_version").at(0), schema_version);
}

// When stat fails the result is 07777, which cannot equal 0600, so a file that is missing also
// fails the comparison. The mask keeps the set-id and sticky bits as well as the nine permission
// bits.
mode_t mode_bits(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// The database and the files SQLite keeps beside it are owner-only under any
// mask, also when an older run left them wider.
TEST(SessionStoreSchema, FilesAreOwnerOnly) {
  const struct Row {
    const char* name;
    bool wider_before;
  } rows[] = {{"a new file", false}, {"files an older run left 0644", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir tmp;
    halvane_test::ManualClock clock;
    const fs::path file = tmp.data_dir() / "agent-sessions.sqlite";
    // With a mask of 0 nothing is taken off the mode a file is created with, so an owner-only
    // result has to come from the store and not from the environment.
    const mode_t old_mask = ::umask(0);
    // Kept open, so its WAL and SHM files stay while the second store opens.
    std::unique_ptr<StoredSessionStore> first;
    if (row.wider_before) {
      first = open_store(tmp.data_dir(), clock);
      ASSERT_NE(first, nullptr);
      // A write makes sure the WAL and SHM files are there before their modes are widened.
      ASSERT_TRUE(first->create_session("x"));
      for (const char* suffix : {"", "-wal", "-shm"})
        ASSERT_EQ(::chmod((file.native() + suffix).c_str(), 0644), 0) << suffix;
    }
    {
      auto s = open_store(tmp.data_dir(), clock);
      ASSERT_NE(s, nullptr);
      // The modes are checked while this store is still open: SQLite normally deletes the WAL and
      // SHM files when the last connection closes.
      ASSERT_TRUE(s->create_session("y"));
      for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path p = file.native() + suffix;
        ASSERT_TRUE(fs::exists(p)) << suffix;
        EXPECT_EQ(mode_bits(p), 0600u) << suffix;
      }
    }
    ::umask(old_mask);
  }
}

TEST(SessionStoreSchema, OpenFailuresCarryTheirCause) {
  const struct Row {
    std::string name;
    std::function<void(const fs::path& folder)> plant;
    std::vector<std::string> chain;  // {F} is the folder
  } rows[] = {
      {"the file's place holds a folder",
       [](const fs::path& f) { fs::create_directories(f / "agent-sessions.sqlite"); },
       {"打开智能体会话库失败：{F}/agent-sessions.sqlite", "unable to open database file"}},
      {"the file is not a database",
       [](const fs::path& f) {
         fs::create_directories(f);
         // SQLite does not look at the content when it opens a file, only at the first real
         // access. That is why this chain holds SQLite's message alone, while the folder case
         // above also has the line with the path.
         std::ofstream(f / "agent-sessions.sqlite") << std::string(4096, 'x');
       },
       {"file is not a database"}},
      {"the folder's place holds a file",
       [](const fs::path& f) { std::ofstream(f) << "x"; },
       {"Not a directory"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    halvane_test::TempDir tmp;
    halvane_test::ManualClock clock;
    // The path does not exist at first, so each row's plant function decides whether a folder or a
    // plain file stands there.
    const fs::path folder = tmp.root() / "store";
    r.plant(folder);
    auto opened = StoredSessionStore::open(folder, clock);
    ASSERT_FALSE(opened);
    std::vector<std::string> want;
    // Taken by value because the placeholder is replaced in the copy; the 3 below is the length of
    // {F}.
    for (std::string line : r.chain) {
      if (const auto at = line.find("{F}"); at != std::string::npos)
        line.replace(at, 3, folder.string());
      want.push_back(line);
    }
    EXPECT_EQ(opened.error().chain(), want);
    EXPECT_EQ(opened.error().kind(), ErrorKind::internal);
  }
}

// --- sessions ---------------------------------------------------------------------------

TEST_F(StoreFixture, NewSessionHasClockIdAndNormalisedTitle) {
  // The clock stands at midnight UTC, which is shown as 08:00:00 local time, while the id uses the
  // plain microsecond count. The second session is made in the same instant, so the two tie on
  // updated_at and the later one is listed first.
  auto made = s->create_session("");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->id, "s-" + std::to_string(kStartUs));
  EXPECT_EQ(made->title, "新对话");
  EXPECT_EQ(made->message_count, 0);
  EXPECT_EQ(made->created_at, "2026-01-01 08:00:00");
  EXPECT_EQ(made->updated_at, made->created_at);
  auto titled = s->create_session("  检查\n 1 号线 ");
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->title, "检查 1 号线");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{titled->id, made->id}));
}

// The store keeps 30 sessions. The clock never moves here, so each id is one microsecond above the
// previous one: the 31 ids run from kStartUs to kStartUs + 30, and the last creation pushes out
// the first session.
TEST_F(StoreFixture, CreationsInOneInstantGetRisingIdsAndPruneTheOldest) {
  const std::string first = create("first");
  append(first, "user", "q");
  std::vector<std::string> ids{first};
  for (int i = 0; i < 30; ++i) ids.push_back(create());
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(ids[i], "s-" + std::to_string(kStartUs + static_cast<std::int64_t>(i)));

  // All 31 share one updated_at: the lowest rowid goes, its messages with it.
  const std::vector<std::string> want(ids.rbegin(), ids.rend() - 1);
  // want is the creation order reversed without its first entry: ids[30] down to ids[1].
  EXPECT_EQ(listed_ids(), want);
  // A session that is not there is no error: the call succeeds and holds an empty optional.
  auto gone = s->get_session(first);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(column_texts(*s, "SELECT COUNT(*) FROM agent_messages"),
            std::vector<std::string>{"0"});
  // Message ids are never reused after a prune.
  EXPECT_GT(append(ids.back(), "user", "again"), 1);
}

TEST_F(StoreFixture, ALaterUpdateOutlivesNewerCreations) {
  const std::string kept = create("kept");
  clock.advance(1h);
  append(kept, "user", "still here");
  // Moves the clock from one hour after the start back to one second after it, so every later
  // creation has an older updated_at than the kept session.
  clock.advance(-1h + 1s);
  std::vector<std::string> newer;
  for (int i = 0; i < 30; ++i) newer.push_back(create());

  auto listed = s->list_sessions();
  ASSERT_TRUE(listed);
  // 31 sessions were made and one was dropped. Pruning goes by updated_at and not by age, so
  // newer[0] is lost although the kept session was created before it. The list is then the kept
  // one, followed by newer[29] down to newer[1].
  ASSERT_EQ(listed->size(), 30u);
  EXPECT_EQ(listed->front().id, kept);
  EXPECT_EQ(listed->front().message_count, 1);
  EXPECT_EQ(listed->front().updated_at, "2026-01-01 09:00:00");
  EXPECT_EQ(listed->back().id, newer[1]) << "the oldest of the newer ones is pruned";
  EXPECT_EQ(listed->at(1).id, newer.back());
}

TEST_F(StoreFixture, EnsureFindsRenamesOnceOrCreates) {
  // Planted directly, because create_session would choose the ids itself. The first two carry the
  // default title, the third an empty one and the fourth a title of its own; only s-1 has a
  // message.
  run_sql(*s,
          "INSERT INTO agent_sessions VALUES ('s-1', '新对话', 't', 't'), ('s-2', '新对话', 't', "
          "'t'), ('s-3', '', 't', 't'), ('s-4', '已有标题', 't', 't');"
          "INSERT INTO agent_messages (session_id, role, content, created_at) "
          "VALUES ('s-1', 'user', 'x', 't');");
  // The rows share one store and their order matters: the first gives s-1 a title, and the second
  // must find that title and leave it. Ids are trimmed, Unicode blanks included, but compared by
  // case, so S-1 starts a new session. A blank message leaves the default title in place.
  const struct Row {
    std::optional<std::string> id;
    std::string message;
    std::string want_id;  // empty: a fresh session
    std::string want_title;
    std::int64_t want_count;
  } rows[] = {
      {" s-1 ", " 查看  报警 ", "s-1", "查看 报警", 1},
      {"s-1", "另一个问题", "s-1", "查看 报警", 1},
      {"s-2", " \t\u3000", "s-2", "新对话", 0},
      {"s-3", "题目", "s-3", "题目", 0},
      {"s-4", "新的", "s-4", "已有标题", 0},
      {"s-999", "未知会话", "", "未知会话", 0},
      {"S-1", "大小写", "", "大小写", 0},
      {" \u00a0", "空白编号", "", "空白编号", 0},
      {std::nullopt, "", "", "新对话", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id.value_or("<none>") + " / " + r.message);
    clock.advance(1ms);
    auto got = s->ensure_session(r.id, r.message);
    ASSERT_TRUE(got) << got.error().joined();
    if (r.want_id.empty()) {
      // Fresh ids start with the clock's microsecond count, 1767225600 and so on, so this prefix
      // tells them from the short planted ones.
      EXPECT_TRUE(got->id.starts_with("s-1767")) << got->id;
    } else {
      EXPECT_EQ(got->id, r.want_id);
    }
    EXPECT_EQ(got->title, r.want_title);
    EXPECT_EQ(got->message_count, r.want_count);
    // Read back, because the title must have been written to the database and not just to the
    // returned summary.
    auto stored = s->get_session(got->id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->title, r.want_title);
  }
}

// A clock set back across a restart: the new store's first ids are taken.
TEST(SessionStoreIds, TakenIdsAreSkippedAFewTimesThenFail) {
  // The store tries 17 ids at most. With 16 taken, kStartUs to kStartUs + 15 fail and the 17th
  // attempt, kStartUs + 16, succeeds. With 17 taken, every attempt hits an existing id and
  // SQLite's own message comes back.
  const struct Row {
    int taken;
    std::string want;  // the new id, or the error
  } rows[] = {
      {1, "s-" + std::to_string(kStartUs + 1)},
      {16, "s-" + std::to_string(kStartUs + 16)},
      {17, "UNIQUE constraint failed: agent_sessions.id"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.taken);
    halvane_test::TempDir tmp;
    halvane_test::ManualClock clock;
    {
      // This store uses up the ids from kStartUs on and is closed. The next one has the same clock
      // and no memory of them, so it begins at kStartUs again.
      auto before = open_store(tmp.data_dir(), clock);
      for (int i = 0; i < r.taken; ++i) ASSERT_TRUE(before->create_session(""));
    }
    auto s = open_store(tmp.data_dir(), clock);
    auto made = s->create_session("");
    if (r.want.starts_with("s-")) {
      ASSERT_TRUE(made) << made.error().joined();
      EXPECT_EQ(made->id, r.want);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().chain(), std::vector<std::string>{r.want});
      EXPECT_EQ(made.error().kind(), ErrorKind::internal);
      // The store stays usable and moves on past the ids it tried.
      auto next = s->create_session("");
      ASSERT_TRUE(next) << next.error().joined();
      EXPECT_EQ(next->id, "s-" + std::to_string(kStartUs + r.taken));
    }
  }
}

// --- messages ---------------------------------------------------------------------------

TEST_F(StoreFixture, HistoryTakesTheWindowBeforeDroppingBlanksAndOtherRoles) {
  // The window is cut first and filtered afterwards, so fewer than n messages can come back. With
  // n = 12 it covers messages 9 to 20; dropping the blank 12 and 15 leaves 10, and dropping the
  // system and tool messages 10 and 11 as well leaves 8.
  const struct Row {
    std::string name;
    std::size_t n;
    std::function<std::string(int i)> role;  // of message i, 1..20
    std::vector<int> want;                   // message numbers returned
  } rows[] = {
      {"blanks in the window", 12, [](int i) { return i % 2 ? "user" : "assistant"; },
       {9, 10, 11, 13, 14, 16, 17, 18, 19, 20}},
      {"other roles count", 12,
       [](int i) { return i == 10 ? "system" : i == 11 ? "tool" : i % 2 ? "user" : "assistant"; },
       {9, 13, 14, 16, 17, 18, 19, 20}},
      {"fewer than n", 50, [](int) { return "user"; },
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 16, 17, 18, 19, 20}},
      {"none", 0, [](int) { return "user"; }, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A session for each row keeps the messages of earlier rows out of its window.
    const std::string session = create();
    // Messages 12 and 15 are blank, one in ASCII and one with an ideographic space. The others
    // have white space around them that must come back unchanged: blankness is tested on the text,
    // but the text is not trimmed.
    auto content = [](int i) {
      return i == 12 ? std::string(" \n\t") : i == 15 ? std::string("\u3000") : " m" + std::to_string(i) + "\n";
    };
    for (int i = 1; i <= 20; ++i) append(session, r.role(i), content(i));
    auto got = s->recent_chat_history(session, r.n);
    ASSERT_TRUE(got) << got.error().joined();
    std::vector<std::string> texts, want;
    for (const auto& v : *got) texts.push_back(quarn_core::json::to_compact(v));
    for (int i : r.want)
      want.push_back(quarn_core::json::to_compact(
          quarn_core::json::Object{{"role", r.role(i)}, {"content", content(i)}}));
    EXPECT_EQ(texts, want);
  }
  // An unknown session gives an empty history, not an error.
  auto unknown = s->recent_chat_history("s-0", 12);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

TEST_F(StoreFixture, MessagesRoundTripInOrderAndTouchTheSession) {
  const std::string session = create();
  // Without this step updated_at would equal created_at, and the check below could not show that
  // appending touches the session.
  clock.advance(5s);
  PlanCardRecord card{"p-1", "save_screen", "s", {"i"}, {}, false, std::nullopt, "pending", "",
                      "line1"};
  // The line break and the quotes have to survive storage, and tool steps, cards and widgets are
  // each given one entry so that every JSON column makes the round trip.
  auto first = s->append_message(session, "assistant", "答复\n\"引号\"",
                                 {{"c-1", "quarn_read", "读取", true, "ok"}}, {card}, {{"w", "图"}});
  ASSERT_TRUE(first) << first.error().joined();
  const std::int64_t second = append(session, "user", "next");
  EXPECT_GT(second, *first);

  auto detail = s->get_session(session);
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((*detail)->updated_at, "2026-01-01 08:00:05");
  ASSERT_EQ((*detail)->messages.size(), 2u);
  const auto& m = (*detail)->messages[0];
  EXPECT_EQ(m.id, *first);
  EXPECT_EQ(m.content, "答复\n\"引号\"");
  EXPECT_EQ(m.created_at, "2026-01-01 08:00:05");
  EXPECT_EQ(m.tool_steps, (std::vector<store::ToolStepRecord>{{"c-1", "quarn_read", "读取", true, "ok"}}));
  EXPECT_EQ(m.plan_cards, std::vector{card});
  EXPECT_EQ(m.widgets, (std::vector<store::WidgetCardRecord>{{"w", "图"}}));
  EXPECT_EQ((*detail)->messages[1].id, second);

  // Deleting takes the messages along; ids are not reused afterwards.
  auto deleted = s->delete_session(session);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(column_texts(*s, "SELECT COUNT(*) FROM agent_messages"),
            std::vector<std::string>{"0"});
  // Deleting a session that is already gone succeeds and returns false.
  auto again = s->delete_session(session);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // No message is left at this point, so a plain rowid would start at 1 again; AUTOINCREMENT keeps
  // counting past the deleted ones.
  EXPECT_GT(append(create(), "user", "q"), second);
}

TEST_F(StoreFixture, AMessageForAnUnknownSessionIsRefusedAndNotStored) {
  auto got = s->append_message("s-404", "user", "q", {}, {}, {});
  ASSERT_FALSE(got);
  // The failed foreign key is reported as not_found, unlike the taken session id above, which is
  // internal. It depends on foreign_keys being on for the connection; otherwise SQLite would store
  // the orphan.
  EXPECT_EQ(got.error().kind(), ErrorKind::not_found);
  EXPECT_EQ(got.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(column_texts(*s, "SELECT COUNT(*) FROM agent_messages"),
            std::vector<std::string>{"0"});
  auto absent = s->get_session("s-404");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// --- stored columns ---------------------------------------------------------------------

TEST_F(StoreFixture, PlanCardColumnReadsWholeOrEmpty) {
  // The closing brace is left off on purpose, so each row can add further keys before it closes
  // the object.
  const std::string card =
      R"({"plan_id":"p","action":"a","summary":"s","items":[],"warnings":[],"blocked":false,"status":"pending")";
  // What the bare card decodes to: a missing blocked_reason or target_screen_id is unset and a
  // missing result_text is empty.
  PlanCardRecord read{"p", "a", "s", {}, {}, false, std::nullopt, "pending", "", std::nullopt};
  // The column is all or nothing: one bad element empties the list even when the card before it is
  // good. Unknown keys are skipped, but a repeated key, a wrong type or text after the array
  // counts as bad.
  const struct Row {
    std::string name;
    std::string text;
    std::vector<PlanCardRecord> want;
  } rows[] = {
      {"not JSON", "not json", {}},
      {"an element without status",
       "[" + card + "}," +
           R"({"plan_id":"q","action":"a","summary":"s","items":[],"warnings":[],"blocked":false}])",
       {}},
      {"without result_text", "[" + card + "}]", {read}},
      {"a key given twice", "[" + card + R"(,"status":"x"}])", {}},
      {"a wrong type", "[" + card + R"(,"result_text":5}])", {}},
      {"an extra key", "[" + card + R"(,"later":{"a":[1]}}])", {read}},
      {"null reason and target",
       "[" + card + R"(,"blocked_reason":null,"target_screen_id":null}])", {read}},
      {"white space around", " \n[" + card + "}]\t", {read}},
      {"something after the array", "[" + card + "}] []", {}},
  };
  const std::string session = create();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::int64_t id = s->append_message(session, "assistant", "内容", {{"c", "n", "t", true, "s"}},
                                              {}, {})
                                .value();
    s->with_connection([&](Connection& db) {
      // The message is first stored in the normal way and its column then overwritten, because
      // append_message takes records and could not write malformed text.
      ASSERT_TRUE(db.execute("UPDATE agent_messages SET plan_cards_json = ?1 WHERE id = ?2",
                             r.text, id));
    });
    auto detail = s->get_session(session);
    ASSERT_TRUE(detail && *detail) << (detail ? "" : detail.error().joined());
    // All rows append to one session, so the last message is the one this row has just changed.
    const auto& m = (*detail)->messages.back();
    EXPECT_EQ(m.plan_cards, r.want);
    EXPECT_EQ(m.content, "内容");
    // A card column that cannot be read costs only the cards; the content and the tool steps still
    // arrive.
    EXPECT_EQ(m.tool_steps.size(), 1u);
  }
}

TEST_F(StoreFixture, AColumnOfAnotherStorageClassFailsTheRead) {
  const std::string session = create();
  append(session, "user", "q");
  // A blob keeps its storage class in a TEXT column.
  run_sql(*s, "UPDATE agent_messages SET tool_steps_json = X'5B5D'");
  // Unlike malformed JSON in the card column, which reads as an empty list, a wrong storage class
  // fails the whole get_session call.
  auto detail = s->get_session(session);
  EXPECT_FALSE(detail);
  // The store goes on serving.
  run_sql(*s, "UPDATE agent_messages SET tool_steps_json = '[]'");
  auto again = s->get_session(session);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->messages.size(), 1u);
}

// --- plan card status -------------------------------------------------------------------

std::string card_json(std::string_view plan_id, std::string_view status,
                      std::string_view extra = "") {
  // The keys stand in the order in which the store writes a card, because the mark test compares
  // column text exactly. The extra text goes in as it is and must bring its own leading comma.
  std::string out = R"({"plan_id":")";
  out += plan_id;
  out += R"(","action":"a","summary":"s","items":[],"warnings":[],"blocked":false,"status":")";
  out += status;
  out += R"(","result_text":"")";
  out += extra;
  out += "}";
  return out;
}

TEST(SessionStoreMarks, RewriteEveryExactMatchAndNothingElse) {
  // The stored columns, one message each, across two sessions.
  const std::vector<std::string> columns = {
      "[" + card_json("p-1", "pending") + "," + card_json("p-2", "pending") + "]",
      "[" + card_json("p-1", "pending", R"(,"later":1)") + "]",
      "[" + card_json("P-1", "pending") + "]",
      "[" + card_json("p%1", "pending") + "," + card_json("p_1", "pending") + "]",
      "[" + card_json("p-9", "applied") + "]",
      R"(broken "p-1" text)",
  };
  // Plan ids are matched exactly: p%1 and p_1 share a column, and as LIKE patterns either would
  // match the other. A rewritten column is built from the decoded cards, so the unknown key in the
  // second column disappears from its expected text.
  const struct Row {
    std::string name;
    std::string plan_id;
    // When set, only cards that have this status now are changed; when empty, the current status
    // does not matter.
    std::optional<std::string> only_if;
    std::vector<int> changed;  // message numbers whose column is rewritten
    // The column texts afterwards, of the rewritten messages.
    std::vector<std::string> after;
  } rows[] = {
      {"one plan in two sessions", "p-1", std::nullopt, {0, 1},
       {"[" + card_json("p-1", "applied") + "," + card_json("p-2", "pending") + "]",
        "[" + card_json("p-1", "applied") + "]"}},
      {"other letter case", "P-1", std::nullopt, {2}, {"[" + card_json("P-1", "applied") + "]"}},
      {"percent sign", "p%1", std::nullopt, {3},
       {"[" + card_json("p%1", "applied") + "," + card_json("p_1", "pending") + "]"}},
      {"underscore", "p_1", std::nullopt, {3},
       {"[" + card_json("p%1", "pending") + "," + card_json("p_1", "applied") + "]"}},
      {"no card of that plan", "p-404", std::nullopt, {}, {}},
      {"a finished card is kept", "p-9", "pending", {}, {}},
      {"the unconditional form overwrites it", "p-9", std::nullopt, {4},
       {"[" + card_json("p-9", "applied") + "]"}},
      {"only pending cards", "p-1", "pending", {0, 1},
       {"[" + card_json("p-1", "applied") + "," + card_json("p-2", "pending") + "]",
        "[" + card_json("p-1", "applied") + "]"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    halvane_test::TempDir tmp;
    halvane_test::ManualClock clock;
    auto s = open_store(tmp.data_dir(), clock);
    const std::string a = s->create_session("a").value().id;
    const std::string b = s->create_session("b").value().id;
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // The second column goes to session b and the others to a, so marking p-1 has to reach
      // across sessions.
      ids.push_back(s->append_message(i == 1 ? b : a, "assistant", "x", {}, {}, {}).value());
      s->with_connection([&](Connection& db) {
        ASSERT_TRUE(db.execute("UPDATE agent_messages SET plan_cards_json = ?1 WHERE id = ?2",
                               columns[i], ids.back()));
      });
    }
    auto marked = s->mark_plan_card_status(r.plan_id, "applied", "", r.only_if);
    ASSERT_TRUE(marked) << marked.error().joined();

    // Starts from the original texts and replaces only the listed ones, so every other column must
    // stay the same to the byte, including the broken text that mentions p-1.
    std::vector<std::string> want = columns;
    for (std::size_t k = 0; k < r.changed.size(); ++k) want[r.changed[k]] = r.after[k];
    EXPECT_EQ(column_texts(*s, "SELECT plan_cards_json FROM agent_messages ORDER BY id"), want);
  }
}

TEST_F(StoreFixture, AMarkSetsStatusAndResultText) {
  const std::string session = create();
  PlanCardRecord card{"p-1", "a", "s", {}, {}, true, "blocked", "pending", "", std::nullopt};
  ASSERT_TRUE(s->append_message(session, "assistant", "x", {}, {card}, {}));
  ASSERT_TRUE(s->mark_plan_card_status("p-1", "expired", "计划已过期", std::nullopt));
  auto detail = s->get_session(session);
  ASSERT_TRUE(detail && *detail);
  // Only these two fields may differ from the card that was stored; the blocked flag and its
  // reason have to survive the rewrite.
  card.status = "expired";
  card.result_text = "计划已过期";
  EXPECT_EQ((*detail)->messages.at(0).plan_cards, std::vector{card});
}

}  // namespace
