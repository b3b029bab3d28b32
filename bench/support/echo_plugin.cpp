// A compiled stand-in plugin for the plugin benchmarks: it answers
// initialize, tools/list (one tool, read_x) and tools/call over standard
// input and output, one JSON message per line, with no JSON library, so that
// its own start-up and parsing cost next to nothing. The one argument is the
// size in bytes of each tools/call answer line (default: a short answer);
// the answer's text is padded to reach it. It ends when its input closes.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace {

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The top-level id of a request as its text ("7"); empty for a notification.
// Requests come with sorted keys, so the first "id" key is the top-level one.
std::string_view id_of(std::string_view line) {
  const auto at = line.find("\"id\":");
  if (at == std::string_view::npos) return {};
  const auto from = at + 5;
  auto to = from;
  while (to < line.size() && line[to] >= '0' && line[to] <= '9') ++to;
  return line.substr(from, to - from);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t answer_size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  const std::string pad(answer_size, 'x');
  std::ios::sync_with_stdio(false);
  std::string line, out;
  while (std::getline(std::cin, line)) {
    const std::string_view id = id_of(line);
    if (id.empty()) continue;
    out.assign("{\"id\":").append(id).append(",\"jsonrpc\":\"2.0\",\"result\":");
    if (line.find("\"method\":\"initialize\"") != std::string::npos) {
      out.append(R"({"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"echo","version":"1.0.0"}}})");
    } else if (line.find("\"method\":\"tools/list\"") != std::string::npos) {
      out.append(R"({"tools":[{"annotations":{"readOnlyHint":true},"description":"d","inputSchema":{"type":"object"},"name":"read_x"}]}})");
    } else if (answer_size == 0) {
      out.append(R"({"content":[{"text":"42","type":"text"}]}})");
    } else {
      constexpr std::string_view kOpen = R"({"content":[{"text":")";
      constexpr std::string_view kClose = R"(","type":"text"}]}})";
      const std::size_t fixed = out.size() + kOpen.size() + kClose.size();
      out.append(kOpen).append(pad, 0, answer_size > fixed ? answer_size - fixed : 0).append(kClose);
    }
    out.push_back('\n');
    if (!write_all(out)) return 1;
  }
  return 0;
}
