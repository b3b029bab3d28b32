/*
 * Passes an address and its base to a short Node script as arguments, so neither needs quoting,
 * and reads the answer from its output. The script marks a result with "=" and a refusal with "!";
 * an empty base counts as none.
 */
#include "support/browser_url.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "support/child_process.hpp"

namespace halvane_test {

namespace {

std::optional<std::filesystem::path> node_program() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const auto candidate = std::filesystem::path(dirs.substr(0, colon)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

BrowserHref browser_href(const std::string& text, const std::string& base) {
  // PATH is searched once per process, on the first call.
  static const auto node = node_program();
  BrowserHref out;
  if (!node) return out;
  out.node_found = true;
  const ProcessSpec spec{
      .program = *node,
      .args = {"-e",
               "const [t, b] = process.argv.slice(1);"
               "try { process.stdout.write('=' + new URL(t, b || undefined).href); }"
               "catch { process.stdout.write('!'); }",
               text, base},
      .env = minimal_env(),
  };
  const auto done = run_process(spec);
  // A crash or a timeout also leaves href empty, just as a refusal does.
  if (done.exit_code == 0 && done.out.starts_with("=")) out.href = done.out.substr(1);
  return out;
}

}  // namespace halvane_test
