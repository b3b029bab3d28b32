/*
 * Wraps the SQLite C API in owning objects that report failures as Result or Status. A Connection
 * keeps its handle and a cache of prepared statements in one heap state; a Statement is bound,
 * stepped and read by column, then on release finalized or given back to the cache. Cached
 * statements point into that state, so they must be released before the connection is destroyed.
 * Transaction and Savepoint are guards that undo their changes on destruction unless they were
 * ended before.
 */
#include "core/sqlite/connection.hpp"

#include "core/async/loop_thread.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

namespace quarn_core::sqlite {

// Connection::open casts the flags straight to int for SQLite, so each value has to equal the
// library's own constant.
static_assert(static_cast<int>(OpenFlags::read_only) == SQLITE_OPEN_READONLY);
static_assert(static_cast<int>(OpenFlags::read_write) == SQLITE_OPEN_READWRITE);
static_assert(static_cast<int>(OpenFlags::create) == SQLITE_OPEN_CREATE);
static_assert(static_cast<int>(OpenFlags::uri) == SQLITE_OPEN_URI);
static_assert(static_cast<int>(OpenFlags::memory) == SQLITE_OPEN_MEMORY);
static_assert(static_cast<int>(OpenFlags::no_mutex) == SQLITE_OPEN_NOMUTEX);

namespace detail {

// Lives behind a unique_ptr, so its address, and with it the flags that statements point to, stays
// the same when the Connection is moved.
struct ConnectionState {
  sqlite3* db = nullptr;
  // Prepared statements by SQL text, each marked while a handle has it out;
  // entries stay, so taking one out and giving it back allocates nothing.
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool out = false;
  };
  // A multimap, because the same SQL may be out in several handles at once. Its entries keep their
  // address when others are added, and std::less<> permits lookup by string_view without building
  // a string.
  std::multimap<std::string, Cached, std::less<>> cache;

  ~ConnectionState() {
    // Statements go before the handle: SQLite keeps a connection half closed while any of its
    // statements is unfinalized.
    for (auto& [sql, cached] : cache) sqlite3_finalize(cached.stmt);
    sqlite3_close_v2(db);
  }
};

}  // namespace detail

namespace {

// Call this before any further SQLite call on the handle, since that can replace the message.
Error db_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

std::string_view type_name(ValueType t) {
  switch (t) {
    case ValueType::integer: return "Integer";
    case ValueType::real: return "Real";
    case ValueType::text: return "Text";
    case ValueType::blob: return "Blob";
    case ValueType::null: return "Null";
  }
  return "Null";
}

}  // namespace

// --- Statement --------------------------------------------------------------------

Statement::Statement(sqlite3_stmt* stmt, bool* cached_out) : stmt_(stmt), cached_out_(cached_out) {}

// The source is left with null pointers, so its destructor has nothing to release.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      cached_out_(std::exchange(other.cached_out_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is given up first; otherwise it would leak or stay marked as out.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_out_ = std::exchange(other.cached_out_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Safe to repeat, as the pointers are cleared at the end. A cached statement is reset and loses
// its bindings before it is marked free, so the next taker starts with no old values or open
// cursor.
void Statement::release() noexcept {
  if (!stmt_) return;
  if (cached_out_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *cached_out_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cached_out_ = nullptr;
}

Error Statement::last_error() const { return db_error(sqlite3_db_handle(stmt_)); }

// Parameter indexes count from 1, whereas the column indexes of the readers count from 0.
Status Statement::bind(int index, std::int64_t v) {
  if (sqlite3_bind_int64(stmt_, index, v) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

Status Statement::bind(int index, double v) {
  if (sqlite3_bind_double(stmt_, index, v) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

Status Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call. A view
  // with a null data pointer binds NULL, not empty text.
  if (sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    return std::unexpected(last_error());
  return {};
}

Status Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

Status Statement::bind_blob(int index, std::string_view bytes) {
  if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    return std::unexpected(last_error());
  return {};
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
  assert_not_on_loop("SQLite statement");
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Taken before the reset so that it describes the failed step.
  Error e = last_error();
  // A failed step leaves the statement needing a reset before its next use.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

// Steps to the end and drops any rows. The statement is not reset afterwards, so call reset()
// before binding new values.
Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// Bindings survive a reset; a parameter that is not bound again keeps its last value.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  // SQLite gives null for a column out of range or when memory runs out, and a std::string must
  // not be built from null.
  return name ? name : "";
}

ValueType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ValueType::integer;
    case SQLITE_FLOAT: return ValueType::real;
    case SQLITE_TEXT: return ValueType::text;
    case SQLITE_BLOB: return ValueType::blob;
    default: return ValueType::null;
  }
}

// The index is tested first, because type and name mean nothing for a column that does not exist.
// Reading text as an integer gives, for example, "Invalid column type Text at index: 1, name:
// title".
Error Statement::column_error(int col) const {
  if (col < 0 || col >= column_count())
    return Error(fmt::format("Invalid column index: {}", col));
  return Error(fmt::format("Invalid column type {} at index: {}, name: {}",
                           type_name(column_type(col)), col, column_name(col)));
}

// Strict about the stored type: SQLite's own conversion would turn the text "42" into 42, but here
// it is an error.
Result<std::int64_t> Statement::read_i64(int col) const {
  if (col < 0 || col >= column_count() || column_type(col) != ValueType::integer)
    return std::unexpected(column_error(col));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<double> Statement::read_f64(int col) const {
  if (col < 0 || col >= column_count()) return std::unexpected(column_error(col));
  const ValueType t = column_type(col);
  if (t == ValueType::real) return sqlite3_column_double(stmt_, col);
  // Integers are accepted too, so a stored 3 reads as 3.0; text and null are refused.
  if (t == ValueType::integer)
    return static_cast<double>(sqlite3_column_int64(stmt_, col));
  return std::unexpected(column_error(col));
}

Result<std::string> Statement::read_text(int col) const {
  if (col < 0 || col >= column_count() || column_type(col) != ValueType::text)
    return std::unexpected(column_error(col));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length is asked for after the text pointer, the order SQLite wants, and it keeps text with
  // embedded NUL bytes whole.
  const int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

// The view points into SQLite's memory and ends with the next step, reset or release of the
// statement.
Result<std::string_view> Statement::read_text_view(int col) const {
  if (col < 0 || col >= column_count() || column_type(col) != ValueType::text)
    return std::unexpected(column_error(col));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

Result<std::string> Statement::read_blob(int col) const {
  if (col < 0 || col >= column_count() || column_type(col) != ValueType::blob)
    return std::unexpected(column_error(col));
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for a blob of zero length, which becomes an empty string here.
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

Result<std::optional<std::int64_t>> Statement::read_opt_i64(int col) const {
  // An index out of range is not taken for null; it falls through to read_i64, which reports it.
  if (col >= 0 && col < column_count() && column_type(col) == ValueType::null)
    return std::optional<std::int64_t>{};
  auto v = read_i64(col);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::int64_t>{*v};
}

Result<std::optional<double>> Statement::read_opt_f64(int col) const {
  if (col >= 0 && col < column_count() && column_type(col) == ValueType::null)
    return std::optional<double>{};
  auto v = read_f64(col);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<double>{*v};
}

Result<std::optional<std::string>> Statement::read_opt_text(int col) const {
  if (col >= 0 && col < column_count() && column_type(col) == ValueType::null)
    return std::optional<std::string>{};
  auto v = read_text(col);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::string>{std::move(*v)};
}

// --- Connection -------------------------------------------------------------------

Connection::Connection(std::unique_ptr<detail::ConnectionState> state)
    : state_(std::move(state)) {}
// The moves and the destructor are defined here because destroying the state needs its complete
// type.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& path, OpenFlags flags) {
  assert_not_on_loop("SQLite open");
  const std::string& name = path.native();
  // c_str() would end at the NUL and SQLite would open a different, shorter path.
  if (name.find('\0') != std::string::npos) return fail("path holds a NUL byte");
  auto state = std::make_unique<detail::ConnectionState>();
  // SQLite usually sets a handle even when opening fails. The state already owns it, so the early
  // returns close it as well.
  const int rc = sqlite3_open_v2(name.c_str(), &state->db, static_cast<int>(flags), nullptr);
  if (rc != SQLITE_OK) {
    // Without a handle SQLite could not even allocate one.
    if (!state->db) return fail(sqlite3_errstr(rc));
    return std::unexpected(db_error(state->db));
  }
  sqlite3_extended_result_codes(state->db, 1);
  return Connection(std::move(state));
}

// Zero or less turns waiting off, and a locked database is then reported at once.
Status Connection::busy_timeout(int ms) {
  if (sqlite3_busy_timeout(state_->db, ms) != SQLITE_OK)
    return std::unexpected(db_error(state_->db));
  return {};
}

// Runs the statements in order and stops at the first failure; what earlier ones did stays unless
// a surrounding transaction is rolled back.
Status Connection::execute_batch(std::string_view sql) {
  assert_not_on_loop("SQLite statement");
  // sqlite3_exec needs text that ends in NUL, which a string_view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string why = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(std::move(why));
}

// Takes the first free statement with the same text. If one handle for it is still out, a second
// is prepared and cached beside it, and later calls can reuse either.
Result<Statement> Connection::prepare_cached(std::string_view sql) {
  auto [it, end] = state_->cache.equal_range(sql);
  for (; it != end; ++it) {
    if (it->second.out) continue;
    it->second.out = true;
    return Statement(it->second.stmt, &it->second.out);
  }
  auto stmt = prepare_with(sql, true);
  if (!stmt) return stmt;
  auto& cached = state_->cache.emplace_hint(end, std::string(sql),
                                            detail::ConnectionState::Cached{stmt->stmt_, true})
                     ->second;
  // Until this is set the handle owns the statement alone and would finalize it; from here on,
  // release gives it back to the cache.
  stmt->cached_out_ = &cached.out;
  return stmt;
}

Result<Statement> Connection::prepare(std::string_view sql) { return prepare_with(sql, false); }

// Compiles just the first statement of the text; anything after it is ignored. The persistent flag
// tells SQLite that a cached statement will be kept for long.
Result<Statement> Connection::prepare_with(std::string_view sql, bool cached) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()),
                         cached ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(db_error(state_->db));
  }
  // An empty text or one of only comments prepares no statement.
  if (!stmt) return fail("no statement in the SQL text");
  return Statement(stmt, nullptr);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(state_->db); }
std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(state_->db); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(state_->db); }
// SQLite leaves autocommit mode while a transaction is open, including one started by an outermost
// savepoint.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(state_->db) == 0; }
std::string Connection::last_message() const { return sqlite3_errmsg(state_->db); }
sqlite3* Connection::raw() const { return state_->db; }

// --- Transaction ------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& db, Begin kind) {
  // Immediate takes the write lock at the start, while deferred takes no lock until the first read
  // or write.
  const char* sql = kind == Begin::immediate   ? "BEGIN IMMEDIATE"
                    : kind == Begin::exclusive ? "BEGIN EXCLUSIVE"
                                               : "BEGIN DEFERRED";
  if (auto ran = db.execute_batch(sql); !ran) return std::unexpected(std::move(ran.error()));
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // A destructor cannot return the status, so a failure is dropped; call rollback() directly to
  // see it.
  if (db_) (void)rollback();
}

namespace {

// Ends a guard's transaction or savepoint with `sql`. A failed end may leave
// it open; the guard then still rolls it back.
Status end_guard(Connection*& db, const char* sql, const char* ended) {
  if (!db) return fail(ended);
  auto done = db->execute_batch(sql);
  if (!done) {
    // A COMMIT refused as busy leaves the transaction open, so the guard stays armed and the
    // commit can be tried again. If SQLite has rolled back by itself, the guard is disarmed.
    if (!db->in_transaction()) db = nullptr;
    return done;
  }
  db = nullptr;
  return {};
}

// Undoes a guard's changes with `sql`; nothing is left to undo once SQLite
// itself rolled the transaction back.
Status undo_guard(Connection*& db, const char* sql) {
  // Disarmed before the SQL runs, so a second rollback or the destructor does nothing, even after
  // a failure.
  Connection* open = std::exchange(db, nullptr);
  if (!open || !open->in_transaction()) return {};
  return open->execute_batch(sql);
}

}  // namespace

Status Transaction::commit() {
  return end_guard(db_, "COMMIT", "the transaction has already ended");
}

Status Transaction::rollback() { return undo_guard(db_, "ROLLBACK"); }

// --- Savepoint --------------------------------------------------------------------

// One name for all: SQLite resolves a name to the latest savepoint that holds
// it, and the guards end in reverse order.

Result<Savepoint> Savepoint::begin(Connection& db) {
  // Outside a transaction, SAVEPOINT starts one, and releasing that outermost savepoint commits
  // it.
  if (auto ran = db.execute_batch("SAVEPOINT quarn_savepoint"); !ran)
    return std::unexpected(std::move(ran.error()));
  return Savepoint(db);
}

Savepoint::Savepoint(Savepoint&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Savepoint::~Savepoint() {
  if (db_) (void)rollback();
}

Status Savepoint::release() {
  return end_guard(db_, "RELEASE quarn_savepoint", "the savepoint has already ended");
}

Status Savepoint::rollback() {
  // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack; the RELEASE removes
  // it, so the shared name again means the enclosing one.
  return undo_guard(db_, "ROLLBACK TO quarn_savepoint; RELEASE quarn_savepoint");
}

}  // namespace quarn_core::sqlite
