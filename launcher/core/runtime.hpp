#pragma once
// What the launcher's sequences run on: time, the server process, the main
// loop's queue and the one worker. Each outside effect is an interface, so
// the sequences run against fakes in tests and against the system here.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace quarn_launcher {

class Timing {
 public:
  virtual ~Timing() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds span) = 0;
};
[[nodiscard]] Timing& system_timing();

// A started server process.
class ServerChild {
 public:
  virtual ~ServerChild() = default;
  [[nodiscard]] virtual pid_t pid() const = 0;
  [[nodiscard]] virtual bool running() const = 0;
  virtual void terminate() = 0;  // SIGTERM
  virtual void kill() = 0;       // SIGKILL, to what it started as well
};

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Starts the program with its output to the null device and this
  // program's environment. `on_exit` runs once, on another thread, with the
  // exit code or the number of the signal that ended it. The error carries
  // the system's reason.
  [[nodiscard]] virtual quarn_core::Result<std::shared_ptr<ServerChild>> start(
      const SpawnRequest& request, std::function<void(int code)> on_exit) = 0;
  // Starts a helper that is neither waited for nor watched (it is reaped).
  virtual void start_detached(const SpawnRequest& request) = 0;
};
// Over the platform library's child processes.
[[nodiscard]] Spawner& system_spawner();

struct StopTiming {
  std::chrono::milliseconds grace{5000};
  std::chrono::milliseconds step{100};
};

// SIGTERM, then up to `grace` in `step`s for the end, then SIGKILL.
void stop_child(ServerChild& child, Timing& timing, StopTiming stop = {});

// Work posted to the main loop from other threads, run there in the order
// posted. The shell's `wake` schedules a drain on its loop; tests drain by hand.
class MainQueue {
 public:
  void set_wake(std::function<void()> wake);
  void post(std::function<void()> work);
  // Runs what is queued, and what that queues, on the calling (main) thread.
  void drain();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> wake_;
};

// One thread that runs jobs one at a time in the order posted, so a restart
// posted during a start waits for it.
class SerialWorker {
 public:
  SerialWorker();
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void post(std::function<void()> job);
  // Jobs read this between their waits and end early once it is set.
  [[nodiscard]] bool cancelled() const { return cancelled_.load(); }
  // Sets cancelled, drops jobs not yet begun and waits for the running one.
  void cancel_and_join();
  // Returns once no job is queued or running.
  void wait_idle();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

}  // namespace quarn_launcher
