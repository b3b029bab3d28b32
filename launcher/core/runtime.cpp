/*
 * Supplies the clock, child processes and the two queues the launcher runs on. Each started child
 * has a detached watcher thread that waits for it, marks it ended and reports its code, and
 * stop_child relies on that mark. MainQueue gathers work from other threads until its owner drains
 * it, while SerialWorker runs jobs one after another on its own thread until it is cancelled.
 */
#include "launcher/core/runtime.hpp"

#include <signal.h>
#include <sys/wait.h>

#include "platform/child_process.hpp"
#include "platform/open_path.hpp"

namespace quarn_launcher {
namespace {

class SystemTiming final : public Timing {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds span) override { std::this_thread::sleep_for(span); }
};

// The watcher thread reaps the child, so `running` is known without a wait
// here and the process id is never reused while the handle lives.
class SystemChild final : public ServerChild {
 public:
  explicit SystemChild(pid_t pid) : pid_(pid) {}
  pid_t pid() const override { return pid_; }
  bool running() const override { return !ended_.load(); }
  void terminate() override {
    // This signals the one process, so the server can end in its own way; kill below goes through
    // kill_group instead.
    if (running()) ::kill(pid_, SIGTERM);
  }
  void kill() override {
    if (running()) quarn_platform::kill_group(pid_);
  }
  void mark_ended() { ended_.store(true); }

 private:
  pid_t pid_;
  std::atomic<bool> ended_{false};
};

// Blocks until the child ends. An exit with 3 gives 3 and a death by SIGKILL gives 9, so an exit
// code and a signal number look alike to the caller; -1 means that the wait itself failed.
int wait_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handled by this thread interrupts the wait without the child having ended, so it is
    // taken up again.
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

// The program by its path, in its own group, its output to the null device.
auto spawn_program(const SpawnRequest& request) {
  std::vector<std::string> argv{request.program.string()};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  quarn_platform::SpawnOptions options;
  options.search_path = false;
  options.cwd = request.cwd;
  options.output_to_null = true;
  return quarn_platform::spawn_in_group(argv, options);
}

class SystemSpawner final : public Spawner {
 public:
  quarn_core::Result<std::shared_ptr<ServerChild>> start(
      const SpawnRequest& request, std::function<void(int)> on_exit) override {
    auto spawned = spawn_program(request);
    if (!spawned)
      return quarn_core::fail(quarn_core::ErrorKind::unavailable, spawned.error().message());
    auto child = std::make_shared<SystemChild>(spawned->pid);
    // The thread shares ownership of the child, so the handle lasts until the process is reaped
    // even if the caller drops it. The child is marked ended before on_exit, which runs on this
    // thread and thus already sees `running` as false.
    std::thread([child, on_exit = std::move(on_exit)] {
      const int code = wait_code(child->pid());
      child->mark_ended();
      if (on_exit) on_exit(code);
    }).detach();
    return child;
  }

  void start_detached(const SpawnRequest& request) override {
    auto spawned = spawn_program(request);
    if (!spawned) return;
    // Still waited for, so that the ended process does not remain as a zombie; its code is
    // dropped.
    std::thread([pid = spawned->pid] { (void)wait_code(pid); }).detach();
  }
};

}  // namespace

Timing& system_timing() {
  static SystemTiming timing;
  return timing;
}

Spawner& system_spawner() {
  static SystemSpawner spawner;
  return spawner;
}

// Asks the child to end, looks again every `step` until `grace` is over, then kills it. It does
// not wait after the kill, so `running` may stay true until the watcher has reaped the process.
void stop_child(ServerChild& child, Timing& timing, StopTiming stop) {
  if (!child.running()) return;
  child.terminate();
  const auto deadline = timing.now() + stop.grace;
  while (child.running() && timing.now() < deadline) timing.sleep_for(stop.step);
  if (child.running()) child.kill();
}

void MainQueue::set_wake(std::function<void()> wake) {
  const std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void MainQueue::post(std::function<void()> work) {
  std::function<void()> wake;
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    wake = wake_;
  }
  // Called on a copy and outside the lock, because a wake that posts or drains would otherwise
  // block on the same mutex.
  if (wake) wake();
}

// Each piece of work runs without the lock and may post more, which this same call then runs too.
void MainQueue::drain() {
  for (;;) {
    std::function<void()> work;
    {
      const std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

// The thread enters run at once, so the members that run uses must be initialised before thread_.
SerialWorker::SerialWorker() : thread_([this] { run(); }) {}

SerialWorker::~SerialWorker() { cancel_and_join(); }

void SerialWorker::post(std::function<void()> job) {
  const std::lock_guard lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  cv_.notify_all();
}

// Waiting jobs are dropped, but the one running is finished first, so a long job has to check
// `cancelled` itself. Must not be called from a job, which would join its own thread; a second
// call finds nothing left to join.
void SerialWorker::cancel_and_join() {
  {
    const std::lock_guard lock(mutex_);
    cancelled_.store(true);
    stopping_ = true;
    jobs_.clear();
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void SerialWorker::wait_idle() {
  std::unique_lock lock(mutex_);
  // A job being run has already left the queue, so busy_ is needed to see it.
  cv_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

void SerialWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // Woken with an empty queue means stopping.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    // Released during the job so that it can post further jobs, as restart does with the start
    // sequence.
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace quarn_launcher
