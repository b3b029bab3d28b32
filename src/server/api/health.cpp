#include "server/api/health.hpp"

#include <unistd.h>

#include "core/async/run_blocking.hpp"
#include "core/screen/screen_summary.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "server/text/path_text.hpp"

namespace halvane::api {

HealthInfo health_info(const AppState& state, std::chrono::steady_clock::time_point now) {
  HealthInfo info;
  if (auto listed = state.screen_summaries->list(state.data_dir))
    info.screen_count = listed->size();
  // The legacy mode decides, whatever channels are configured.
  info.datasource_mode = runtime::collect_config(*state.runtime).mode;
  info.active_alarm_count = runtime::active_alarms(*state.runtime).size();
  if (now > state.started_at) {
    info.uptime_sec = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - state.started_at).count());
  }
  info.service_mode = std::string(state.run_mode);
  info.pid = static_cast<std::uint32_t>(::getpid());
  info.data_dir = text::path_text(state.data_dir);
  return info;
}

quarn_core::Async<http::Response> health(const AppState& state, http::Request& /*request*/) {
  // The screen count lists the project folder.
  auto info = co_await quarn_core::run_blocking(
      [&state] { return health_info(state, std::chrono::steady_clock::now()); });
  co_return http::typed_reply(info);
}

}  // namespace halvane::api
