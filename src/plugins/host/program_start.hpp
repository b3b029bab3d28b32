#pragma once
// The start of a plugin program shared by the supervisor and the start on
// demand of a tool call. The caller holds the record's connection lock and
// has found the slot empty.

#include <memory>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "plugins/host/host_env.hpp"
#include "plugins/host/plugin_records.hpp"
#include "plugins/host/plugin_rt.hpp"
#include "plugins/host/plugin_supervisor.hpp"

namespace quarn_plugins::host {

// Logs the start, spawns the program and runs its handshake under the
// host's limit; on success the record is `running` with its filtered tools
// and the connection is in the slot. A failure is recorded with its back-off
// and returned with the recorded text as message (a handshake's without its
// "握手失败：" prefix).
[[nodiscard]] quarn_core::Async<quarn_core::Status> launch_program(
    const HostEnv& env, PluginRecords& records, PluginSupervisor& supervisor,
    std::shared_ptr<PluginRt> record);

}  // namespace quarn_plugins::host
