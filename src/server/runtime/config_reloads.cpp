/*
 * Turns a cached file read into the configuration in force: a good read replaces the kept content
 * and clears the kept error, a failed one records its text and falls back to that content. The
 * three reloads differ only in file, slot and warning, and the error getters read what the latest
 * reload left.
 */
#include "server/runtime/config_reloads.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "server/logging/init.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::runtime {
namespace {

template <class T>
std::shared_ptr<const T> reload(LastGood<T>& kept,
                                const project::ProjectFileCache::Shared<T>& loaded,
                                std::string_view warning) {
  if (loaded) {
    *kept.value.lock() = *loaded;
    kept.error.lock()->reset();
    return *loaded;
  }
  std::string text = loaded.error().joined();
  // Held through the comparison, the log call and the store, so two reloads failing with the same
  // text at once log it once.
  const auto error = kept.error.lock();
  // An empty error differs from every text, so the first failure after a good read is logged.
  if (*error != text) {
    logging::logger("halvane::runtime").warn(fmt::runtime(warning), text);
  }
  *error = std::move(text);
  // Null until a first read succeeds.
  return *kept.value.lock();
}

std::uint64_t screens_version(const CollectRuntime& runtime) {
  return runtime.screen_cache->version();
}

}  // namespace

std::shared_ptr<const std::vector<quarn_core::alarm::AlarmRule>> reload_alarm_rules(
    CollectRuntime& runtime) {
  return reload(runtime.alarm_rules,
                runtime.files->alarm_rules(*runtime.data_dir, screens_version(runtime)),
                "报警规则文件读取失败，沿用上一次的规则：{}");
}

std::shared_ptr<const std::vector<quarn_core::history::HistoryGroup>> reload_history_config(
    CollectRuntime& runtime) {
  return reload(runtime.history_config,
                runtime.files->history_groups(*runtime.data_dir, screens_version(runtime)),
                "历史归档配置读取失败，沿用上一次配置：{}");
}

std::shared_ptr<const quarn_core::oee::OeeProjectConfig> reload_oee_config(
    CollectRuntime& runtime) {
  return reload(runtime.oee_config,
                runtime.files->oee_config(*runtime.data_dir, screens_version(runtime)),
                "设备统计配置读取失败，沿用上一次配置：{}");
}

std::optional<std::string> oee_config_error(CollectRuntime& runtime) {
  return *runtime.oee_config.error.lock();
}

std::optional<std::string> history_config_error(CollectRuntime& runtime) {
  return *runtime.history_config.error.lock();
}

}  // namespace halvane::runtime
