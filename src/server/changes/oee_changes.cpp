/*
 * Cleans, checks and writes the equipment-statistics configuration. A whole save passes through
 * normalisation, the validator and the project saver in that order, so the checks see the same
 * text that reaches the file. Seeding instead loads the screens and the current configuration and
 * appends entries derived from them, without the normalising or checking step. Both operations
 * take the project lock first and do their file work inside run_blocking.
 */
#include "server/changes/oee_changes.hpp"

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "history/oee_store/config_check.hpp"
#include "history/oee_store/equipment_seeding.hpp"
#include "server/app_state.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::changes {
namespace {

using quarn_core::Result;
using quarn_core::oee::EquipmentOeeConfig;

using quarn_core::text::trimmed;

// Trims before cutting, so leading blanks do not use up the character limit.
std::string cut(std::string_view s, std::size_t chars) {
  return std::string(quarn_core::text::cut_chars(quarn_core::text::trim(s), chars));
}

// A tag of blanks alone becomes absent, while one with text is kept trimmed: "  " turns into no
// tag and " T1 " into "T1".
void blank_to_absent(std::optional<std::string>& tag) {
  if (!tag) return;
  std::string t = trimmed(*tag);
  if (t.empty())
    tag.reset();
  else
    *tag = std::move(t);
}

// Empty when the table does not read: the check then skips the tags.
std::set<std::string> tag_names(const std::filesystem::path& data_dir) {
  std::set<std::string> names;
  if (auto tags = project::load_tags(data_dir)) {
    // Names can be moved out because the loaded table is thrown away when this function returns.
    for (auto& t : *tags) names.insert(std::move(t.name));
  }
  return names;
}

}  // namespace

OeeProjectConfig normalize_oee_config(OeeProjectConfig config) {
  for (auto& s : config.shifts) {
    s.id = cut(s.id, kShiftTextChars);
    s.name = cut(s.name, kShiftTextChars);
    s.start_time = trimmed(s.start_time);
    s.end_time = trimmed(s.end_time);
  }
  for (EquipmentOeeConfig& q : config.equipments) {
    q.screen_id = trimmed(q.screen_id);
    q.unit_id = trimmed(q.unit_id);
    // Must follow the two trims, since the key is built from those ids; whatever id the caller
    // sent is overwritten.
    q.id = q.canonical_key();
    q.device_name = cut(q.device_name, kDeviceNameChars);
    for (auto* tag : {&q.run_tag, &q.stop_tag, &q.alarm_tag, &q.output_tag, &q.reject_tag})
      blank_to_absent(*tag);
  }
  return config;
}

quarn_core::Async<Result<OeeProjectConfig>> save_oee_config(const AppState& state,
                                                            OeeProjectConfig config) {
  // The guard lives in the coroutine frame until the save has ended. The blocking lambda can
  // capture by reference for the same reason: the frame outlives the awaited work.
  auto guard = co_await state.project_lock->lock();
  config = normalize_oee_config(std::move(config));
  co_return co_await quarn_core::run_blocking([&]() -> Result<OeeProjectConfig> {
    std::vector<std::string> problems =
        quarn_history::oee_store::validate_oee_config(config, tag_names(state.data_dir));
    if (!problems.empty()) return std::unexpected(quarn_core::refusal(std::move(problems)));
    if (auto saved = project::save_oee_config(state.data_dir, config, *state.runtime->files,
                                              state.runtime->clock);
        !saved)
      return std::unexpected(std::move(saved.error()));
    // The explicit move is needed: config is a captured reference here, so a plain return would
    // copy it.
    return std::move(config);
  });
}

quarn_core::Async<Result<SeededEquipment>> seed_oee_equipment(const AppState& state) {
  auto guard = co_await state.project_lock->lock();
  co_return co_await quarn_core::run_blocking([&]() -> Result<SeededEquipment> {
    auto screens = project::load_all_screens(state.data_dir);
    if (!screens) return std::unexpected(std::move(screens.error()));
    auto config = project::load_oee_config(state.data_dir);
    if (!config) return std::unexpected(std::move(config.error()));
    auto added =
        quarn_history::oee_store::seed_oee_equipments_from_screens(*screens, config->equipments);
    // With 5 entries configured and 2 new ones, the result is added 2 and total 7; with none new,
    // the save is skipped and total is the existing count.
    const std::uint64_t count = added.size();
    if (count > 0) {
      for (auto& q : added) config->equipments.push_back(std::move(q));
      if (auto saved = project::save_oee_config(state.data_dir, *config, *state.runtime->files,
                                                state.runtime->clock);
          !saved)
        return std::unexpected(std::move(saved.error()));
    }
    return SeededEquipment{.added = count, .total = config->equipments.size()};
  });
}

}  // namespace halvane::changes
