/*
 * Hands out one logger per target, all writing through a single process-wide sink. Before init
 * that sink has no writer and the loggers are off; init chooses the filter, installs the writer
 * and then sets the level of each logger already made. The mutex in Pipeline guards the logger map
 * and the filter, while log calls reach the writer through an atomic pointer without taking it.
 */
#include "server/logging/init.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <unistd.h>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "server/logging/daily_file_writer.hpp"
#include "server/logging/filter.hpp"
#include "server/logging/write_all.hpp"

namespace halvane::logging {

namespace {

// Every logger writes through this one sink, so loggers made before `init`
// start writing once the writer is installed, without touching their sink lists.
class PipelineSink final : public spdlog::sinks::sink {
 public:
  void install(std::shared_ptr<DailyFileWriter> writer) {
    // The release store publishes a fully built writer to the acquire load in log. This may run
    // only once: a second call could free a writer that another thread is still using.
    owner_ = std::move(writer);
    target_.store(owner_.get(), std::memory_order_release);
  }
  void log(const spdlog::details::log_msg& msg) override {
    if (auto* w = target_.load(std::memory_order_acquire)) w->log(msg);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<DailyFileWriter> owner_;  // set once, before target_
  std::atomic<DailyFileWriter*> target_{nullptr};
};

struct Pipeline {
  std::mutex mutex;
  bool installed = false;
  Filter filter;
  std::shared_ptr<PipelineSink> sink = std::make_shared<PipelineSink>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  const std::shared_ptr<spdlog::logger>& logger_locked(std::string_view target) {
    auto it = loggers.find(target);
    if (it == loggers.end()) {
      auto made = std::make_shared<spdlog::logger>(std::string(target), sink);
      // Off until init, as no filter is known yet; init sets the real level on every logger in the
      // map.
      made->set_level(installed ? filter.level_for(target) : spdlog::level::off);
      it = loggers.emplace(std::string(target), std::move(made)).first;
    }
    return it->second;
  }
};

// Never destroyed: threads may still log while the process exits.
Pipeline& pipeline() {
  static Pipeline* p = new Pipeline;
  return *p;
}

}  // namespace

void init(const std::filesystem::path& data_dir, std::string_view log_level,
          std::uint32_t log_retention_days, const quarn_core::Clock& clock) {
  Pipeline& p = pipeline();
  const std::lock_guard lock(p.mutex);
  if (p.installed) return;

  FilterChoice choice =
      choose_filter(read_filter_variable(std::getenv(kFilterVariable)), log_level);
  for (const auto& skipped : choice.skipped)
    write_all(STDERR_FILENO, skipped_directive_note(skipped));

  p.sink->install(
      std::make_shared<DailyFileWriter>(data_dir / "logs", log_retention_days, true, clock));
  p.filter = std::move(choice.filter);
  // Set before the "halvane" logger is looked up below, so that if it is first made there it takes
  // its level from the filter.
  p.installed = true;
  for (auto& [target, l] : p.loggers) l->set_level(p.filter.level_for(target));

  // spdlog's own free functions (spdlog::info …) go through the same pipeline.
  spdlog::set_default_logger(p.logger_locked("halvane"));
}

spdlog::logger& logger(std::string_view target) {
  Pipeline& p = pipeline();
  const std::lock_guard lock(p.mutex);
  // The reference stays valid after the lock is released, because loggers are never erased from
  // the map.
  return *p.logger_locked(target);
}

}  // namespace halvane::logging
