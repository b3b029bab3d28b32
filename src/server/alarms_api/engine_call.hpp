#pragma once
// One call into the alarm engine under the engine lock, which is released as
// the call returns. A runtime without an engine answers as the null engine.
// Blocking: the engine writes its database, so coroutines call it through
// run_blocking.

#include <utility>

#include "alarm/engine/alarm_engine.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::alarms_api {

template <class Fn>
decltype(auto) with_engine(runtime::CollectRuntime& runtime, Fn&& fn) {
  static quarn_alarm::engine::NullAlarmEngine none;
  const auto engine = runtime.alarms.lock();
  quarn_alarm::engine::AlarmEngine& target = *engine ? **engine : none;
  return std::forward<Fn>(fn)(target);
}

}  // namespace halvane::alarms_api
