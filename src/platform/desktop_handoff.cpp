/*
 * Hands text and links to the session's helper programs by running them as child processes.
 * copy_text and open_url only choose a program and its input; run_handoff looks it up, runs it
 * under the limit and reduces the outcome to a bool. open_url_attached spawns its child directly,
 * since that one keeps this process's streams.
 */
#include "platform/desktop_handoff.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/child_process.hpp"

extern char** environ;

namespace quarn_platform {

namespace {

// The helper's own output goes to the null device before it starts, so what
// it leaves running holds no pipe of ours and the run ends at its exit.
constexpr const char* kShell = "/bin/sh";
// The shell takes the first argument after the script as $0 and the rest as $@, so the quoted
// words reach the program unparsed; exec makes the program's exit status the one run_child sees.
constexpr const char* kDiscardOutput = "exec \"$0\" \"$@\" >/dev/null 2>&1";

}  // namespace

bool run_handoff(std::string_view program, const std::vector<std::string>& args,
                 const std::optional<std::string>& input, const Environment& env,
                 std::chrono::milliseconds timeout) {
  const auto found = find_program(program, env);
  if (!found) return false;
  std::vector<std::string> argv = {kShell, "-c", kDiscardOutput, found->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.timeout = timeout;
  options.stdin_text = input;
  options.capture = 0;
  // xclip and wl-copy leave a process behind that serves the clipboard; ending the group would
  // lose the copied text.
  options.end_group_on_exit = false;
  const auto run = run_child(argv, options);
  return run && run->end == ChildRun::End::exited && run->exit_code == 0;
}

bool copy_text(std::string_view text, const Environment& env, std::chrono::milliseconds timeout) {
  const std::optional<std::string> input{std::string(text)};
  // Tested first because a Wayland session often sets DISPLAY too, for XWayland.
  if (env.text("WAYLAND_DISPLAY")) return run_handoff("wl-copy", {}, input, env, timeout);
  if (env.text("DISPLAY"))
    return run_handoff("xclip", {"-selection", "clipboard"}, input, env, timeout);
  return false;
}

bool open_url(std::string_view url, const Environment& env, std::chrono::milliseconds timeout) {
  return run_handoff("xdg-open", {std::string(url)}, std::nullopt, env, timeout);
}

std::expected<int, std::error_code> open_url_attached(std::string_view url,
                                                     const Environment& env) {
  const auto found = find_program("xdg-open", env);
  if (!found) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  const std::string program = found->string();
  std::string arg(url);
  char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns its error number rather than setting errno.
  if (const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return std::unexpected(std::error_code(rc, std::system_category()));
  int status = 0;
  // A signal handler can interrupt the wait; giving up then would leave the child unreaped.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  return status;
}

bool open_bundle(std::string_view app_name, const AppLookup& lookup) {
  return open_app(app_name, lookup);
}

}  // namespace quarn_platform
