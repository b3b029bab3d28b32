#pragma once
// Where a plugin's log lines go: its log file, or a bounded list in memory
// (a trial run reads it afterwards). Copies share the destination.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async/async.hpp"
#include "plugins/store/paths.hpp"

namespace quarn_plugins::host {

inline constexpr std::size_t kMemoryLogLines = 400;
inline constexpr std::size_t kMemoryLogLineChars = 2000;

// Keeps the first 400 lines, each cut to 2000 characters; later lines never
// push earlier ones out.
class MemoryLines {
 public:
  void push(std::string_view text);
  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class LogSink {
 public:
  struct File {
    store::PluginPaths paths;
    std::string id;
  };

  [[nodiscard]] static LogSink file(store::PluginPaths paths, std::string id);
  [[nodiscard]] static LogSink memory();

  // Appends one line; a failure to write is dropped. A File line is file
  // work: from a coroutine use log_line.
  void line(std::string_view text) const;
  // The list of a memory sink; null for a file sink.
  [[nodiscard]] std::shared_ptr<MemoryLines> memory_lines() const;
  [[nodiscard]] bool is_file() const { return std::holds_alternative<std::shared_ptr<File>>(where_); }

 private:
  std::variant<std::shared_ptr<File>, std::shared_ptr<MemoryLines>> where_;
};

// LogSink::line from a coroutine: a file line is written on the blocking pool.
quarn_core::Async<void> log_line(LogSink sink, std::string text);

}  // namespace quarn_plugins::host
