#pragma once
// A thin layer over SQLite for the stores: a connection opened with explicit
// flags, prepared statements cached per connection by their SQL text, values
// bound only as parameters, typed column reads that refuse a value of another
// storage class, and transaction and savepoint guards. Errors carry SQLite's
// own message.
//
// A connection and its statements belong to one thread at a time; the owner's
// lock provides that. A statement must not outlive its connection.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quarn_core::sqlite {

// Open flags, with the values of SQLite's own SQLITE_OPEN_* constants.
enum class OpenFlags : int {
  none = 0,
  read_only = 0x00000001,
  read_write = 0x00000002,
  create = 0x00000004,
  uri = 0x00000040,
  memory = 0x00000080,
  no_mutex = 0x00008000,
};

[[nodiscard]] constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
  return static_cast<OpenFlags>(static_cast<int>(a) | static_cast<int>(b));
}

// The storage class of a column value.
enum class ValueType { integer, real, text, blob, null };

// How a transaction begins.
enum class Begin { deferred, immediate, exclusive };

class Connection;
namespace detail {
struct ConnectionState;
}

// A prepared statement. One taken from the cache goes back to it, reset and
// with its bindings cleared, when the handle is destroyed; one prepared
// uncached is finalised then.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. A text is copied by SQLite.
  [[nodiscard]] Status bind(int index, std::int64_t v);
  [[nodiscard]] Status bind(int index, int v) { return bind(index, std::int64_t{v}); }
  [[nodiscard]] Status bind(int index, bool v) { return bind(index, std::int64_t{v ? 1 : 0}); }
  [[nodiscard]] Status bind(int index, double v);
  [[nodiscard]] Status bind(int index, std::string_view v);
  [[nodiscard]] Status bind(int index, const std::string& v) {
    return bind(index, std::string_view(v));
  }
  [[nodiscard]] Status bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  [[nodiscard]] Status bind(int index, std::nullptr_t);
  [[nodiscard]] Status bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  template <class T>
  [[nodiscard]] Status bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, nullptr);
    return bind(index, *v);
  }
  [[nodiscard]] Status bind_blob(int index, std::string_view bytes);

  // Binds every argument in order from parameter 1.
  template <class... Args>
  [[nodiscard]] Status bind_all(const Args&... args) {
    Status out;
    int index = 0;
    ((out = out ? bind(++index, args) : out), ...);
    return out;
  }

  // One step: true when a row is ready to read, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Steps until done, reading no rows.
  [[nodiscard]] Status run();
  // Back to before the first step; the bindings stay.
  void reset();

  [[nodiscard]] int column_count() const;
  [[nodiscard]] std::string column_name(int col) const;
  [[nodiscard]] ValueType column_type(int col) const;

  // Typed reads of the current row; columns count from 0. Each fails unless
  // the value's storage class is the one asked for: an integer is read as a
  // real, but nothing else converts, and NULL fails all but the optional forms.
  [[nodiscard]] Result<std::int64_t> read_i64(int col) const;
  [[nodiscard]] Result<double> read_f64(int col) const;
  [[nodiscard]] Result<std::string> read_text(int col) const;
  [[nodiscard]] Result<std::string> read_blob(int col) const;
  // A text without a copy, valid until the next step, reset or read of the column.
  [[nodiscard]] Result<std::string_view> read_text_view(int col) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> read_opt_i64(int col) const;
  [[nodiscard]] Result<std::optional<double>> read_opt_f64(int col) const;
  [[nodiscard]] Result<std::optional<std::string>> read_opt_text(int col) const;

  [[nodiscard]] sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool* cached_out);
  [[nodiscard]] Error column_error(int col) const;
  [[nodiscard]] Error last_error() const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  bool* cached_out_ = nullptr;  // the cache's mark, when the statement goes back to it
};

class Connection {
 public:
  // Opens `path` (":memory:" for a private database in memory). A path that
  // holds a NUL byte cannot be handed to SQLite and fails like a failed open.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path,
                                               OpenFlags flags);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] Status busy_timeout(int ms);
  // Runs a batch of statements separated by semicolons, binding nothing.
  [[nodiscard]] Status execute_batch(std::string_view sql);

  // The cached statement of `sql`, prepared on first use. While a handle is
  // out, a second request for the same text prepares a statement of its own.
  [[nodiscard]] Result<Statement> prepare_cached(std::string_view sql);
  // A statement outside the cache, for statements run once.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // The cached statement of `sql` bound to `args` and run to its end; the
  // number of rows it changed.
  template <class... Args>
  [[nodiscard]] Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(std::move(bound.error()));
    if (auto ran = stmt->run(); !ran) return std::unexpected(std::move(ran.error()));
    return changes();
  }

  // Rows changed by the last statement, and by every statement since the open.
  [[nodiscard]] std::int64_t changes() const;
  [[nodiscard]] std::int64_t total_changes() const;
  [[nodiscard]] std::int64_t last_insert_rowid() const;
  [[nodiscard]] bool in_transaction() const;
  // SQLite's message for the last failure on this connection.
  [[nodiscard]] std::string last_message() const;

  [[nodiscard]] sqlite3* raw() const;

 private:
  explicit Connection(std::unique_ptr<detail::ConnectionState> state);
  [[nodiscard]] Result<Statement> prepare_with(std::string_view sql, bool cached);

  // On the heap, so statements out of the cache survive a move of the connection.
  std::unique_ptr<detail::ConnectionState> state_;
};

// Rolls the transaction back when it is destroyed uncommitted.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Connection& db, Begin kind = Begin::deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] Status commit();
  // Rolls back now; what a failed rollback reports.
  [[nodiscard]] Status rollback();

 private:
  explicit Transaction(Connection& db) : db_(&db) {}
  Connection* db_;  // null once committed or rolled back
};

// A savepoint: inside a transaction it nests, so that rolling it back undoes
// only what was done since it began and the transaction goes on; outside one
// it is a deferred transaction of its own, released as its commit. Rolled
// back when destroyed unreleased. Savepoints of one connection end in the
// reverse order they began. When SQLite itself rolled the enclosing
// transaction back (as it may on a full disk or an I/O error), there is
// nothing left to roll back and rollback() succeeds.
class Savepoint {
 public:
  [[nodiscard]] static Result<Savepoint> begin(Connection& db);

  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  // Keeps the changes: in the enclosing transaction, or committed without one.
  [[nodiscard]] Status release();
  // Undoes the changes since the savepoint began, now.
  [[nodiscard]] Status rollback();

 private:
  explicit Savepoint(Connection& db) : db_(&db) {}
  Connection* db_;  // null once released or rolled back
};

}  // namespace quarn_core::sqlite
