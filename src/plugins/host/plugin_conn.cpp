/*
 * Starts a plugin program and talks JSON-RPC with it, one line per message, over its standard
 * input and output. spawn_conn prepares the environment and process on the blocking pool, wraps
 * the pipes in Parts and starts a separate coroutine that logs standard error. request writes a
 * message, then reads lines until the one bearing its id arrives. PluginConn and a running request
 * share ownership of Parts, so the pipes outlast a dropped connection. Requests on one connection
 * must not overlap: one would read and discard the other's answer.
 */
#include "plugins/host/plugin_conn.hpp"

#include <fcntl.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include "core/async/loop_thread.hpp"
#include "core/async/run_blocking.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "platform/child_process.hpp"
#include "plugins/host/pipe_lines.hpp"

extern char** environ;

namespace quarn_plugins::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = quarn_core::json;
using quarn_core::Async;
using quarn_core::ErrorKind;
using quarn_core::Result;
using quarn_core::Status;

// Shared state of one running plugin. out_lines belongs here and not to a request, since it may
// hold bytes read past the last answer.
struct PluginConn::Parts {
  Parts(const asio::any_io_executor& executor, int in_fd, int out_fd, pid_t pid)
      : in(executor, in_fd), out(executor, out_fd), child(pid) {}
  asio::posix::stream_descriptor in;
  asio::posix::stream_descriptor out;
  PipeLines out_lines{kStdoutLineCap};
  quarn_platform::ChildHandle child;
  std::uint64_t next_id = 1;
  // False while a request is waiting, and afterwards if it ended without its answer.
  bool in_step = true;
};

namespace {

constexpr std::string_view kReverseRefusal = "Halvane 暂不支持插件反向请求";

// Writes the whole buffer, however the pipe splits it. The shared pointer keeps the descriptor's
// owner alive across the waits.
Async<Status> write_all(std::shared_ptr<PluginConn::Parts> parts, std::string bytes) {
  const int fd = parts->in.native_handle();
  std::size_t written = 0;
  while (written < bytes.size()) {
    const long n = quarn_platform::write_no_sigpipe(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0)
      co_return quarn_core::fail(ErrorKind::upstream, "failed to write whole buffer");
    const int e = errno;
    if (e == EINTR) continue;
    // The pipe is full: waits on the event loop until there is room, then tries the same remainder
    // again.
    if (e == EAGAIN || e == EWOULDBLOCK) {
      auto [ec] = co_await parts->in.async_wait(asio::posix::stream_descriptor::wait_write,
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return quarn_core::fail(ErrorKind::upstream, ec.message());
      continue;
    }
    co_return quarn_core::fail(ErrorKind::upstream, std::error_code(e, std::generic_category()).message());
  }
  co_return Status{};
}

// The bytes as text, invalid sequences as U+FFFD; valid text (nearly every
// line) is kept without a copy: a reply may be megabytes long.
std::string valid_text(std::string bytes) {
  if (quarn_core::text::is_valid_utf8(bytes)) return bytes;
  return quarn_core::text::to_utf8_lossy(bytes);
}

std::string line_of(const json::Value& message) {
  // The newline ends the message, so the compact text must not contain one itself.
  std::string text = json::to_compact(message);
  text += '\n';
  return text;
}

// Copies standard error into the sink until the stream ends.
Async<void> pump_stderr(std::unique_ptr<asio::posix::stream_descriptor> err, LogSink sink) {
  PipeLines lines(kStderrLineCap);
  for (;;) {
    auto read = co_await lines.next(*err);
    if (!read || std::holds_alternative<PipeEnded>(*read)) co_return;
    if (const auto* too_long = std::get_if<PipeLineTooLong>(&*read)) {
      co_await log_line(sink, fmt::format("[stderr 超长一行 {} 字节，已略]", too_long->length));
    } else {
      co_await log_line(sink, quarn_core::text::to_utf8_lossy(std::get<PipeLine>(*read).bytes));
    }
  }
}

void set_nonblocking(int fd) { (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct Resolved {
  std::string program;
  bool bundled = false;
};

// Gives a bundled command its full path below dir, with backslashes turned into slashes: bin\tool
// in /p/x becomes /p/x/bin/tool. Other commands stay as written, for a search through PATH.
Resolved resolve_program(const std::string& command, const fs::path& dir) {
  if (!manifest::command_is_bundled(command, dir)) return {command, false};
  std::string slashed = command;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  return {(dir / slashed).string(), true};
}

}  // namespace

PluginConn::PluginConn(std::shared_ptr<Parts> parts) : parts_(std::move(parts)) {}
// The source is left with null parts, so its destructor kills nothing.
PluginConn::PluginConn(PluginConn&&) noexcept = default;
PluginConn& PluginConn::operator=(PluginConn&& other) noexcept {
  if (this != &other) {
    // Dropping the pointer would not be enough to stop the old program, as a running request may
    // still hold the parts.
    kill();
    parts_ = std::move(other.parts_);
  }
  return *this;
}
// A request still running on the parts keeps the pipes until it sees the end.
PluginConn::~PluginConn() { kill(); }

pid_t PluginConn::pid() const { return parts_ ? parts_->child.pid() : -1; }

std::uint64_t PluginConn::next_id() const { return parts_ ? parts_->next_id : 0; }

bool PluginConn::in_step() const { return parts_ && parts_->in_step; }

// Gives an error if the check fails, an empty optional while there is no exit status, else the
// status as text. Needs a connection that was not moved from.
Result<std::optional<std::string>> PluginConn::exited() {
  auto status = parts_->child.try_wait();
  if (!status) return quarn_core::fail(ErrorKind::internal, status.error().message());
  if (!*status) return std::optional<std::string>{};
  return std::optional<std::string>{quarn_platform::exit_status_text(**status)};
}

void PluginConn::kill() const {
  if (parts_) parts_->child.kill();
}

void PluginConn::close_input() {
  if (!parts_) return;
  boost::system::error_code ignored;
  parts_->in.close(ignored);
}

void PluginConn::terminate() const {
  if (parts_) parts_->child.terminate();
}

std::vector<std::string> process_environment() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

// Layers the settings from weakest to strongest: inherited, the manifest's, then the host's own.
// The map also leaves the entries unique and sorted by name.
std::vector<std::string> plugin_environment(const std::vector<std::string>& inherited,
                                            const std::string& id, const fs::path& dir,
                                            const manifest::RunSpec& run, const SpawnEnv& env) {
  // By name, so a later setting replaces an earlier one.
  std::map<std::string, std::string> vars;
  for (const std::string& entry : inherited) {
    // Splits at the first equals sign, so OPTS=a=b gives the value a=b; entries with no name are
    // left out.
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : run.env) vars[name] = value;
  vars["QUARN_PLUGIN_ID"] = id;
  vars["QUARN_PLUGIN_DIR"] = dir.string();
  vars["QUARN_PLUGIN_STATE"] = env.state_dir.string();
  vars["QUARN_APP_VERSION"] = env.app_version;
  vars["PYTHONIOENCODING"] = "utf-8";
  vars["PYTHONUNBUFFERED"] = "1";
  // Removed first so that neither the inherited environment nor the manifest can supply them; they
  // are set again when there is both an API base and at least one data access entry.
  vars.erase("QUARN_API_BASE");
  vars.erase("QUARN_DATA_ACCESS");
  if (env.api_base && !env.data_access.empty()) {
    vars["QUARN_API_BASE"] = *env.api_base;
    vars["QUARN_DATA_ACCESS"] = fmt::format("{}", fmt::join(env.data_access, ","));
  }
  std::vector<std::string> entries;
  entries.reserve(vars.size());
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  return entries;
}

// Parameters are taken by value because the blocking job refers to them while this coroutine is
// suspended.
Async<Result<PluginConn>> spawn_conn(std::string id, fs::path dir, manifest::Manifest manifest,
                                     SpawnEnv env, LogSink sink) {
  if (!manifest.run) co_return quarn_core::fail(ErrorKind::invalid_input, "说明书没有 run");
  const manifest::StartCommand start = manifest.run->for_current_os();
  struct Started {
    Resolved program;
    std::expected<quarn_platform::SpawnedChild, std::error_code> child;
    std::error_code state_error;
  };
  // Folder creation and process start can block, so they run off the event loop and their outcomes
  // travel back in Started.
  Started started = co_await quarn_core::run_blocking([&] {
    Started s{resolve_program(start.command, dir), std::unexpected(std::error_code{}), {}};
    // Only the state folder itself: a plugin folder an uninstall has moved away
    // must not come back as a folder holding nothing but `state/`.
    std::error_code ec;
    fs::create_directory(env.state_dir, ec);
    if (ec) {
      s.state_error = ec;
      return s;
    }
    std::vector<std::string> argv{s.program.program};
    argv.insert(argv.end(), start.args.begin(), start.args.end());
    s.child = quarn_platform::spawn_in_group(
        argv, {.search_path = !s.program.bundled,
               .stdin_pipe = true,
               .cwd = dir,
               .env = plugin_environment(process_environment(), id, dir, *manifest.run, env),
               .through_launcher = true});
    return s;
  });
  // Checked before child, which still holds a placeholder error when the state folder failed.
  if (started.state_error) co_return quarn_core::fail(ErrorKind::internal, started.state_error.message());
  if (!started.child)
    co_return quarn_core::fail(ErrorKind::upstream,
                               fmt::format("启动插件程序失败（{}）：{}", started.program.program,
                                           started.child.error().message()));
  const quarn_platform::SpawnedChild child = *started.child;
  const auto executor = co_await asio::this_coro::executor;
  // No stream descriptor owns the pipe ends yet, so they are closed by hand here. A missing
  // standard error is tolerated below.
  if (child.in < 0 || child.out < 0) {
    quarn_platform::ChildHandle dropped(child.pid);
    for (const int fd : {child.in, child.out, child.err})
      if (fd >= 0) ::close(fd);
    co_return quarn_core::fail(ErrorKind::upstream,
                               child.in < 0 ? "拿不到插件标准输入" : "拿不到插件标准输出");
  }
  // write_all calls write directly; on a blocking descriptor a full pipe would stall the event
  // loop instead of giving EAGAIN.
  set_nonblocking(child.in);
  auto parts = std::make_shared<PluginConn::Parts>(executor, child.in, child.out, child.pid);
  // The coroutine owns the descriptor and sink, so it does not depend on the connection's life.
  // Left unread, the pipe could fill and block the plugin.
  if (child.err >= 0) {
    auto err = std::make_unique<asio::posix::stream_descriptor>(executor, child.err);
    asio::co_spawn(executor, pump_stderr(std::move(err), std::move(sink)), asio::detached);
  }
  co_return PluginConn(std::move(parts));
}

Async<Status> send_line(PluginConn& conn, json::Value message) {
  co_return co_await write_all(conn.parts(), line_of(message));
}

Async<Result<json::Value>> request(PluginConn& conn, std::string method, json::Value params,
                                   LogSink sink) {
  // Held for the whole request, also when the connection is dropped meanwhile.
  const std::shared_ptr<PluginConn::Parts> parts = conn.parts();
  // Used up even if the write fails, so a late answer cannot match a later request.
  const std::uint64_t id = parts->next_id++;
  json::Object message{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)},
                       {"params", std::move(params)}};
  // Cleared again once the answer is read: every way out but the answer
  // leaves the pipe out of step.
  parts->in_step = false;
  auto wrote = co_await write_all(parts, line_of(json::Value(std::move(message))));
  if (!wrote)
    co_return quarn_core::fail(ErrorKind::upstream,
                               fmt::format("写入插件失败（进程可能已退出）：{}", wrote.error().joined()));
  for (;;) {
    auto read = co_await parts->out_lines.next(parts->out);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (std::holds_alternative<PipeEnded>(*read))
      co_return quarn_core::fail(ErrorKind::upstream, "插件进程已退出（标准输出关闭）");
    // The dropped line may have been the answer, so reading on could wait for ever; the request
    // fails and in_step stays false.
    if (const auto* too_long = std::get_if<PipeLineTooLong>(&*read)) {
      co_await log_line(sink, fmt::format("[本体] 丢弃一条超长输出（{} 字节，上限 {}）",
                                          too_long->length, kStdoutLineCap));
      co_return quarn_core::fail(ErrorKind::upstream,
                                 fmt::format("插件返回超过 {} MB 上限，已丢弃",
                                             kStdoutLineCap / (1024 * 1024)));
    }
    const std::string decoded = valid_text(std::move(std::get<PipeLine>(*read).bytes));
    const std::string_view text = quarn_core::text::trim(decoded);
    if (text.empty()) continue;
    auto parsed = json::parse(text);
    if (!parsed) {
      co_await log_line(sink, fmt::format("[stdout 非协议输出] {}", text));
      continue;
    }
    json::Object* object = parsed->if_object();
    if (object == nullptr || object->empty()) continue;
    const json::Value* their_method = object->find("method");
    const json::Value* their_id = object->find("id");
    // Tested before the id, because the plugin numbers its own requests and one could equal ours.
    // Those with an id are refused with -32601, JSON-RPC's method not found; notifications are
    // ignored.
    if (their_method != nullptr) {
      if (their_id != nullptr) {
        json::Object refusal{
            {"error", json::Object{{"code", -32601}, {"message", kReverseRefusal}}},
            {"id", *their_id},
            {"jsonrpc", "2.0"}};
        (void)co_await write_all(parts, line_of(json::Value(std::move(refusal))));
      }
      continue;
    }
    // Skips answers to earlier, abandoned requests: while 5 is awaited, a late 4 is passed over,
    // and so is an id given as the string "5".
    if (their_id == nullptr || their_id->kind() != json::Kind::u64 || their_id->as_u64() != id)
      continue;
    if (const json::Value* error = object->find("error")) {
      const json::Object* e = error->if_object();
      const json::Value* text_of = e != nullptr ? e->find("message") : nullptr;
      const std::string said =
          text_of != nullptr && text_of->is_string() ? text_of->as_string() : "未知错误";
      // An error answer is still an answer, so the pipe is in step.
      parts->in_step = true;
      co_return quarn_core::fail(ErrorKind::upstream, fmt::format("插件返回错误：{}", said));
    }
    parts->in_step = true;
    json::Value* result = object->find("result");
    // An answer with neither error nor result counts as success with null.
    co_return result != nullptr ? std::move(*result) : json::Value(nullptr);
  }
}

}  // namespace quarn_plugins::host
