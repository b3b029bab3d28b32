#pragma once
// Serving in-process for tests: runtime::serve on event loops of its own (the
// connections spread over all of them) with a stop the test fires, the bound
// port, and fake stores that fail on demand.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "server/app/build_app.hpp"
#include "server/app/serve.hpp"
#include "server/runtime/event_loops.hpp"
#include "core/async/wake_watch.hpp"

namespace halvane_test {

// An OEE engine that counts its flushes and fails them when told to.
struct FakeOee {
  std::atomic<int> flushes{0};
  std::optional<quarn_core::Error> flush_error;
};

// Serving with a fake over `oee` in place of the OEE engine start-up opened:
// put in when the service is made, before the collection loop starts. Call
// it after the setup's service is chosen.
void serve_fake_oee(halvane::runtime::ServeSetup& setup, std::shared_ptr<FakeOee> oee);

class ServeRun {
 public:
  static constexpr std::size_t kLoops = 3;

  // Starts serving `data_dir` on 127.0.0.1 with an ephemeral port (or
  // `listen`), on `loops` event loops unless the setup names its own.
  ServeRun(std::filesystem::path data_dir, halvane::runtime::ServeSetup setup,
           std::string listen = "127.0.0.1:0", std::size_t loops = kLoops);
  ~ServeRun();
  ServeRun(const ServeRun&) = delete;
  ServeRun& operator=(const ServeRun&) = delete;

  // The bound port, once the start line is out (0 when serving failed first).
  std::uint16_t port();
  // Completes the stop the server waits for.
  void stop();
  // The result of serve; none at the time-out.
  std::optional<quarn_core::Status> wait(std::chrono::milliseconds timeout);
  // From stop() to the return of serve.
  [[nodiscard]] std::chrono::milliseconds stop_to_return() const;

 private:
  halvane::runtime::EventLoops loops_;
  quarn_core::WakeSender stop_;
  std::promise<std::uint16_t> ready_;
  std::shared_future<std::uint16_t> ready_future_;
  std::shared_future<quarn_core::Status> done_;
  std::chrono::steady_clock::time_point stopped_at_{};
  std::chrono::steady_clock::time_point returned_at_{};
  std::atomic<bool> returned_{false};
};

}  // namespace halvane_test
