/*
 * Runs the server's life across two threads: the worker does the file, probe and process work,
 * while the main loop owns what is shown. launch and restart show a splash and queue jobs that
 * read the configuration; start_sequence then attaches to a server that already answers, or starts
 * one and probes until it replies. Results come back as posted changes to state_ and the view.
 * config_, child_ and owns_ stay with the worker until quit has joined it.
 */
#include "launcher/core/launcher.hpp"

#include "launcher/core/files.hpp"
#include "launcher/core/probe.hpp"
#include "launcher/core/seeding.hpp"
#include "launcher/core/texts.hpp"

namespace quarn_launcher {

// self_ is a shared cell holding this launcher's address. Callbacks keep weak references to it and
// look there before they touch the launcher.
Launcher::Launcher(LauncherDeps deps, LauncherView& view)
    : deps_(std::move(deps)), view_(view), self_(std::make_shared<Launcher*>(this)) {}

// The join comes before the cell is cleared, because a running job reads the cell and the members
// without a lock.
Launcher::~Launcher() {
  // No job of this launcher may outlive it.
  deps_.worker->cancel_and_join();
  *self_ = nullptr;
}

// The check runs on the main loop at the time of the change, not when it is queued, so a change
// still waiting when the launcher goes away is dropped.
void Launcher::post(std::function<void(Launcher&)> change) {
  deps_.main->post([weak = std::weak_ptr<Launcher*>(self_), change = std::move(change)] {
    if (auto self = weak.lock(); self && *self) change(**self);
  });
}

void Launcher::set_status(std::string text) {
  state_.status = std::move(text);
  view_.set_status(state_.status);
}

// Only the error is cleared at first. The address keeps its previous value, so a restart with no
// usable listen line goes on with the earlier host and port.
void Launcher::read_config(Config& config) {
  config.error.reset();
  auto paths = launch_paths(deps_.env);
  if (!paths) {
    config.error = paths.error().joined();
    return;
  }
  config.paths = *paths;
  if (auto prepared = prepare_paths(*deps_.files, *paths, config.listen); !prepared)
    config.error = prepared.error().joined();
}

// Queues three jobs that run in this order: configuration and seeding, the start sequence, then
// the command installation. The screens are therefore in place before a server is started.
void Launcher::launch() {
  set_status(std::string(texts::kStatusStarting));
  view_.show_splash(texts::splash_page(texts::kSplashStarting));
  // The file work goes to the worker with the start sequence, off the main loop.
  deps_.worker->post([this, weak = std::weak_ptr<Launcher*>(self_)] {
    auto self = weak.lock();
    if (!self || !*self) return;
    read_config(config_);
    publish_config();
    if (!config_.error && config_.paths)
      seed_screens_if_empty(*deps_.files, config_.paths->data, deps_.program_dir / "seed-screens");
  });
  post_start();
  // Queued last, so it waits until the start sequence has finished, whichever way that ended.
  // Without an executable server program it does nothing.
  deps_.worker->post([this, weak = std::weak_ptr<Launcher*>(self_)] {
    auto self = weak.lock();
    if (!self || !*self) return;
    const auto program = deps_.program_dir / kServerProgram;
    if (!deps_.files->is_executable(program)) return;
    SpawnRequest install{.program = program, .args = {"install-cli", "--if-missing"}, .cwd = {}};
    // The root may be missing after a configuration error; the working folder is then left empty.
    if (config_.paths && deps_.files->is_directory(config_.paths->root))
      install.cwd = config_.paths->root;
    deps_.spawner->start_detached(install);
  });
}

// The values are copied into the change, since config_ belongs to the worker and may be read anew
// before the main loop gets to it. An unknown root leaves the one already shown.
void Launcher::publish_config() {
  post([listen = config_.listen,
        root = config_.paths ? config_.paths->root : std::filesystem::path{}](Launcher& l) {
    l.state_.listen = listen;
    if (!root.empty()) l.state_.root = root;
  });
}

void Launcher::post_start() {
  deps_.worker->post([this, weak = std::weak_ptr<Launcher*>(self_)] {
    if (auto self = weak.lock(); self && *self) start_sequence();
  });
}

// Ends in one of several ways: configuration error, attached, program missing, start failed,
// running, or timed out. Each of these posts its own status text; cancellation and an early exit
// of the child leave quietly.
void Launcher::start_sequence() {
  const Config config = config_;
  if (config.error) {
    post([reason = *config.error](Launcher& l) {
      l.set_status(texts::status_start_failed(reason));
      l.view_.show_splash(texts::splash_page(texts::splash_start_failed(reason)));
    });
    return;
  }
  const std::string base = base_url(config.listen);
  const long long port = config.listen.port;
  // A server of ours that already answers is used as it is. It is not our child, so restart and
  // quit leave it running.
  if (auto reply = deps_.probe->probe(base); reply && names_our_server(*reply)) {
    post([version = reply_version(*reply), port](Launcher& l) {
      l.state_.owns_process = false;
      l.state_.server_ready = true;
      l.set_status(texts::status_attached(version, port));
      l.view_.load_route("/");
    });
    return;
  }
  const auto program = deps_.program_dir / kServerProgram;
  if (!deps_.files->is_executable(program)) {
    post([](Launcher& l) {
      l.set_status(std::string(texts::kStatusMissingProgram));
      l.view_.show_splash(texts::splash_page(texts::kSplashMissingProgram));
    });
    return;
  }
  const SpawnRequest request{.program = program,
                             .args = {"--config", config.paths->config.string()},
                             .cwd = config.paths->root};
  // Called from the child's watcher thread, possibly after the launcher is gone. It therefore
  // captures the queue and a weak reference, never `this`, and looks at the launcher only on the
  // main loop.
  auto on_exit = [main = deps_.main, weak = std::weak_ptr<Launcher*>(self_)](int code) {
    main->post([weak, code] {
      auto self = weak.lock();
      if (!self || !*self) return;
      (*self)->state_.server_ready = false;
      (*self)->set_status(texts::status_stopped(code));
    });
  };
  auto started = deps_.spawner->start(request, std::move(on_exit));
  if (!started) {
    post([reason = started.error().message()](Launcher& l) {
      l.set_status(texts::status_start_failed(reason));
      l.view_.show_splash(texts::splash_page(texts::splash_start_failed(reason)));
    });
    return;
  }
  child_ = *started;
  owns_ = true;
  // The main loop gets its own reference to the child, so it need not read the worker's child_ and
  // owns_.
  post([child = child_](Launcher& l) {
    l.state_.server_task = child;
    l.state_.owns_process = true;
  });
  // With the defaults the pauses alone come to 48 x 250 ms = 12 s; the time each probe takes is
  // added to that.
  for (int attempt = 0; attempt < deps_.start_probes; ++attempt) {
    // Checked on each round so that a quit waits for one probe and pause at most, not for the
    // whole loop.
    if (deps_.worker->cancelled()) return;
    // A child that has ended will not answer; its exit shows the stopped text.
    if (!child_->running()) return;
    // Only our own server's answer counts: another program on the address
    // would otherwise pass for the server just started.
    if (auto reply = deps_.probe->probe(base); reply && names_our_server(*reply)) {
      post([version = reply_version(*reply), port, screens = reply_screen_count(*reply)](Launcher& l) {
        l.state_.server_ready = true;
        l.set_status(texts::status_running(version, port, screens));
        l.view_.load_route("/");
      });
      return;
    }
    deps_.timing->sleep_for(deps_.probe_pause);
  }
  if (deps_.worker->cancelled()) return;
  post([](Launcher& l) {
    l.set_status(std::string(texts::kStatusTimedOut));
    l.view_.show_splash(texts::splash_page(texts::kSplashTimedOut));
  });
}

// Must run on the worker, and blocks it while the child is given its grace. A server we only
// attached to has no running child here and is left alone.
void Launcher::stop_owned_on_worker() {
  if (!owns_ || !child_ || !child_->running()) return;
  stop_child(*child_, *deps_.timing, deps_.stop);
  child_.reset();
  owns_ = false;
  post([](Launcher& l) {
    l.state_.server_task.reset();
    l.state_.owns_process = false;
    l.state_.server_ready = false;
  });
}

// The stop, the new configuration and the start follow one another on the worker. The old server
// has to be stopped first, or the first probe could find it and attach to it instead of starting a
// new one.
void Launcher::restart() {
  set_status(std::string(texts::kStatusRestarting));
  view_.show_splash(texts::splash_page(texts::kSplashRestarting));
  deps_.worker->post([this, weak = std::weak_ptr<Launcher*>(self_)] {
    auto self = weak.lock();
    if (!self || !*self) return;
    stop_owned_on_worker();
    read_config(config_);
    publish_config();
    post_start();
  });
}

// The order matters: the join ends new changes from the worker, the drain applies those already
// queued, and only then are the fields reset. Otherwise a late change could mark the server ready
// again.
void Launcher::quit() {
  state_.quitting = true;
  deps_.worker->cancel_and_join();
  deps_.main->drain();
  // The worker has ended: what it started is ours to read now.
  if (owns_ && child_ && child_->running()) stop_child(*child_, *deps_.timing, deps_.stop);
  child_.reset();
  owns_ = false;
  state_.server_task.reset();
  state_.owns_process = false;
  state_.server_ready = false;
}

}  // namespace quarn_launcher
