#pragma once
// The command-line client of a running server: a command or MCP tool with its
// arguments, without the program path. Every result is one JSON line on
// standard output; exit status 0 success, 1 a failure the line reports, 2 a
// usage error told on standard error.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_transport.hpp"
#include "core/json/value.hpp"
#include "platform/environment.hpp"

namespace quarn_client {

inline constexpr const char* kDefaultServer = "http://127.0.0.1:8620";

struct ClientOptions {
  std::string server = kDefaultServer;  // normalised
  std::optional<std::string> out;       // image file of a tool call
  std::uint64_t timeout_secs = 300;     // a tool call
  bool raw = false;                     // texts as plain lines
};

// Where a run reads its environment and writes its output. Tests hand in
// their own streams, a PATH holding a fake opener and a shorter fixed time-out.
struct ClientIo {
  quarn_platform::Environment env = quarn_platform::Environment::process();
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::chrono::milliseconds fixed_timeout = kFixedTimeout;
};

struct ConsolePage {
  std::string_view path;
  std::string_view label;
  std::vector<std::string_view> aliases;
};

// The console pages `open` knows, in the order they are listed and matched.
[[nodiscard]] const std::vector<ConsolePage>& console_pages();

// `version` is the program's own, which `version` reports; the program that
// holds the client knows it, the client does not.
[[nodiscard]] int run_client(const std::vector<std::string>& args, std::string_view version);
[[nodiscard]] int run_client(const std::vector<std::string>& args, std::string_view version,
                             const ClientIo& io);

// Trailing "/" and "/mcp" dropped, "http://" and the port (443 for https,
// else 8620) added when missing; a path is kept.
[[nodiscard]] std::string normalize_server_url(std::string_view text);

// The tool named by the typed text, as typed, with "-" read as "_", or with
// "quarn_" in front of that; null when none.
[[nodiscard]] const json::Value* resolve_tool_name(const json::Array& tools, std::string_view typed);

// The output line: compact, keys in byte order, UTF-8 as it is, a line feed.
// 1 when `value` is an object whose `ok` is false, else 0.
int print_json_line(std::ostream& out, const json::Value& value);

// The error line of a failed exchange; 1.
int print_result(std::ostream& out, const std::string& server, const ClientError& error);

// A tool call with the words after its name (switches removed).
[[nodiscard]] int call_tool_command(const ClientContext& ctx, const ClientOptions& options,
                                    const json::Value& tool, std::span<const std::string> args,
                                    const ClientIo& io);

}  // namespace quarn_client
