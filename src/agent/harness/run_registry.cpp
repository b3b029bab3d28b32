/*
 * Admits, tracks and ends turns through one mutex-guarded map that the registry, its slots and its
 * guards share by shared_ptr, so a slot or guard may outlive the registry. A turn takes a place
 * with reserve, try_start turns that place into an entry, and the guard's destructor erases the
 * entry and wakes wait_idle. Cancel hooks are called only with the mutex released, since they may
 * lead back into this table.
 */
#include "agent/harness/run_registry.hpp"

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace quarn_agent::harness {

namespace {

struct Entry {
  std::uint64_t token = 0;
  StopFlag stop;
  std::function<void()> cancel;
  bool cancelled = false;  // the hook was called, or is owed as soon as it is set
};

// Transparent together with std::equal_to<>, so lookups take a string_view without building a
// std::string.
struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

}  // namespace

struct RunGuard::Table {
  mutable std::mutex mutex;
  mutable std::condition_variable emptied;
  std::uint64_t next_token = 1;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;
  std::size_t reserved = 0;  // places taken by turns not started yet

  // Call with the mutex held. Reserved places weigh as much as entries: 28 running turns and 2
  // reserved make 30, which is full under the default bound.
  [[nodiscard]] std::size_t taken() const { return entries.size() + reserved; }
};

RunSlot::RunSlot(std::shared_ptr<RunGuard::Table> table) : table_(std::move(table)) {}

RunSlot::RunSlot(RunSlot&& other) noexcept : table_(std::move(other.table_)) {}

RunSlot::~RunSlot() {
  if (!table_) return;
  const std::lock_guard lock(table_->mutex);
  --table_->reserved;
}

RunGuard::RunGuard(std::shared_ptr<Table> table, std::string session_id, std::uint64_t token)
    : table_(std::move(table)), session_id_(std::move(session_id)), token_(token) {}

RunGuard::RunGuard(RunGuard&& other) noexcept
    : table_(std::move(other.table_)),
      session_id_(std::move(other.session_id_)),
      token_(other.token_) {}

RunGuard::~RunGuard() {
  if (!table_) return;
  std::function<void()> dropped;  // destroyed outside the lock: it may hold the turn's task
  {
    const std::lock_guard lock(table_->mutex);
    const auto it = table_->entries.find(session_id_);
    if (it != table_->entries.end() && it->second.token == token_) {
      dropped = std::move(it->second.cancel);
      table_->entries.erase(it);
    }
    if (table_->entries.empty()) table_->emptied.notify_all();
  }
}

void RunGuard::on_cancel(std::function<void()> cancel) {
  if (!table_) return;
  bool call_now = false;
  {
    const std::lock_guard lock(table_->mutex);
    const auto it = table_->entries.find(session_id_);
    if (it == table_->entries.end() || it->second.token != token_) return;
    // cancel_all came first and found no hook to take, so the late one is called below, after the
    // lock is released.
    if (it->second.cancelled)
      call_now = true;
    else
      it->second.cancel = cancel;
  }
  if (call_now && cancel) cancel();
}

RunRegistry::RunRegistry(std::size_t max_running)
    : table_(std::make_shared<RunGuard::Table>()), max_running_(max_running) {}

std::expected<StartedRun, StartRefusal> RunRegistry::try_start(std::string_view session_id) {
  auto slot = reserve();
  if (!slot) {
    // reserve has let go of the lock, so the reason is looked up afresh; a busy session is
    // reported as busy even when the table is also full.
    const std::lock_guard lock(table_->mutex);
    return std::unexpected(table_->entries.contains(session_id) ? StartRefusal::session_busy
                                                                : StartRefusal::full);
  }
  return try_start(std::move(*slot), session_id);
}

std::optional<RunSlot> RunRegistry::reserve() {
  const std::lock_guard lock(table_->mutex);
  if (table_->taken() >= max_running_) return std::nullopt;
  ++table_->reserved;
  return RunSlot(table_);
}

std::expected<StartedRun, StartRefusal> RunRegistry::try_start(RunSlot slot,
                                                               std::string_view session_id) {
  // Locals are destroyed before parameters, so on the busy return this lock is released before the
  // slot's destructor takes the same mutex.
  const std::lock_guard lock(table_->mutex);
  if (table_->entries.find(session_id) != table_->entries.end())
    return std::unexpected(StartRefusal::session_busy);  // the slot gives its place back
  // The place passes to the entry.
  --table_->reserved;
  // Disarms the slot's destructor, which would otherwise lower reserved a second time. With 29
  // entries and 1 reserved, the total is 30 again once the entry is in.
  slot.table_.reset();
  const std::uint64_t token = table_->next_token++;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  table_->entries.emplace(std::string(session_id), Entry{token, flag, {}, false});
  return StartedRun{RunGuard(table_, std::string(session_id), token), std::move(flag)};
}

bool RunRegistry::full() const {
  const std::lock_guard lock(table_->mutex);
  return table_->taken() >= max_running_;
}

bool RunRegistry::is_running(std::string_view session_id) const {
  const std::lock_guard lock(table_->mutex);
  return table_->entries.find(session_id) != table_->entries.end();
}

bool RunRegistry::stop(std::string_view session_id) {
  const std::lock_guard lock(table_->mutex);
  const auto it = table_->entries.find(session_id);
  if (it == table_->entries.end()) return false;
  it->second.stop->store(true);
  return true;
}

std::vector<std::string> RunRegistry::running() const {
  const std::lock_guard lock(table_->mutex);
  std::vector<std::string> ids;
  ids.reserve(table_->entries.size());
  for (const auto& [id, entry] : table_->entries) ids.push_back(id);
  return ids;
}

void RunRegistry::cancel_all() {
  std::vector<std::function<void()>> hooks;
  {
    const std::lock_guard lock(table_->mutex);
    for (auto& [id, entry] : table_->entries) {
      entry.stop->store(true);
      if (entry.cancelled) continue;
      // Marked even when no hook is set yet, so that on_cancel knows one is owed; a repeated
      // cancel_all skips the entry.
      entry.cancelled = true;
      if (entry.cancel) hooks.push_back(std::move(entry.cancel));
    }
  }
  // A hook may end its turn, whose guard locks this mutex in its destructor, so calling it under
  // the lock could deadlock.
  for (auto& hook : hooks) hook();
}

bool RunRegistry::wait_idle(std::chrono::milliseconds bound) const {
  std::unique_lock lock(table_->mutex);
  // Waiting releases the mutex so that guards can erase their entries. Places that are only
  // reserved do not hold the wait.
  return table_->emptied.wait_for(lock, bound, [&] { return table_->entries.empty(); });
}

}  // namespace quarn_agent::harness
