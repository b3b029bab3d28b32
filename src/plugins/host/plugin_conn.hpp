#pragma once
// The connection to one running plugin program, which speaks MCP (JSON-RPC
// 2.0) over its standard input and output, one compact JSON message per line.
// There is no reader of standard output in the background: whoever holds the
// connection (under the plugin's connection lock) writes one request and reads
// until its answer. Standard error goes to the plugin's log through a task of
// its own. Dropping the connection kills the program's whole group.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "plugins/host/log_sink.hpp"
#include "plugins/manifest/manifest.hpp"

namespace quarn_plugins::host {

// What a plugin program is started with besides its manifest.
struct SpawnEnv {
  std::filesystem::path state_dir;       // the plugin's own writable folder
  std::vector<std::string> data_access;  // the data areas it may read
  std::string app_version;
  std::optional<std::string> api_base;  // the server's local API, when known
};

class PluginConn {
 public:
  struct Parts;  // pipes and process, on the event loop that started it

  explicit PluginConn(std::shared_ptr<Parts> parts);
  PluginConn(PluginConn&&) noexcept;
  PluginConn& operator=(PluginConn&&) noexcept;
  PluginConn(const PluginConn&) = delete;
  PluginConn& operator=(const PluginConn&) = delete;
  ~PluginConn();

  [[nodiscard]] pid_t pid() const;
  // The id the next request gets: 1 on a fresh connection.
  [[nodiscard]] std::uint64_t next_id() const;
  // Whether requests and answers still pair up: false once a request failed
  // on the pipe or the process (a write, a read, a line over the cap), still
  // true after the plugin answered with an error of its own.
  [[nodiscard]] bool in_step() const;
  // How the process ended ("exit status: 3", "signal: 9 (SIGKILL)") once it
  // has, without waiting; none while it runs.
  [[nodiscard]] quarn_core::Result<std::optional<std::string>> exited();
  // SIGKILL to its group, without waiting.
  void kill() const;
  // Closes its standard input.
  void close_input();
  // SIGTERM to its group, without waiting; none once its exit was seen.
  void terminate() const;

  [[nodiscard]] const std::shared_ptr<Parts>& parts() const { return parts_; }

 private:
  std::shared_ptr<Parts> parts_;
};

// This process's own environment, as "NAME=value" entries.
[[nodiscard]] std::vector<std::string> process_environment();

// The child's environment: `inherited` ("NAME=value"), then the manifest's
// own variables, then the plugin's identity and Python's I/O settings; the
// server's API address and the granted data areas only with a grant and an
// address, never inherited.
[[nodiscard]] std::vector<std::string> plugin_environment(
    const std::vector<std::string>& inherited, const std::string& id,
    const std::filesystem::path& dir, const manifest::RunSpec& run, const SpawnEnv& env);

// Starts the plugin program of `manifest` for plugin `id` installed in `dir`,
// in a process group of its own, with its standard error copied into `sink`.
[[nodiscard]] quarn_core::Async<quarn_core::Result<PluginConn>> spawn_conn(
    std::string id, std::filesystem::path dir, manifest::Manifest manifest, SpawnEnv env,
    LogSink sink);

// Writes one message and its LF.
[[nodiscard]] quarn_core::Async<quarn_core::Status> send_line(PluginConn& conn,
                                                              quarn_core::json::Value message);

// Sends one request and reads standard output until its answer: the answer's
// `result` (null when it has none). Lines that are not the answer are logged
// or skipped, and requests of the plugin's own are refused. Every failure is
// `upstream`, the plugin's own error answer too ("插件返回错误：…"); only a
// failure of the pipe or the process takes the connection out of step
// (in_step). Never times out by itself.
[[nodiscard]] quarn_core::Async<quarn_core::Result<quarn_core::json::Value>> request(
    PluginConn& conn, std::string method, quarn_core::json::Value params, LogSink sink);

}  // namespace quarn_plugins::host
