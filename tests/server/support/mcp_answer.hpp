#pragma once
// One tools/call through POST /mcp on loopback, its result read with
// nlohmann's ordered JSON (an independent reader that keeps the written
// member order), and small checks the tool tests share.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane_test {

struct McpAnswer {
  bool failed = true;             // the result's isError; true for a JSON-RPC error too
  nlohmann::ordered_json body;    // the result's text, parsed with its key order
  // A JSON-RPC error instead of a result: its code, its message as body {"error": …}.
  std::int64_t rpc_code = 0;
};

// The JSON-RPC request of a tools/call; `arguments` is JSON text.
[[nodiscard]] std::string tools_call_body(std::string_view tool, std::string_view arguments);

// The call on a new connection; the reply must be 200 with a text result or a JSON-RPC error.
McpAnswer call_mcp_tool(std::uint16_t port, std::string_view tool, std::string_view arguments,
                        std::vector<std::pair<std::string, std::string>> headers = {});

// The object's keys in their written order.
[[nodiscard]] std::vector<std::string> keys(const nlohmann::ordered_json& object);

// A tool's failure message against the expected text; one ending in "：" is a
// prefix that must be followed by the failure's causes.
void expect_error_text(const std::string& error, const std::string& expected);

// Standard base64 without line breaks; "<not base64>" for a foreign character.
[[nodiscard]] std::string decode_base64(std::string_view text);

}  // namespace halvane_test
