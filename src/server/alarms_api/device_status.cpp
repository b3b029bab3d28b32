/*
 * Lists the status bindings of all units and changes the binding of one. Listing reads the screens
 * from disk and joins them with the runtime's state in one blocking job; binding turns path and
 * body into a single change request and leaves the work to the changes layer. In both, a failure
 * ends the handler before a typed reply is built.
 */
#include "server/alarms_api/device_status.hpp"

#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/record/write.hpp"
#include "server/alarms_api/alarm_records.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/app_state.hpp"
#include "server/changes/device_status_changes.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/project/screens.hpp"

namespace halvane::alarms_api {

quarn_core::Async<http::Response> list_devices(const AppState& state, http::Request& /*request*/) {
  runtime::CollectRuntime& rt = *state.runtime;
  // The reference captures hold because this coroutine stays suspended, with its frame alive,
  // until the job has finished.
  auto list = co_await quarn_core::run_blocking([&]() -> quarn_core::Result<DeviceList> {
    auto screens = project::load_all_screens(state.data_dir);
    // Without screens there is nothing to list, so the load error becomes the reply, unlike in
    // list_rules, which carries on.
    if (!screens) return std::unexpected(std::move(screens.error()));
    DeviceList out;
    for (const DeviceStatusBinding& b : changes::device_status_bindings(rt, *screens))
      out.devices.push_back(quarn_core::record::to_value(b));
    return out;
  });
  if (!list) co_return http::error_reply(list.error());
  co_return http::typed_reply(*list);
}

quarn_core::Async<http::Response> set_device_status(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<StatusBindingReq>(request);
  // The reader's error is already a complete response, so it is returned as it is and not passed
  // through error_reply.
  if (!body) co_return std::move(body.error());
  // A path parameter that is absent becomes an empty id and is passed on, not refused here.
  changes::BindDeviceStatus bind{.screen_id = std::string(request.param("screen_id").value_or("")),
                                 .unit_id = std::string(request.param("unit_id").value_or("")),
                                 .status_tag = std::move(body->status_tag),
                                 .status_map = std::move(body->status_map)};
  auto binding = co_await changes::bind_device_status(state, std::move(bind));
  if (!binding) co_return http::error_reply(binding.error());
  co_return http::typed_reply(*binding);
}

}  // namespace halvane::alarms_api
