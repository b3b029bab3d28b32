#pragma once
// One call into the alarm engine under the engine lock, which is released as
// the call returns. The runtime always holds an engine (the null one when
// none could open). Blocking: the engine writes its database, so coroutines call it through
// run_blocking.

#include <utility>

#include "alarm/engine/alarm_engine.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::alarms_api {

template <class Fn>
decltype(auto) with_engine(runtime::CollectRuntime& runtime, Fn&& fn) {
  const auto engine = runtime.alarms.lock();
  return std::forward<Fn>(fn)(*engine);
}

}  // namespace halvane::alarms_api
