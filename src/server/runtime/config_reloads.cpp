#include "server/runtime/config_reloads.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "server/logging/init.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::runtime {
namespace {

template <class T>
std::optional<T> reload(LastGood<T>& kept, quarn_core::Result<T> loaded, std::string_view warning) {
  if (loaded) {
    *kept.value.lock() = *loaded;
    kept.error.lock()->reset();
    return std::move(*loaded);
  }
  std::string text = loaded.error().joined();
  const auto error = kept.error.lock();
  if (*error != text) {
    logging::logger("halvane::runtime").warn(fmt::runtime(warning), text);
  }
  *error = std::move(text);
  return *kept.value.lock();
}

}  // namespace

std::optional<std::vector<quarn_core::alarm::AlarmRule>> reload_alarm_rules(
    CollectRuntime& runtime) {
  return reload(runtime.alarm_rules, project::load_alarm_rules(*runtime.data_dir),
                "报警规则文件读取失败，沿用上一次的规则：{}");
}

std::optional<std::vector<quarn_core::history::HistoryGroup>> reload_history_config(
    CollectRuntime& runtime) {
  return reload(runtime.history_config, project::load_history_config(*runtime.data_dir),
                "历史归档配置读取失败，沿用上一次配置：{}");
}

std::optional<quarn_core::oee::OeeProjectConfig> reload_oee_config(CollectRuntime& runtime) {
  return reload(runtime.oee_config, project::load_oee_config(*runtime.data_dir),
                "设备统计配置读取失败，沿用上一次配置：{}");
}

std::optional<std::string> oee_config_error(CollectRuntime& runtime) {
  return *runtime.oee_config.error.lock();
}

std::optional<std::string> history_config_error(CollectRuntime& runtime) {
  return *runtime.history_config.error.lock();
}

}  // namespace halvane::runtime
