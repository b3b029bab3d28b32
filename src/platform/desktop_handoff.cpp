#include "platform/desktop_handoff.hpp"

#include "platform/child_process.hpp"

namespace quarn_platform {

namespace {

// The helper's own output goes to the null device before it starts, so what
// it leaves running holds no pipe of ours and the run ends at its exit.
constexpr const char* kShell = "/bin/sh";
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
  options.end_group_on_exit = false;
  const auto run = run_child(argv, options);
  return run && run->end == ChildRun::End::exited && run->exit_code == 0;
}

bool copy_text(std::string_view text, const Environment& env, std::chrono::milliseconds timeout) {
  const std::optional<std::string> input{std::string(text)};
  if (env.text("WAYLAND_DISPLAY")) return run_handoff("wl-copy", {}, input, env, timeout);
  if (env.text("DISPLAY"))
    return run_handoff("xclip", {"-selection", "clipboard"}, input, env, timeout);
  return false;
}

bool open_url(std::string_view url, const Environment& env, std::chrono::milliseconds timeout) {
  return run_handoff("xdg-open", {std::string(url)}, std::nullopt, env, timeout);
}

bool open_bundle(std::string_view app_name, const AppLookup& lookup) {
  return open_app(app_name, lookup);
}

}  // namespace quarn_platform
