#pragma once
// The pending change plans of the process, by plan id, between a preview and
// its apply, cancel or expiry. Plans of the persisted kinds (kPlanKinds)
// also live in pending-plans/<id>.json so they survive a restart; plugin and
// push plans live in memory only. Plans expire a day after they were made; there is no
// timer, every use of the store drops what has expired. The store's lock is
// a plain mutex held only for table work and single-file operations, never
// across a wait, and is always taken before the project lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "server/os/random_bytes.hpp"
#include "server/plans/persisted_action.hpp"
#include "server/plans/plan_kinds.hpp"

namespace halvane::plans {

// A plugin install, rollback or uninstall plan; its content is the plugin
// API's, which casts it back to its own type.
class PluginPlan {
 public:
  virtual ~PluginPlan() = default;
};

// A push of the project to another instance with the receiver's precheck token.
class PushPlan {
 public:
  virtual ~PushPlan() = default;
};

struct PlanAction : std::variant<PersistedAction, std::shared_ptr<const PluginPlan>,
                                 std::shared_ptr<const PushPlan>> {
  using variant::variant;
};

[[nodiscard]] PlanKind plan_kind(const PlanAction& action);

struct PendingPlan {
  std::string id;
  std::string action_label;  // the request's action word
  PlanAction action;
  std::int64_t created_at_ms = 0;  // milliseconds since the epoch
};

// A day: a plan this old or older is dropped at the next use of the store.
inline constexpr std::int64_t kPlanLifetimeMs = 86'400'000;
// A purge leaves one place below this for the plan being registered.
inline constexpr std::size_t kPlanCap = 64;

using RandomBytes = os::RandomBytes;

struct PlanCard {
  std::string id;
  // Why the plan's file could not be written; the plan is held in memory
  // anyway and is lost at a restart. Plugin and push plans write no file.
  quarn_core::Status file;
};

class PlanStore {
 public:
  explicit PlanStore(std::filesystem::path plans_dir,
                     const quarn_core::Clock& time = quarn_core::system_clock(),
                     RandomBytes random_source = &os::os_random_bytes)
      : dir_(std::move(plans_dir)), clock_(&time), random_(std::move(random_source)) {}

  PlanStore(const PlanStore&) = delete;
  PlanStore& operator=(const PlanStore&) = delete;

  // Registers a plan and answers its id, "plan-HHMMSS-NNNN-<16 hex>" from the
  // local time, the counter (four digits or more) and 8 random bytes, so an
  // id cannot be guessed nor meet a plan reloaded from an earlier run. Fails
  // only when the random source does ("生成计划 ID 失败：{}").
  [[nodiscard]] quarn_core::Result<PlanCard> create_card(std::string_view action_label,
                                                         PlanAction action);

  // The apply's take: the plan leaves the table and its file is deleted, the
  // latter also when no plan was held, so the plan can never run twice.
  [[nodiscard]] std::optional<PendingPlan> take(std::string_view id);
  // A plan card's cancel: the trimmed id's plan and file go, without a purge.
  void cancel(std::string_view id);
  // The kind of the plan held under the trimmed id; nothing is removed.
  [[nodiscard]] std::optional<PlanKind> kind_of(std::string_view id);
  // Whether a plan is held under the id, after a purge.
  [[nodiscard]] bool holds(std::string_view id);
  // For each id, whether a plan is held under it, after one purge for all.
  [[nodiscard]] std::vector<bool> holds_each(std::span<const std::string> ids);

  // Replaces the table with the plans of the store's folder, as of one clock
  // reading. Only names whose extension after the last dot is exactly "json"
  // count (a leading dot starts none); entries that cannot be read as text
  // stay as they are; files that do not decode, and plans a day old or dated
  // after now, are deleted. Plans go under the id inside the file, a later
  // file with the same id winning while both files stay. No cap here; the
  // next purge applies it. A folder that cannot be listed loads nothing.
  // Logs nothing.
  void reload();

  // None for an id that could name a file outside the plans folder: empty, or
  // holding "/", "\", ":" or "..".
  [[nodiscard]] std::optional<std::filesystem::path> file_path(std::string_view id) const;
  // <data dir>/pending-plans
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  // The clock plans are dated with.
  [[nodiscard]] const quarn_core::Clock& clock() const { return *clock_; }

  // The table as it stands, without a purge: for tests and benchmarks.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::unordered_map<std::string, PendingPlan> snapshot() const;

 private:
  // Drops plans a day old or older, or dated after now, then the oldest
  // while kPlanCap or more remain, with their files. Needs mutex_.
  void purge_stale();
  void erase_with_file(const std::string& id);               // needs mutex_
  [[nodiscard]] bool id_taken(const std::string& id) const;  // needs mutex_
  [[nodiscard]] quarn_core::Result<std::string> new_id(std::int64_t now_ms,
                                                       std::uint64_t number) const;
  // Deletes the plan's file, if any; every failure is ignored.
  void remove_file(std::string_view id) const;

  const std::filesystem::path dir_;
  const quarn_core::Clock* clock_;
  const RandomBytes random_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, PendingPlan> table_;  // guarded by mutex_
  // Numbers the plans of the process from 1; never reset. Guarded by mutex_.
  std::uint64_t counter_ = 1;
};

}  // namespace halvane::plans
