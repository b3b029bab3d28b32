/*
 * Holds pending plans in one table behind a mutex and mirrors the persisted kinds as JSON files. A
 * plan enters through create_card, which purges, draws an id, writes the file and then fills the
 * table; it leaves through take, cancel or a purge, and reload rebuilds the table from the folder.
 * Public operations on the table lock mutex_ once and the private helpers rely on that lock, since
 * a plain mutex must not be locked twice by one thread.
 */
#include "server/plans/plan_store.hpp"

#include "core/async/loop_thread.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "core/saturating.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/logging/init.hpp"
#include "server/plans/persisted_plan.hpp"
#include "server/os/read_file.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "server/text/path_text.hpp"

namespace halvane::plans {

namespace fs = std::filesystem;
using quarn_core::saturating_sub;

namespace {

// A scripted source that keeps repeating a held id must not spin for ever.
constexpr int kIdDraws = 16;

bool is_stale(std::int64_t now_ms, std::int64_t created_at_ms) {
  // A plan dated after now comes from a clock that was set back; it could
  // otherwise outlive every purge.
  const std::int64_t age = saturating_sub(now_ms, created_at_ms);
  // An age of 86,399,999 ms is kept and 86,400,000 ms is stale; a plan dated 1 ms ahead has age -1
  // and is stale too.
  return age >= kPlanLifetimeMs || age < 0;
}

// "plan.json" counts, while ".json", "plan.JSON" and "plan.json.tmp" do not.
bool has_json_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

const PersistedAction* stored_action(const PlanAction& action) {
  return std::get_if<PersistedAction>(&action);
}

std::string hex_of(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

}  // namespace

PlanKind plan_kind(const PlanAction& action) {
  // The index within PersistedAction is cast straight to PlanKind, so the first kinds must stand
  // in the order of its alternatives.
  if (const auto* stored = stored_action(action)) return static_cast<PlanKind>(stored->index());
  if (std::holds_alternative<std::shared_ptr<const PluginPlan>>(action)) return PlanKind::plugin;
  return PlanKind::push;
}

bool PlanStore::id_taken(const std::string& id) const {
  if (table_.contains(id)) return true;
  const auto path = file_path(id);
  std::error_code ec;
  // The link itself is checked, not its target, so a dangling link still takes the id. A status
  // that cannot be read is not not_found either and counts as taken.
  return path && fs::symlink_status(*path, ec).type() != fs::file_type::not_found;
}

quarn_core::Result<std::string> PlanStore::new_id(std::int64_t now_ms, std::uint64_t number) const {
  const quarn_core::LocalTime t = clock_->local_time(now_ms);
  // Plan 7 made at 14:05:09 gets the stem "plan-140509-0007-". The stem stays fixed over the
  // draws; only the salt changes.
  const std::string stem =
      fmt::format("plan-{:02}{:02}{:02}-{:04}-", t.hour, t.minute, t.second, number);
  for (int draw = 0; draw < kIdDraws; ++draw) {
    std::array<unsigned char, 8> salt{};
    if (auto filled = random_(salt); !filled)
      return quarn_core::fail(fmt::format("生成计划 ID 失败：{}", filled.error().joined()));
    std::string id = stem + hex_of(salt);
    if (!id_taken(id)) return id;
  }
  return quarn_core::fail("生成计划 ID 失败：随机数重复");
}

namespace {

quarn_core::Status write_plan_file(const std::filesystem::path& dir,
                                   const std::filesystem::path& path, const PersistedPlan& plan) {
  auto text = encode_persisted_plan(plan);
  if (!text) return std::unexpected(std::move(text.error()));
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows in the write
  auto written = quarn_core::fs::write_file_atomic(path, *text, true);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace

// The id must not refer to the key or the plan inside the table: the erase frees those, and the
// file removal still reads the id.
void PlanStore::erase_with_file(const std::string& id) {
  table_.erase(id);
  remove_file(id);
}

quarn_core::Result<PlanCard> PlanStore::create_card(std::string_view action_label,
                                                    PlanAction action) {
  const std::lock_guard lock(mutex_);
  // Purging before the insert leaves at most 63 plans, so the new one brings the table to kPlanCap
  // at most.
  purge_stale();
  const std::uint64_t number = counter_++;
  const std::int64_t now_ms = clock_->now_ms();
  auto id = new_id(now_ms, number);
  if (!id) return std::unexpected(std::move(id.error()));

  PlanCard card{.id = *id, .file = {}};
  // A kind marked persisted must hold a PersistedAction, or std::get throws. The file's plan takes
  // a copy, because the action itself is moved into the table further down.
  if (plan_kind_row(plan_kind(action)).persisted) {
    const PersistedPlan file_plan{*id, std::string(action_label), now_ms,
                                  std::get<PersistedAction>(action)};
    const auto path = file_path(*id);
    card.file = path ? write_plan_file(dir_, *path, file_plan)
                     : quarn_core::fail(fmt::format("非法的计划 ID：{}", *id));
    if (!card.file) {
      logging::logger("halvane::plans")
          .warn("保存待确认计划文件 {} 失败：{}", path ? text::path_text(*path) : *id,
                card.file.error().joined());
    }
  }
  table_.insert_or_assign(*id,
                          PendingPlan{*id, std::string(action_label), std::move(action), now_ms});
  return card;
}

void PlanStore::purge_stale() {
  const std::int64_t now_ms = clock_->now_ms();
  // Ids are gathered first, since erasing an entry during the range loop would invalidate its
  // iterator.
  std::vector<std::string> stale;
  for (const auto& [id, plan] : table_) {
    if (is_stale(now_ms, plan.created_at_ms)) stale.push_back(id);
  }
  for (const std::string& id : stale) erase_with_file(id);
  // With 70 plans after a reload, the seven oldest go and 63 remain.
  while (table_.size() >= kPlanCap) {
    const auto oldest = std::ranges::min_element(
        table_, {}, [](const auto& entry) { return entry.second.created_at_ms; });
    const std::string id = oldest->first;
    erase_with_file(id);
  }
}

std::optional<fs::path> PlanStore::file_path(std::string_view id) const {
  if (id.empty() || id.find_first_of("/\\:") != std::string_view::npos ||
      id.find("..") != std::string_view::npos)
    return std::nullopt;
  return dir_ / (std::string(id) + ".json");
}

void PlanStore::remove_file(std::string_view id) const {
  const auto path = file_path(id);
  if (!path) return;
  std::error_code ignored;
  fs::remove(*path, ignored);
}

std::optional<PendingPlan> PlanStore::take(std::string_view id) {
  const std::lock_guard lock(mutex_);
  // The purge comes before the lookup, so an expired plan is never handed to an apply.
  purge_stale();
  std::optional<PendingPlan> taken;
  if (auto node = table_.extract(std::string(id))) taken = std::move(node.mapped());
  // A file left behind would bring the plan back at the next reload.
  remove_file(id);
  return taken;
}

void PlanStore::cancel(std::string_view id) {
  const std::string trimmed(quarn_core::text::trim(id));
  const std::lock_guard lock(mutex_);
  erase_with_file(trimmed);
}

std::optional<PlanKind> PlanStore::kind_of(std::string_view id) {
  const std::string trimmed(quarn_core::text::trim(id));
  const std::lock_guard lock(mutex_);
  purge_stale();
  const auto it = table_.find(trimmed);
  if (it == table_.end()) return std::nullopt;
  return plan_kind(it->second.action);
}

bool PlanStore::holds(std::string_view id) {
  const std::lock_guard lock(mutex_);
  purge_stale();
  return table_.contains(std::string(id));
}

// One lock covers all the lookups, so the answers describe the same moment; they come in the order
// of the ids, repeated ids included.
std::vector<bool> PlanStore::holds_each(std::span<const std::string> ids) {
  const std::lock_guard lock(mutex_);
  purge_stale();
  std::vector<bool> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(table_.contains(id));
  return out;
}

std::size_t PlanStore::size() const {
  const std::lock_guard lock(mutex_);
  return table_.size();
}

std::unordered_map<std::string, PendingPlan> PlanStore::snapshot() const {
  const std::lock_guard lock(mutex_);
  return table_;
}

void PlanStore::reload() {
  const std::lock_guard lock(mutex_);
  // Plugin and push plans have no file, so a reload drops them for good.
  table_.clear();
  const std::int64_t now_ms = clock_->now_ms();
  quarn_core::assert_not_on_loop("directory listing");
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (!has_json_extension(path.filename().native())) continue;
    auto text = os::read_file(path);
    if (!text || !quarn_core::text::is_valid_utf8(*text)) continue;

    auto plan = read_persisted_plan(*text);
    if (!plan || is_stale(now_ms, plan->created_at_ms)) {
      std::error_code gone;
      fs::remove(path, gone);
      continue;
    }
    std::string id = plan->id;
    table_.insert_or_assign(
        id, PendingPlan{id, std::move(plan->action_label), PlanAction(std::move(plan->action)),
                        plan->created_at_ms});
  }
}

}  // namespace halvane::plans
