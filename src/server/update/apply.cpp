/*
 * Takes one update from an admitted request to a running replacement script. accept_apply claims
 * `busy`, and apply_task then awaits apply and, once a script has started, watch_script. apply
 * passes through its stages in order and returns at the first refusal; what it writes itself lies
 * under updates_dir, so the installation in use is moved by the script and not by this process.
 * File work, hashing and child processes go through run_blocking or run_guarded. The shared
 * UpdateState carries stage and error between the task and its observers, and a failure makes
 * apply_task give `busy` back.
 */
#include "server/update/apply.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/async/wait_timer.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "core/hash/sha256.hpp"
#include "core/record/document.hpp"
#include "core/text/white_space.hpp"
#include "core/url/web_url.hpp"
#include "platform/child_process.hpp"
#include "plugins/manifest/manifest.hpp"
#include "plugins/registry/address.hpp"
#include "server/logging/init.hpp"
#include "server/text/path_text.hpp"
#include "server/update/release_client.hpp"

namespace halvane::update {

namespace {

namespace fs = std::filesystem;
using quarn_core::Error;
using quarn_core::ErrorKind;

// The labels in the order apply reaches them. Each replaces the one before in the status, so after
// a failure the log line and `error`, not the stage, tell what went wrong.
constexpr std::string_view kStageManifest = "核对新版清单";
constexpr std::string_view kStageDownload = "下载新版";
constexpr std::string_view kStageUnpack = "解开并试跑新版";
constexpr std::string_view kStageBackup = "升级前备份工程";
constexpr std::string_view kStageHandOver = "替换程序，马上重启";

Error system_error(int err) { return Error(ErrorKind::internal, std::system_category().message(err)); }
Error system_error(const std::error_code& ec) { return Error(ErrorKind::internal, ec.message()); }

// Compares the computed digest with the manifest's, whose hex digits may be in either case: "AB12"
// equals "ab12". Only A to Z are folded, so the result does not depend on the locale.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The trial passes when one word of its output, words split at Unicode
// white space, is the version.
bool prints_version(std::string_view out, std::string_view version) {
  // Takes one word per round. With "halvane 1.4.0\n" and version "1.4.0" the first word ends at 7
  // and differs; the rest is trimmed and the second word matches. A longer word such as "1.4.01"
  // does not match, since whole words are compared.
  for (out = quarn_core::text::trim_start(out); !out.empty();
       out = quarn_core::text::trim_start(out)) {
    // Starts at 1 because the trimmed text begins with a non-space, so a word is never empty and
    // each round removes at least one byte. The word goes on while trimming at `end` removes
    // nothing, which means no white space begins there.
    std::size_t end = 1;
    while (end < out.size() && quarn_core::text::trim_start(out.substr(end)).size() == out.size() - end)
      ++end;
    if (out.substr(0, end) == version) return true;
    out.remove_prefix(end);
  }
  return false;
}

// Runs the unpacked program from its place in staging, before anything is swapped. A start that
// fails, a timeout and a wrong answer give three different errors; the timeout is tested before
// the exit code, which says nothing useful about a child that was stopped.
quarn_core::Status trial_run(const InstallLayer& layer, const fs::path& bundle,
                             std::string_view version) {
  const fs::path program = layer.program_in(bundle);
  const std::string context = fmt::format("新程序跑不起来：{}", text::path_text(program));
  quarn_platform::ChildOptions options;
  options.timeout = layer.limits().trial;
  std::vector<std::string> argv{program.string(), "--version"};
  auto run = quarn_platform::run_child(argv, options);
  if (!run) return std::unexpected(system_error(run.error()).context(context));
  if (run->end == quarn_platform::ChildRun::End::timed_out)
    return std::unexpected(child_timed_out(options.timeout).context(context));
  if (run->exit_code == 0 && prints_version(run->out, version)) return {};
  return quarn_core::fail(ErrorKind::invalid_input,
                          fmt::format("新程序版本对不上：期望 {}，实际输出「{}」", version,
                                      quarn_core::text::trim(run->out)));
}

// The script's wait status once it has ended, without waiting; none while
// it runs.
std::optional<int> ended(pid_t pid) {
  // WNOHANG makes waitpid return 0 at once while the child runs. When it returns the pid the child
  // has been reaped, so the status can be had only once and the caller must keep it.
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // Reaped elsewhere: it has ended, how is unknown.
    return 0;
  }
}

// Signal 0 delivers nothing and only asks whether the process exists. EPERM also means it exists,
// but under a user this process may not signal.
bool still_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Watches the script: its end while the server still runs is a failed
// install. Returns only then; the server's own end ends the watch.
quarn_core::Async<quarn_core::Status> watch_script(std::shared_ptr<UpdateState> state,
                                                   ScriptStarted script) {
  const pid_t server = state->layer->server_pid();
  for (;;) {
    // Waits before the first look, so a script that has just started gets one interval to work.
    // The interval comes from the state, not from a constant here.
    co_await quarn_core::steady_wait_timer().wait(state->watch_interval);
    const auto status = co_await quarn_core::run_blocking([pid = script.pid] { return ended(pid); });
    if (!status) continue;
    // Asked only after the script has ended. The script kills the server before it moves anything,
    // so a script that is gone while the server lives did not get through its work.
    const bool server_left =
        !co_await quarn_core::run_blocking([server] { return still_runs(server); });
    if (server_left) co_return quarn_core::Status{};
    co_return quarn_core::fail(
        ErrorKind::internal,
        fmt::format("替换脚本提前退出（{}），没升级；详情见 {}",
                    quarn_platform::exit_status_text(*status), text::path_text(script.log)));
  }
}

// The files of one hand-over, all placed under updates_dir by apply. `backup` is where the script
// moves the old installation.
struct HandOver {
  fs::path script;
  fs::path log;
  fs::path backup;
};

// Steps of the hand-over that touch files: last.json (a failure ignored),
// the script, the backup folder and the log.
quarn_core::Result<int> prepare_hand_over(const InstallLayer& layer, const HandOver& paths,
                                          const std::string& last_text) {
  (void)quarn_core::fs::write_file_atomic(paths.script.parent_path() / "last.json", last_text,
                                          true);
  if (auto written = quarn_core::fs::write_file_atomic(paths.script, layer.script_text(), true);
      !written)
    return std::unexpected(std::move(written.error()).context("写替换脚本失败"));
  std::error_code ec;
  // Only the parent is made, not the backup folder itself: the script renames the old installation
  // to that path, and mv into an existing folder would put it inside instead.
  fs::create_directories(paths.backup.parent_path(), ec);
  if (ec)
    return quarn_core::fail(ErrorKind::internal,
                            fmt::format("建 {} 失败：{}", text::path_text(paths.backup.parent_path()),
                                        ec.message()));
  // O_APPEND keeps the log of earlier attempts and lets the script's output and error share one
  // file without overwriting each other. The caller owns the returned descriptor and must close
  // it.
  const int fd = ::open(paths.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(system_error(errno).context("打开升级日志失败"));
  return fd;
}

}  // namespace

// Stores the label first, so an on_stage callback that reads the state finds the new stage. The
// callback may be unset.
void set_stage(UpdateState& state, std::string_view label) {
  state.edit([&](UpdateStatus& s) { s.stage = std::string(label); });
  if (state.on_stage) state.on_stage(label);
}

std::string last_update_text(const LastUpdate& last) {
  return quarn_core::record::to_pretty(last);
}

// The install check comes before `busy` is claimed, so its refusal leaves nothing to undo. After
// an accepted call the flag stays set until apply_task fails; a caller that does not start that
// task would block later requests.
quarn_core::Status accept_apply(UpdateState& state) {
  // The install check's own refusal, its whole chain as the one text.
  if (auto install = state.layer->locate_install(state.exe); !install)
    return std::unexpected(install.error().flattened());
  // exchange tests and sets in one step: of two requests arriving together, one reads false and
  // goes on, the other reads true and gets the conflict.
  if (state.busy.exchange(true))
    return quarn_core::fail(ErrorKind::conflict, std::string(kAlreadyApplying));
  state.edit([](UpdateStatus& s) {
    s.installing = true;
    s.error.reset();
    s.stage = "准备升级";
  });
  if (state.on_stage) state.on_stage("准备升级");
  return {};
}

// Looks through all entries of `dir` before entering a folder, then searches each folder to its
// full depth before the next. A folder that cannot be opened counts as holding no match.
std::optional<fs::path> find_app_bundle(const fs::path& dir, std::string_view name, int depth) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> folders;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.filename() == name) return path;
    std::error_code kind_ec;
    // With depth 3 at the staging folder, a bundle is found as far down as staging/a/b/c/name; at
    // depth 0 entries are compared but not entered. The limit also ends a cycle of links.
    if (depth > 0 && fs::is_directory(path, kind_ec)) folders.push_back(path);
  }
  for (const fs::path& folder : folders)
    if (auto found = find_app_bundle(folder, name, depth - 1)) return found;
  return std::nullopt;
}

quarn_core::Result<fs::path> unpack_and_trial_run(const InstallLayer& layer, const fs::path& staging,
                                                  std::string bytes, std::string_view version) {
  const fs::path package = staging / "package.zip";
  if (auto written = quarn_core::fs::write_file_atomic(package, bytes, true); !written)
    return std::unexpected(std::move(written.error()));
  // Swapping with an empty string gives the memory back, which clear() need not do. The package
  // can be up to 300 MiB and is on disk by now, so it is not held through unpacking and the trial.
  std::string().swap(bytes);
  if (auto unpacked = layer.unpack(package, staging); !unpacked)
    return std::unexpected(std::move(unpacked.error()));
  std::error_code ec;
  // The archive has served its purpose once unpacked; a failure to delete it does not stop the
  // install.
  fs::remove(package, ec);
  auto bundle = find_app_bundle(staging, layer.bundle_name(), 3);
  if (!bundle)
    return quarn_core::fail(ErrorKind::invalid_input,
                            fmt::format("安装包里没找到 {}", layer.bundle_name()));
  if (auto tried = trial_run(layer, *bundle, version); !tried)
    return std::unexpected(std::move(tried.error()));
  if (auto verified = layer.verify(*bundle); !verified)
    return std::unexpected(std::move(verified.error()));
  return *bundle;
}

quarn_core::Async<quarn_core::Result<ScriptStarted>> apply(std::shared_ptr<UpdateState> state,
                                                           PreupdateBackup backup) {
  const InstallLayer& layer = *state->layer;
  // accept_apply made the same check, but kept no path. It is repeated here to get the
  // installation's real path for the script.
  auto install = co_await quarn_core::run_blocking(
      [&] { return layer.locate_install(state->exe); });
  if (!install) co_return std::unexpected(std::move(install.error()));

  set_stage(*state, kStageManifest);
  auto manifest = co_await state->fetch();
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  // Only a strictly newer version goes on. The manifest was just fetched again, so what an earlier
  // check saw does not count; an equal or older version ends as a conflict.
  if (quarn_plugins::manifest::version_cmp(manifest->version, state->running_version) !=
      std::strong_ordering::greater)
    co_return quarn_core::fail(ErrorKind::conflict,
                               fmt::format("已经是最新版了（{}）", state->running_version));
  const auto found = manifest->platforms.find(std::string(layer.platform_key()));
  if (found == manifest->platforms.end())
    co_return quarn_core::fail(ErrorKind::not_found,
                               fmt::format("新版 {} 没有这台机器（{}）能用的安装包",
                                           manifest->version, layer.platform_key()));
  const ReleasePackage& package = found->second;
  const auto parsed = quarn_core::url::parse_web_url(package.url);
  if (!parsed)
    co_return quarn_core::fail(ErrorKind::invalid_input,
                               fmt::format("安装包地址不对：{}", package.url));
  auto checked = quarn_plugins::registry::check_url(parsed->href());
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  set_stage(*state, kStageDownload);
  // The smaller of the stated size and kPackageCap; 0 means no size was stated. A size of
  // 50,000,000 gives that as the cap, while 0 and 400,000,000 both give 314,572,800.
  const std::uint64_t cap =
      package.size != 0 && package.size < kPackageCap ? package.size : kPackageCap;
  ReleaseSetup setup;
  setup.environment = state->environment;
  auto client = http_client(kDownloadTimeout, setup);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto bytes = co_await download_capped(std::move(*client), checked->url, cap);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The cap bounds a download only from above, so a shorter body is caught here. Without a stated
  // size the digest alone decides.
  if (package.size != 0 && package.size != bytes->size())
    co_return quarn_core::fail(ErrorKind::invalid_input,
                               fmt::format("下载的安装包大小（{}）和清单（{}）对不上，没升级",
                                           bytes->size(), package.size));
  const std::string digest = co_await quarn_core::run_blocking([&] {
    std::string hex = quarn_core::hash::sha256_hex(*bytes);
    // OpenSSL keeps state for each thread that uses it. Freeing it must happen on the worker that
    // hashed, hence inside the job.
    OPENSSL_thread_stop();
    return hex;
  });
  if (!equal_ignoring_ascii_case(digest, package.sha256))
    co_return quarn_core::fail(ErrorKind::invalid_input,
                               "安装包的 SHA-256 和清单对不上（可能被篡改），没升级");

  set_stage(*state, kStageUnpack);
  const fs::path staging = state->updates_dir / "staging";
  auto prepared = co_await quarn_core::run_blocking([&]() -> quarn_core::Status {
    std::error_code ec;
    // Cleared first because find_app_bundle takes the first match by name and could pick a bundle
    // left by an earlier attempt.
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(Error(ErrorKind::internal, ec.message()));
    return {};
  });
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // The job holds only references (see run_blocking); the bytes move on
  // into the job from this frame.
  std::string package_bytes = std::move(*bytes);
  auto fresh = co_await quarn_core::run_guarded("解包任务异常", [&] {
    return unpack_and_trial_run(layer, staging, std::move(package_bytes), manifest->version);
  });
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));

  set_stage(*state, kStageBackup);
  // Made only once the new program has passed its trial, so a bad package costs no backup, and
  // before the script exists, so a failed backup still leaves the server running as it was.
  auto backed_up = co_await backup();
  if (!backed_up)
    co_return std::unexpected(std::move(backed_up.error()).context("升级前备份工程失败，没升级"));
  auto& log = logging::logger("halvane::update");
  log.info("升级前备份：{}", backed_up->value_or("（没变化）"));

  set_stage(*state, kStageHandOver);
  const LastUpdate last{.from = state->running_version,
                        .to = manifest->version,
                        .at = quarn_core::format_local_ms(state->clock.now_ms(), state->clock),
                        .result = "pending"};
  // The backup path is the same for each update, and the script deletes what lies there before
  // moving the old installation in, so one earlier installation is kept.
  const HandOver paths{.script = state->updates_dir / std::string(layer.script_name()),
                       .log = state->updates_dir / "apply.log",
                       .backup = state->updates_dir / "backup" / std::string(layer.bundle_name())};
  const std::string last_text = last_update_text(last);
  // The launcher's pid is left empty here and filled in the blocking job below, since finding it
  // reads a file. For `reopen` the variable's presence counts, not its value.
  ScriptArgs args{.app = *install,
                  .fresh = *fresh,
                  .backup = paths.backup,
                  .server_pid = layer.server_pid(),
                  .launcher_pid = std::nullopt,
                  .reopen = !state->environment.raw("QUARN_UPDATE_NO_REOPEN").has_value()};
  // The log descriptor is closed right after the spawn and before its result is tested, so neither
  // outcome leaks it. The references are good because this frame waits for the job.
  auto started = co_await quarn_core::run_blocking([&]() -> quarn_core::Result<ScriptStarted> {
    auto log_fd = prepare_hand_over(layer, paths, last_text);
    if (!log_fd) return std::unexpected(std::move(log_fd.error()));
    args.launcher_pid = layer.launcher_pid();
    std::vector<std::string> argv{layer.shell().string(), paths.script.string()};
    auto rest = layer.script_args(args);
    argv.insert(argv.end(), rest.begin(), rest.end());
    quarn_platform::SpawnOptions options;
    options.search_path = false;
    options.stdout_fd = *log_fd;
    options.stderr_fd = *log_fd;
    // Not through the launcher: the script must outlive this server.
    auto child = quarn_platform::spawn_in_group(argv, options);
    ::close(*log_fd);
    if (!child) return std::unexpected(system_error(child.error().value()).context("启动替换脚本失败"));
    return ScriptStarted{.pid = child->pid, .log = paths.log};
  });
  if (!started) co_return std::unexpected(std::move(started.error()));
  log.info("已发起升级到 {}，服务即将重启", manifest->version);
  co_return std::move(*started);
}

// Runs apply and the watch as one outcome, so a failed step and a script that stopped early are
// reported in the same way.
quarn_core::Async<void> apply_task(std::shared_ptr<UpdateState> state, PreupdateBackup backup) {
  auto started = co_await apply(state, std::move(backup));
  quarn_core::Status outcome;
  if (!started)
    outcome = std::unexpected(std::move(started.error()));
  else
    outcome = co_await watch_script(state, std::move(*started));
  if (outcome) co_return;
  const std::string text = outcome.error().joined();
  logging::logger("halvane::update").warn("在线升级没成：{}", text);
  // The status is cleared before `busy` is released. The other way round, a request admitted in
  // between would have its own `installing` and stage wiped by this edit.
  state->edit([&](UpdateStatus& s) {
    s.installing = false;
    s.stage.reset();
    s.error = text;
  });
  state->busy.store(false);
}

}  // namespace halvane::update
