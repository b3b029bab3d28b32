#include "server/runtime/apply_collect_config.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/text/white_space.hpp"
#include "server/app_state.hpp"
#include "server/logging/init.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/channel_runtime.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::runtime {
namespace {

using quarn_core::channel::DatasourceMode;

inline constexpr std::string_view kLegacyChannel = "default_ulto";

using Fingerprints = std::map<std::string, std::string, std::less<>>;

Fingerprints fingerprints(const std::vector<ChannelConfig>& channels) {
  Fingerprints out;
  for (const auto& channel : channels) out.insert_or_assign(channel.id, channel_fingerprint(channel));
  return out;
}

}  // namespace

quarn_core::Error driver_error_text(const DriverError& error) { return error.to_error(); }

std::set<std::string, std::less<>> changed_channel_ids(const CollectConfig& before,
                                                       const CollectConfig& after) {
  const auto old_prints = fingerprints(before.effective_channels());
  const auto new_prints = fingerprints(after.effective_channels());
  std::set<std::string, std::less<>> changed;
  for (const auto& [id, print] : new_prints) {
    const auto old = old_prints.find(id);
    if (old == old_prints.end() || old->second != print) changed.insert(id);
  }
  for (const auto& [id, print] : old_prints) {
    if (!new_prints.contains(id)) changed.insert(id);
  }
  return changed;
}

bool legacy_gateway_changed(const CollectConfig& before, const CollectConfig& after) {
  return before.mode != after.mode || before.ulto_url != after.ulto_url ||
         before.channels.empty() != after.channels.empty();
}

namespace {

// Saves `fresh` and puts it in force; the changed channel count. Held under
// one mutex from reading the settings in force to the gateway reset, so that
// the file and memory end up holding the same apply and the changed ids are
// those of the settings actually replaced. Blocking: file work inside.
quarn_core::Result<std::size_t> swap_in(const AppState& state, const CollectConfig& fresh) {
  CollectRuntime& runtime = *state.runtime;
  const std::lock_guard serial(runtime.apply_mutex);
  const CollectConfig before = collect_config(runtime);

  // Nothing is touched unless the settings are on disk first.
  if (auto saved = save_collect_config(state.data_dir, fresh, runtime.clock); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  if (runtime.after_collect_save) runtime.after_collect_save();

  *runtime.config.write() = fresh;

  const auto changed = changed_channel_ids(before, fresh);
  const bool legacy_reset = legacy_gateway_changed(before, fresh) || fresh.channels.empty();
  const auto effective = fresh.effective_channels();

  {
    auto status = runtime.channel_status.lock();
    std::erase_if(*status, [&](const auto& entry) {
      const auto& id = entry.first;
      const bool kept = std::ranges::any_of(
          effective, [&](const ChannelConfig& channel) { return channel.id == id; });
      return !kept || changed.contains(id);
    });
  }

  // The table is read before the store lock so that no file work holds it;
  // the generation raised under that lock still makes a running pass drop
  // what it read with the old settings.
  std::vector<std::string> cleared;
  if (!legacy_reset && !changed.empty()) {
    if (auto tags = project::load_tags(state.data_dir)) {
      const std::string fallback = fresh.default_channel_id();
      for (const auto& tag : *tags) {
        const std::string_view own = quarn_core::text::trim(tag.channel_id);
        if (changed.contains(own.empty() ? std::string_view(fallback) : own)) {
          cleared.push_back(tag.name);
        }
      }
    }
  }

  {
    auto store = runtime.realtime.lock();
    runtime.config_generation.fetch_add(1);
    if (legacy_reset) {
      store->clear_ulto_trends();
    } else if (!cleared.empty()) {
      store->clear_tags(cleared);
    }
  }

  if (legacy_reset || changed.contains(kLegacyChannel)) *runtime.gateway.lock() = std::nullopt;
  return changed.size();
}

}  // namespace

quarn_core::Async<quarn_core::Result<CollectConfig>> apply_collect_config(const AppState& state,
                                                                          CollectConfig settings) {
  auto normal = std::move(settings).normalized();
  if (!normal) co_return std::unexpected(driver_error_text(normal.error()));
  const CollectConfig& fresh = *normal;
  CollectRuntime& runtime = *state.runtime;

  auto changed_count =
      co_await quarn_core::run_blocking([&state, &fresh] { return swap_in(state, fresh); });
  if (!changed_count) co_return std::unexpected(std::move(changed_count.error()));

  logging::logger("halvane::runtime")
      .info("数据源配置已增量更新：mode={}, channels={}, changed={}",
            fresh.mode == DatasourceMode::sim ? "Sim" : "Ulto", fresh.effective_channels().size(),
            *changed_count);

  co_await collect_now(runtime);
  notify_config_changed(runtime);
  co_return std::move(*normal);
}

}  // namespace halvane::runtime
