/*
 * Sends one tools/call to a running server and reduces the reply to an McpAnswer that a test can
 * compare. The request text is posted on a fresh connection, and the reply is parsed twice: first
 * the JSON-RPC envelope, then the JSON held as a string in the first content item. The remaining
 * helpers work on values taken from such answers and keep no state.
 */
#include "server/support/mcp_answer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/support/router_harness.hpp"

namespace halvane_test {

std::string tools_call_body(std::string_view tool, std::string_view arguments) {
  // Doubled braces print as one brace. The tool name is not escaped and the arguments go in
  // without quotes, so they must already be valid JSON.
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
      tool, arguments);
}

McpAnswer call_mcp_tool(std::uint16_t port, std::string_view tool, std::string_view arguments,
                        std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("Content-Type", "application/json");
  TestClient client(port);
  const auto reply =
      client.request("POST", "/mcp", std::move(headers), tools_call_body(tool, arguments));
  // A wrong status is recorded but does not stop the call; a body that is not JSON then throws in
  // the parse.
  EXPECT_EQ(reply.status, 200u) << reply.body;
  const auto rpc = nlohmann::ordered_json::parse(reply.body);
  McpAnswer a;
  if (rpc.contains("error")) {
    // An error reply has no isError, so failed keeps its default of true.
    a.rpc_code = rpc["error"]["code"].get<std::int64_t>();
    a.body = nlohmann::ordered_json{{"error", rpc["error"]["message"]}};
    return a;
  }
  a.failed = rpc["result"]["isError"].get<bool>();
  a.body = nlohmann::ordered_json::parse(rpc["result"]["content"][0]["text"].get<std::string>());
  return a;
}

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

void expect_error_text(const std::string& error, const std::string& expected) {
  if (expected.ends_with("：")) {
    EXPECT_TRUE(error.starts_with(expected)) << error;
    EXPECT_GT(error.size(), expected.size()) << error;
  } else {
    EXPECT_EQ(error, expected);
  }
}

std::string decode_base64(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return "<not base64>";
    // Six bits come in per character and a byte leaves once eight are held. For "TQ==", T is 19
    // and Q is 16: 19 * 64 + 16 = 1232, and 1232 >> 4 = 77, which is "M"; the four bits left over
    // are dropped.
    bits = bits << 6 | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xFF);
    }
  }
  return out;
}

}  // namespace halvane_test
