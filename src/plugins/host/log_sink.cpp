/*
 * Sends log lines to a plugin's file or to a bounded list. The destination sits behind a shared
 * pointer, so a copied sink still writes to the same place, and the list can be kept after its
 * sink is gone.
 */
#include "plugins/host/log_sink.hpp"

#include <utility>

#include "core/async/run_blocking.hpp"
#include "plugins/store/plugin_log.hpp"

namespace quarn_plugins::host {

void MemoryLines::push(std::string_view text) {
  const std::lock_guard lock(mutex_);
  if (lines_.size() < kMemoryLogLines) lines_.push_back(store::truncate_chars(text, kMemoryLogLineChars));
}

// Returns a copy, so the caller reads it without the lock while push goes on.
std::vector<std::string> MemoryLines::lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

LogSink LogSink::file(store::PluginPaths paths, std::string id) {
  LogSink sink;
  sink.where_ = std::make_shared<File>(File{std::move(paths), std::move(id)});
  return sink;
}

LogSink LogSink::memory() {
  LogSink sink;
  sink.where_ = std::make_shared<MemoryLines>();
  return sink;
}

void LogSink::line(std::string_view text) const {
  if (const auto* file = std::get_if<std::shared_ptr<File>>(&where_)) {
    store::append_log((*file)->paths, (*file)->id, text);
  } else {
    std::get<std::shared_ptr<MemoryLines>>(where_)->push(text);
  }
}

std::shared_ptr<MemoryLines> LogSink::memory_lines() const {
  if (const auto* memory = std::get_if<std::shared_ptr<MemoryLines>>(&where_)) return *memory;
  return nullptr;
}

quarn_core::Async<void> log_line(LogSink sink, std::string text) {
  if (!sink.is_file()) {
    sink.line(text);
    co_return;
  }
  // Capturing by reference works because sink and text are parameters held in this coroutine's
  // frame, which waits for the job to end.
  co_await quarn_core::run_blocking([&sink, &text] { sink.line(text); });
}

}  // namespace quarn_plugins::host
