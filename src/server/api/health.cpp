#include "server/api/health.hpp"

#include <unistd.h>

#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/project/screen_count.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "server/text/path_text.hpp"

namespace halvane::api {

about::HealthInfo health_info(const AppState& state, std::chrono::steady_clock::time_point now,
                       std::size_t screen_count) {
  about::HealthInfo info;
  info.screen_count = screen_count;
  // The legacy mode decides, whatever channels are configured.
  info.datasource_mode = runtime::collect_config(*state.runtime).mode;
  info.active_alarm_count = runtime::active_alarm_count(*state.runtime);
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
  // Health is polled often: the count comes from memory while it stands, and
  // a due one is listed on the blocking pool, never on this loop.
  auto screens = state.screen_summaries->recent_count(state.data_dir);
  if (!screens) screens = co_await project::screen_count(*state.screen_summaries, state.data_dir);
  co_return http::typed_reply(health_info(state, std::chrono::steady_clock::now(), *screens));
}

}  // namespace halvane::api
