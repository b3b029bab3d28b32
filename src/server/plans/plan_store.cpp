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
  return age >= kPlanLifetimeMs || age < 0;
}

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

bool id_taken(const PlanStore& store, const std::string& id) {
  if (store.table.contains(id)) return true;
  const auto path = plan_file_path(store, id);
  std::error_code ec;
  return path && fs::symlink_status(*path, ec).type() != fs::file_type::not_found;
}

quarn_core::Result<std::string> new_plan_id(const PlanStore& store, std::int64_t now_ms,
                                            std::uint64_t number) {
  const quarn_core::LocalTime t = store.clock->local_time(now_ms);
  const std::string stem =
      fmt::format("plan-{:02}{:02}{:02}-{:04}-", t.hour, t.minute, t.second, number);
  for (int draw = 0; draw < kIdDraws; ++draw) {
    std::array<unsigned char, 8> salt{};
    if (auto filled = store.random(salt); !filled)
      return quarn_core::fail(fmt::format("生成计划 ID 失败：{}", filled.error().joined()));
    std::string id = stem + hex_of(salt);
    if (!id_taken(store, id)) return id;
  }
  return quarn_core::fail("生成计划 ID 失败：随机数重复");
}

quarn_core::Status write_plan_file(const PlanStore& store, const PersistedPlan& plan) {
  const auto path = plan_file_path(store, plan.id);
  if (!path) return quarn_core::fail(fmt::format("非法的计划 ID：{}", plan.id));
  auto text = encode_persisted_plan(plan);
  if (!text) return std::unexpected(std::move(text.error()));
  std::error_code ec;
  fs::create_directories(store.dir, ec);  // a failure shows in the write
  auto written = quarn_core::fs::write_file_atomic(*path, *text, true);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

void erase_with_file(PlanStore& store, const std::string& id) {
  store.table.erase(id);
  remove_plan_file(store, id);
}

}  // namespace

PlanKind plan_kind(const PlanAction& action) {
  if (const auto* stored = stored_action(action)) return static_cast<PlanKind>(stored->index());
  if (std::holds_alternative<std::shared_ptr<const PluginPlan>>(action)) return PlanKind::plugin;
  return PlanKind::push;
}

quarn_core::Result<PlanCard> create_plan_card(PlanStore& store, std::string_view action_label,
                                              PlanAction action) {
  const std::lock_guard lock(store.mutex);
  purge_stale_plans(store);
  const std::uint64_t number = store.counter.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now_ms = store.clock->now_ms();
  auto id = new_plan_id(store, now_ms, number);
  if (!id) return std::unexpected(std::move(id.error()));

  PlanCard card{.id = *id, .file = {}};
  if (const auto* stored = stored_action(action)) {
    const PersistedPlan file_plan{*id, std::string(action_label), now_ms, *stored};
    card.file = write_plan_file(store, file_plan);
    if (!card.file) {
      const auto path = plan_file_path(store, *id);
      logging::logger("halvane::plans")
          .warn("保存待确认计划文件 {} 失败：{}", path ? text::path_text(*path) : *id,
                card.file.error().joined());
    }
  }
  store.table.insert_or_assign(
      *id, PendingPlan{*id, std::string(action_label), std::move(action), now_ms});
  return card;
}

void purge_stale_plans(PlanStore& store) {
  const std::int64_t now_ms = store.clock->now_ms();
  std::vector<std::string> stale;
  for (const auto& [id, plan] : store.table) {
    if (is_stale(now_ms, plan.created_at_ms)) stale.push_back(id);
  }
  for (const std::string& id : stale) erase_with_file(store, id);
  while (store.table.size() >= kPlanCap) {
    const auto oldest = std::ranges::min_element(store.table, {}, [](const auto& entry) {
      return entry.second.created_at_ms;
    });
    const std::string id = oldest->first;
    erase_with_file(store, id);
  }
}

std::optional<fs::path> plan_file_path(const PlanStore& store, std::string_view id) {
  if (id.empty() || id.find_first_of("/\\:") != std::string_view::npos ||
      id.find("..") != std::string_view::npos)
    return std::nullopt;
  return store.dir / (std::string(id) + ".json");
}

void remove_plan_file(const PlanStore& store, std::string_view id) {
  const auto path = plan_file_path(store, id);
  if (!path) return;
  std::error_code ignored;
  fs::remove(*path, ignored);
}

std::optional<PendingPlan> take_plan(PlanStore& store, std::string_view id) {
  const std::lock_guard lock(store.mutex);
  purge_stale_plans(store);
  std::optional<PendingPlan> taken;
  if (auto node = store.table.extract(std::string(id))) taken = std::move(node.mapped());
  remove_plan_file(store, id);
  return taken;
}

void cancel_plan(PlanStore& store, std::string_view id) {
  const std::string trimmed(quarn_core::text::trim(id));
  const std::lock_guard lock(store.mutex);
  erase_with_file(store, trimmed);
}

std::optional<PlanKind> pending_plan_kind(PlanStore& store, std::string_view id) {
  const std::string trimmed(quarn_core::text::trim(id));
  const std::lock_guard lock(store.mutex);
  purge_stale_plans(store);
  const auto it = store.table.find(trimmed);
  if (it == store.table.end()) return std::nullopt;
  return plan_kind(it->second.action);
}

bool has_plan(PlanStore& store, std::string_view id) {
  const std::lock_guard lock(store.mutex);
  purge_stale_plans(store);
  return store.table.contains(std::string(id));
}

void reload_plans(PlanStore& store) {
  const std::lock_guard lock(store.mutex);
  store.table.clear();
  const std::int64_t now_ms = store.clock->now_ms();
  quarn_core::assert_not_on_loop("directory listing");
  std::error_code ec;
  fs::directory_iterator it(store.dir, ec);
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
    store.table.insert_or_assign(
        id, PendingPlan{id, std::move(plan->action_label), PlanAction(std::move(plan->action)),
                        plan->created_at_ms});
  }
}

}  // namespace halvane::plans
