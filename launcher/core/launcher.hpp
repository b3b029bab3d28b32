#pragma once
// The launcher's start-up and the server's life: paths and configuration,
// seeding, start or attach, stop, restart and quit. The state belongs to the
// main loop; the worker and the child's watcher post their changes to it
// through the main queue, and start sequences run on one worker in order.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "launcher/core/paths.hpp"
#include "launcher/core/runtime.hpp"
#include "platform/environment.hpp"

namespace quarn_launcher {

class Files;
class HealthProbe;

// What a shell renders; called on the main loop only.
class LauncherView {
 public:
  virtual ~LauncherView() = default;
  virtual void set_status(const std::string& text) = 0;
  // A whole page without a base address.
  virtual void show_splash(const std::string& html) = 0;
  // <base> followed by `route`, in the main window.
  virtual void load_route(const std::string& route) = 0;
};

struct LauncherState {
  ListenAddress listen;
  std::filesystem::path root;  // the data root, once it is known
  std::shared_ptr<ServerChild> server_task;
  bool owns_process = false;
  bool server_ready = false;
  bool quitting = false;
  std::string status;
};

inline constexpr const char* kServerProgram = "halvane-bin";

struct LauncherDeps {
  quarn_platform::Environment env = quarn_platform::Environment::process();
  // The folder of the launcher's program, which holds the server program and
  // the seed screens.
  std::filesystem::path program_dir;
  Files* files = nullptr;
  HealthProbe* probe = nullptr;
  Spawner* spawner = nullptr;
  Timing* timing = nullptr;
  MainQueue* main = nullptr;
  SerialWorker* worker = nullptr;
  int start_probes = 48;
  std::chrono::milliseconds probe_pause{250};
  StopTiming stop{};
};

class Launcher {
 public:
  Launcher(LauncherDeps deps, LauncherView& view);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Paths, configuration, seeding, the start splash, start or attach (on the
  // worker) and the command installation.
  void launch();
  // Stops an owned server, reads the configuration again and starts or
  // attaches anew, after any sequence still running.
  void restart();
  // Ends the worker and stops an owned server on the calling thread (up to
  // the stop's grace).
  void quit();

  [[nodiscard]] const LauncherState& state() const { return state_; }
  [[nodiscard]] std::string base() const { return base_url(state_.listen); }

 private:
  struct Config {
    ListenAddress listen;
    std::optional<LaunchPaths> paths;
    std::optional<std::string> error;
  };
  void read_config(Config& config);
  void publish_config();
  void post_start();
  void start_sequence();  // on the worker
  void stop_owned_on_worker();
  void post(std::function<void(Launcher&)> change);
  void set_status(std::string text);

  LauncherDeps deps_;
  LauncherView& view_;
  LauncherState state_;
  // Touched by the worker only (and by quit once the worker has ended).
  Config config_;
  std::shared_ptr<ServerChild> child_;
  bool owns_ = false;
  // Posted changes and exit callbacks check it, so none reaches a launcher
  // that is gone.
  std::shared_ptr<Launcher*> self_;
};

}  // namespace quarn_launcher
