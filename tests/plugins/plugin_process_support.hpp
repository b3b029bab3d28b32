#pragma once
// Real plugin processes for tests: the Python test plugin of fixtures/, an
// event loop on a thread of its own (a plugin's standard-error task keeps a
// loop busy for as long as the plugin runs), and the plugin's record of what
// it received.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/async.hpp"
#include "core/async/loop_thread.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "platform/child_process.hpp"
#include "plugins/manifest/manifest.hpp"

namespace halvane_test {

inline const std::filesystem::path kTestPlugin =
    std::filesystem::path(HALVANE_TESTS_DIR) / "plugins" / "fixtures" / "mcp_plugin.py";

class LoopRunner {
 public:
  LoopRunner() : work_(boost::asio::make_work_guard(ioc_)) {
    quarn_platform::set_launcher_path(HALVANE_CHILD_LAUNCHER);
    thread_ = std::thread([this] {
      const quarn_core::LoopThreadMark mark;
      ioc_.run();
    });
  }
  ~LoopRunner() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  LoopRunner(const LoopRunner&) = delete;
  LoopRunner& operator=(const LoopRunner&) = delete;

  template <class T>
  T run(quarn_core::Async<T> work) {
    std::optional<T> out;
    auto body = [&out, w = std::move(work)]() mutable -> quarn_core::Async<void> {
      out.emplace(co_await std::move(w));
    };
    boost::asio::co_spawn(ioc_, body(), boost::asio::use_future).get();
    return std::move(*out);
  }
  boost::asio::io_context& context() { return ioc_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A program manifest that runs the test plugin with `behaviour`.
inline quarn_plugins::manifest::Manifest test_plugin_manifest(
    std::vector<std::string> behaviour, std::vector<std::string> tools = {"read_x"}) {
  quarn_plugins::manifest::Manifest m;
  m.id = "demo";
  m.name = "Demo";
  m.version = "1.0.0";
  quarn_plugins::manifest::RunSpec run;
  run.command = "python3";
  run.args.push_back(kTestPlugin.string());
  run.args.insert(run.args.end(), behaviour.begin(), behaviour.end());
  m.run = std::move(run);
  m.tools = std::move(tools);
  return m;
}

// Every message the plugin recorded, in order.
inline std::vector<quarn_core::json::Value> received(const std::filesystem::path& state_dir) {
  std::vector<quarn_core::json::Value> messages;
  std::ifstream in(state_dir / "received.jsonl");
  for (std::string line; std::getline(in, line);)
    if (auto v = quarn_core::json::parse(line)) messages.push_back(std::move(*v));
  return messages;
}

inline bool soon(const std::function<bool()>& test,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!test()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether the process is gone or a zombie that is not ours to reap.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  if (!(stat >> skip)) return true;
  // The command may hold blanks: the state follows the last ')'.
  std::string rest;
  std::getline(stat, rest);
  const auto close = rest.rfind(')');
  return close != std::string::npos && rest.size() > close + 2 && rest[close + 2] == 'Z';
}

inline bool process_listed(pid_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

}  // namespace halvane_test
