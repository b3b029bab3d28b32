#include "server/channels/list_channels.hpp"

#include "core/async/run_blocking.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::channels {

ChannelListView channel_list_view(const AppState& state) {
  ChannelListView view;
  const runtime::CollectConfig config = runtime::collect_config(*state.runtime);
  view.channels = config.effective_channels();
  // Takes its own copy of the settings; a change in between only shows on
  // the next request.
  view.healths = runtime::channel_list(*state.runtime);
  view.default_channel_id = config.default_channel_id();
  view.protocols = runtime::protocol_catalogue(state.plugins->records());
  return view;
}

quarn_core::Async<http::Response> list_channels(const AppState& state, http::Request& /*request*/) {
  // Before the first pass the statuses would all read as never polled.
  co_await runtime::request_collect(state.runtime);
  // The status list reads the project's files.
  co_return http::typed_reply(
      co_await quarn_core::run_blocking([&state] { return channel_list_view(state); }));
}

}  // namespace halvane::channels
