#pragma once
// The plugin host: the one object through which the server knows its
// installed plugins. It owns four parts with one job each and hands them out:
//   records()     runtime records, reload, the settings copy, status records
//                 and what enabled plugins offer (PluginRecords);
//   supervisor()  starts and stops, failure counts and restart back-off,
//                 enable, disable and shutdown (PluginSupervisor);
//   lender()      the tool filter and the tools lent to AI assistants
//                 (ToolLender);
//   caller()      calls of a plugin's tools (ToolCaller).
// The parts share one HostEnv (paths, version, clocks, limits) and refer to
// one another; all live exactly as long as the host, which neither copies
// nor moves. A const host hands out only const parts, and const records hand
// out runtime records to read only, so whoever may start, stop, call, lend or
// count a failure holds a non-const host or part. Code that needs one part
// takes that part, not the host.
//
// Locks, in the order they may nest: the records' change lock (asynchronous,
// held by a plan's apply and by a supervisor's start), then a record's
// connection lock (asynchronous), then its state lock, then its service state
// lock; a record's service slot lock comes before its service state lock and
// is never held with its connection lock. The records' map mutex, the
// settings copy's mutexes, the lent list's and the previous versions' memo
// mutexes and the supervisor's abort mutex are taken alone, for short
// sections, never across a wait.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/host/host_env.hpp"
#include "plugins/host/plugin_records.hpp"
#include "plugins/host/plugin_supervisor.hpp"
#include "plugins/host/tool_caller.hpp"
#include "plugins/host/tool_lender.hpp"

namespace quarn_plugins::host {

class PluginHost {
 public:
  // Blocking. Never fails: a missing or unreadable plugins folder gives no plugins.
  explicit PluginHost(HostSetup setup);
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  [[nodiscard]] const HostEnv& env() const { return env_; }
  [[nodiscard]] const store::PluginPaths& paths() const { return env_.paths(); }
  [[nodiscard]] const std::string& app_version() const { return env_.app_version(); }
  [[nodiscard]] LogSink sink(std::string_view id) const { return env_.sink(id); }
  [[nodiscard]] std::chrono::seconds handshake_limit() const { return env_.handshake_limit(); }
  [[nodiscard]] const quarn_core::Clock& clock() const { return env_.clock(); }
  [[nodiscard]] const quarn_core::WaitTimer& timer() const { return env_.timer(); }
  [[nodiscard]] std::optional<std::string> api_base() const { return env_.api_base(); }

  [[nodiscard]] PluginRecords& records() { return records_; }
  [[nodiscard]] const PluginRecords& records() const { return records_; }
  [[nodiscard]] PluginSupervisor& supervisor() { return supervisor_; }
  [[nodiscard]] const PluginSupervisor& supervisor() const { return supervisor_; }
  [[nodiscard]] ToolLender& lender() { return lender_; }
  [[nodiscard]] ToolCaller& caller() { return caller_; }

 private:
  // In the order they are made: each part refers only to those above it.
  const HostEnv env_;
  PluginRecords records_;
  PluginSupervisor supervisor_;
  ToolLender lender_;
  ToolCaller caller_;
};

}  // namespace quarn_plugins::host
