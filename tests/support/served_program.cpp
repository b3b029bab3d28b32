/*
 * Prepares the launch of the real program inside a test's temporary tree, and finds the port it
 * reports once started. With port 0 in the listen address the system picks a free one, so the
 * start line is the way to learn it.
 */
#include "support/served_program.hpp"

#include <charconv>
#include <filesystem>
#include <string_view>
#include <utility>

namespace halvane_test {

ProcessSpec served_program(const TempDir& tmp, std::string listen) {
  auto env = minimal_env();
  env["QUARN_DATA_ROOT"] = (tmp.root() / "root").string();
  // What the program puts in the temporary folder goes with the test's folder.
  const std::filesystem::path temp = tmp.root() / "tmp";
  std::filesystem::create_directories(temp);
  env["TMPDIR"] = temp.string();
  return {.program = halvane_bin(),
          .args = {"--data-dir", tmp.data_dir().string(), "--listen", std::move(listen)},
          .env = env,
          .cwd = tmp.work()};
}

std::uint16_t started_port(const std::string& err) {
  constexpr std::string_view prefix = "已启动（模式 console）：http://127.0.0.1:";
  const auto at = err.find(prefix);
  if (at == std::string::npos) return 0;
  const char* first = err.data() + at + prefix.size();
  std::uint16_t port = 0;
  // Parsing stops at the first non-digit; without digits, or above 65535, port keeps its 0.
  std::from_chars(first, err.data() + err.size(), port);
  return port;
}

}  // namespace halvane_test
