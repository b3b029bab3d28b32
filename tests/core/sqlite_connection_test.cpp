// The SQLite layer against real databases: typed reads refuse other storage
// classes, values stay parameters, cached statements come back clean, the
// transaction guard rolls back what was not committed, and savepoints nest in
// a transaction or stand as one.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite/connection.hpp"
#include "support/temp_dir.hpp"

namespace {

using quarn_core::sqlite::Begin;
using quarn_core::sqlite::Connection;
using quarn_core::sqlite::OpenFlags;
using quarn_core::sqlite::Savepoint;
using quarn_core::sqlite::Transaction;

// The tests that need no other mode open with these flags. no_mutex puts the connection in
// SQLite's multi-thread mode, so one connection must not be used by two threads at once.
constexpr OpenFlags kReadWrite = OpenFlags::read_write | OpenFlags::create | OpenFlags::no_mutex;

// Opens a database of its own on every call, because SQLite gives each ":memory:" connection a
// separate one that ends with the connection. The three rows mix storage classes on purpose: row 2
// has a NULL text, row 3 a NULL integer and the text 'abc' in a REAL column, which SQLite keeps as
// TEXT because it does not look like a number.
Connection memory_db() {
  auto db = Connection::open(":memory:", kReadWrite);
  // EXPECT rather than ASSERT, since a function that returns a value cannot use the ASSERT macros.
  // The streamed message is evaluated on failure alone, so error() is not asked of a good result.
  EXPECT_TRUE(db) << db.error().joined();
  auto made = db->execute_batch(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, x REAL, s TEXT);"
      "INSERT INTO t VALUES (1, 7, 2.5, 'a');"
      "INSERT INTO t VALUES (2, 3, 3, NULL);"
      "INSERT INTO t VALUES (3, NULL, 'abc', 'b');");
  EXPECT_TRUE(made) << made.error().joined();
  return std::move(*db);
}

// Counts through the same connection, so changes of a still open transaction are included. A
// failed read gives -1, which no real count can equal. The cached statement is given back on
// return, before the caller goes on to commit or roll back.
std::int64_t count_rows(Connection& db) {
  auto stmt = db.prepare_cached("SELECT COUNT(*) FROM t");
  EXPECT_TRUE(stmt && stmt->step().value_or(false));
  return stmt->read_i64(0).value_or(-1);
}

TEST(SqliteReads, EachReadAcceptsOnlyItsStorageClass) {
  Connection db = memory_db();
  // Result columns count from 0 in the order of this SELECT: n is 0, x is 1, s is 2.
  auto stmt = db.prepare("SELECT n, x, s FROM t ORDER BY id");
  ASSERT_TRUE(stmt);

  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->read_i64(0).value(), 7);
  EXPECT_EQ(stmt->read_f64(1).value(), 2.5);
  EXPECT_EQ(stmt->read_text(2).value(), "a");
  EXPECT_FALSE(stmt->read_i64(1)) << "a real is not an integer";
  EXPECT_FALSE(stmt->read_text(0)) << "an integer is not a text";

  // Row 2 separates the two kinds of read: its NULL text is an error for the plain read and an
  // empty optional for the opt read.
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->read_f64(1).value(), 3.0) << "an integer reads as a real";
  EXPECT_FALSE(stmt->read_text(2)) << "NULL fails a plain read";
  EXPECT_EQ(stmt->read_opt_text(2).value(), std::nullopt);

  ASSERT_TRUE(stmt->step().value());
  auto text_as_real = stmt->read_f64(1);
  ASSERT_FALSE(text_as_real) << "a TEXT in a REAL column is no number";
  EXPECT_EQ(text_as_real.error().message(), "Invalid column type Text at index: 1, name: x");
  // The opt read forgives NULL and nothing else: row 3 holds 'abc' here, so it fails like the
  // plain read, while the NULL in column 0 gives nullopt.
  EXPECT_FALSE(stmt->read_opt_f64(1));
  EXPECT_EQ(stmt->read_opt_i64(0).value(), std::nullopt);

  // The end of the rows is a successful step with the value false, not an error.
  EXPECT_FALSE(stmt->step().value());
  EXPECT_FALSE(stmt->read_i64(7)) << "no such column";
}

TEST(SqliteBinding, ValuesAreBoundNeverSpliced) {
  Connection db = memory_db();
  // Spliced into the SQL text, the quote would close the literal and the rest would drop the
  // table.
  const std::string hostile = "a'); DROP TABLE t;--";
  // The arguments fill ?1 to ?4 in order. The bool is stored as the integer 1 and the empty
  // optional as NULL, which the reads below confirm.
  auto inserted = db.execute("INSERT INTO t (id, n, x, s) VALUES (?1, ?2, ?3, ?4)", 9, true,
                             std::optional<double>{}, hostile);
  ASSERT_TRUE(inserted) << inserted.error().joined();
  EXPECT_EQ(*inserted, 1);

  auto stmt = db.prepare_cached("SELECT n, x, s FROM t WHERE id = ?1");
  // Parameters count from 1, unlike result columns. The && keeps bind from being called when
  // prepare failed.
  ASSERT_TRUE(stmt && stmt->bind(1, std::int64_t{9}));
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->read_i64(0).value(), 1);
  EXPECT_EQ(stmt->read_opt_f64(1).value(), std::nullopt);
  EXPECT_EQ(stmt->read_text(2).value(), hostile);
  // Three fixture rows and the new one make 4, which also proves that the table is still there.
  EXPECT_EQ(count_rows(db), 4);
}

TEST(SqliteCache, StatementsComeBackResetAndUnbound) {
  Connection db = memory_db();
  constexpr std::string_view kSql = "SELECT ?1, id FROM t ORDER BY id";
  // Kept to compare identities after the handle is gone; it is not stepped or read through.
  sqlite3_stmt* first = nullptr;
  {
    auto stmt = db.prepare_cached(kSql);
    ASSERT_TRUE(stmt && stmt->bind(1, "bound"));
    ASSERT_TRUE(stmt->step().value());
    first = stmt->raw();

    // In use, so the same text gets a statement of its own.
    auto second = db.prepare_cached(kSql);
    ASSERT_TRUE(second);
    EXPECT_NE(second->raw(), first);
    ASSERT_TRUE(second->step().value());
    // The parameter was not set on this second statement, and SQLite reads an unbound parameter as
    // NULL.
    EXPECT_EQ(second->read_opt_text(0).value(), std::nullopt);
  }
  auto again = db.prepare_cached(kSql);
  ASSERT_TRUE(again);
  // The first use stopped on row 1 with "bound" set. Without a reset this step would go on to id
  // 2, and without clearing the bindings column 0 would still read "bound".
  ASSERT_TRUE(again->step().value()) << "starts from the first row again";
  EXPECT_EQ(again->read_opt_text(0).value(), std::nullopt) << "bindings are cleared";
  EXPECT_EQ(again->read_i64(1).value(), 1);
  // Both statements went back; one of them is handed out again.
  auto other = db.prepare_cached(kSql);
  ASSERT_TRUE(other);
  // `again` is still held while `other` is fetched, so the two handles take both cached
  // statements. Which comes out first is left open, hence the either-or.
  EXPECT_TRUE(again->raw() == first || other->raw() == first);
}

TEST(SqliteErrors, CarrySqlitesOwnMessage) {
  Connection db = memory_db();
  // SQLite resolves table names while compiling, so the error comes from the prepare and not from
  // a step.
  auto missing = db.prepare_cached("SELECT * FROM missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such table: missing");

  // The trigger lets the INSERT compile and then fail as it runs, which is the other moment an
  // error can arise.
  ASSERT_TRUE(db.execute_batch(
      "CREATE TRIGGER no_insert BEFORE INSERT ON t BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto refused = db.execute("INSERT INTO t (id) VALUES (?1)", 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused");
  // The failed statement went back to the cache and works once the cause is gone.
  ASSERT_TRUE(db.execute_batch("DROP TRIGGER no_insert"));
  // The text must match the refused INSERT exactly, or the cache would hand out a different
  // statement and the reuse would go untested.
  EXPECT_TRUE(db.execute("INSERT INTO t (id) VALUES (?1)", 10));

  auto batch = db.execute_batch("CREATE TABLE t (a)");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "table t already exists");
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  Connection db = memory_db();
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("DELETE FROM t"));
    EXPECT_TRUE(db.in_transaction());
  }
  // The guard left its block without a commit, so its destructor has rolled back and all three
  // rows return.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count_rows(db), 3);

  {
    // immediate takes the write lock at BEGIN instead of at the first write.
    auto tx = Transaction::begin(db, Begin::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("DELETE FROM t WHERE id = ?1", 1));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit()) << "a transaction ends once";
  }
  // Two rows left shows that the guard's destructor did not undo the commit.
  EXPECT_EQ(count_rows(db), 2);

  auto outer = Transaction::begin(db);
  ASSERT_TRUE(outer);
  // SQLite refuses a second BEGIN on a connection; nesting is what Savepoint is for. `outer` is
  // declared after `db`, so it is destroyed first and can still roll back.
  auto nested = Transaction::begin(db);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "cannot start a transaction within a transaction");
}

TEST(SqliteSavepoint, NestsInATransactionOrStandsAsOne) {
  // drop means that the guard leaves its scope without being ended by hand.
  enum class End { release, rollback, drop };
  struct Case {
    const char* label;
    bool in_transaction;
    End inner;
    bool outer_commits;
    std::vector<std::int64_t> ids_left;
  };
  // Id 1 is deleted before the savepoint and id 2 inside it. A lone savepoint that is rolled back
  // leaves {2, 3}, because the first delete had already committed by itself. Only an outer
  // rollback brings id 1 back. outer_commits has no effect in rows without an outer transaction.
  const Case cases[] = {
      {"alone and released: committed", false, End::release, false, {3}},
      {"alone and rolled back: nothing", false, End::rollback, false, {2, 3}},
      {"alone and dropped: rolled back", false, End::drop, false, {2, 3}},
      {"released inside, outer commits: both", true, End::release, true, {3}},
      {"rolled back inside: the outer's change stays", true, End::rollback, true, {2, 3}},
      {"dropped inside: the outer's change stays", true, End::drop, true, {2, 3}},
      {"released inside, outer rolls back: neither", true, End::release, false, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Connection db = memory_db();
    std::optional<Transaction> outer;
    if (c.in_transaction) outer.emplace(std::move(Transaction::begin(db).value()));
    ASSERT_TRUE(db.execute("DELETE FROM t WHERE id = 1"));
    {
      auto inner = Savepoint::begin(db);
      ASSERT_TRUE(inner) << inner.error().joined();
      // Holds in the lone rows too, since a SAVEPOINT outside a transaction starts one.
      EXPECT_TRUE(db.in_transaction());
      ASSERT_TRUE(db.execute("DELETE FROM t WHERE id = 2"));
      if (c.inner == End::release) ASSERT_TRUE(inner->release());
      if (c.inner == End::rollback) ASSERT_TRUE(inner->rollback());
      if (c.inner != End::drop) EXPECT_FALSE(inner->release()) << "a savepoint ends once";
    }
    // In SQLite, ROLLBACK TO leaves the savepoint open. For the lone rolled back row this
    // therefore also checks that the guard closes it; otherwise the connection would stay in a
    // transaction.
    EXPECT_EQ(db.in_transaction(), c.in_transaction) << "the outer transaction goes on";
    if (outer) {
      if (c.outer_commits)
        ASSERT_TRUE(outer->commit());
      else
        ASSERT_TRUE(outer->rollback());
    }
    EXPECT_FALSE(db.in_transaction());
    std::vector<std::int64_t> ids;
    auto rows = db.prepare("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(rows);
    while (rows->step().value()) ids.push_back(rows->read_i64(0).value());
    EXPECT_EQ(ids, c.ids_left);
  }
}

TEST(SqliteSavepoint, SavepointsEndInReverseOrder) {
  Connection db = memory_db();
  // With no transaction around it, this savepoint is the transaction, and the other two nest
  // inside it.
  auto outer = Savepoint::begin(db);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(db.execute("DELETE FROM t WHERE id = 1"));
  {
    auto middle = Savepoint::begin(db);
    ASSERT_TRUE(middle);
    ASSERT_TRUE(db.execute("DELETE FROM t WHERE id = 2"));
    auto inner = Savepoint::begin(db);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(db.execute("DELETE FROM t WHERE id = 3"));
    // The three deletes have emptied the table. Undoing id 3 gives 1 row, undoing id 2 gives 2,
    // and id 1 stays deleted.
    ASSERT_TRUE(inner->rollback());
    EXPECT_EQ(count_rows(db), 1) << "only the innermost change went";
    ASSERT_TRUE(middle->rollback());
    EXPECT_EQ(count_rows(db), 2) << "then the middle one's";
  }
  EXPECT_TRUE(db.in_transaction());
  // Releasing the outermost savepoint commits.
  ASSERT_TRUE(outer->release());
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count_rows(db), 2) << "the outer change committed";
}

TEST(SqliteOpen, FlagsAndPathsDecide) {
  halvane_test::TempDir dir;
  const auto path = dir.root() / "a.sqlite";

  auto missing = Connection::open(path, OpenFlags::read_only);
  ASSERT_FALSE(missing) << "read-only does not create";
  EXPECT_EQ(missing.error().message(), "unable to open database file");

  // The length 10 is passed because the literal holds a zero byte. Taken as a C string, the name
  // would end there and open a file called "a".
  auto nul = Connection::open(std::string("a\0b.sqlite", 10), kReadWrite);
  EXPECT_FALSE(nul);

  {
    auto db = Connection::open(path, kReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->busy_timeout(5000));
    ASSERT_TRUE(db->execute_batch("CREATE TABLE k (v TEXT); INSERT INTO k VALUES ('kept');"));
    // The INSERT counts as one change; CREATE TABLE adds none. The block then closes the writer
    // before the reader opens the file.
    EXPECT_EQ(db->total_changes(), 1);
  }
  auto reader = Connection::open(path, OpenFlags::read_only);
  ASSERT_TRUE(reader);
  auto stmt = reader->prepare("SELECT v FROM k");
  ASSERT_TRUE(stmt && stmt->step().value());
  EXPECT_EQ(stmt->read_text(0).value(), "kept");
  EXPECT_FALSE(reader->execute_batch("INSERT INTO k VALUES ('x')"));
}

}  // namespace
