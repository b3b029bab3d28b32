#pragma once
// The command-line client run in this process against a scripted `/mcp` and
// `/api/health` on loopback.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_ulto_gateway.hpp"

namespace halvane_test {

// The program version every run is handed, as the program's entry hands its own.
inline constexpr const char* kClientVersion = "0.2.0";

struct ClientRun {
  int status = -1;
  std::string out;
  std::string err;
};

// run_client with `args`, the environment `env` (nothing of the test's own)
// and the fixed time-out of listing and GET requests.
ClientRun run_quarn(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                    std::chrono::milliseconds fixed_timeout = std::chrono::seconds(10));

// A tool list on `/mcp` and a scripted reply to each tool call; the calls'
// params are recorded.
class ScriptedMcp {
 public:
  explicit ScriptedMcp(nlohmann::json tools);

  [[nodiscard]] std::string url() const { return gateway.base_url(); }
  // The `result` of every following tools/call.
  void answer_calls(nlohmann::json result);
  [[nodiscard]] std::vector<nlohmann::json> call_params() const;
  [[nodiscard]] std::vector<std::string> methods() const;

  FakeUltoGateway gateway;

 private:
  struct Shared {
    std::mutex mutex;
    nlohmann::json tools;
    nlohmann::json call_result = {{"content", nlohmann::json::array()}};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Tools with the schema shapes the client reads.
nlohmann::json sample_tools();

}  // namespace halvane_test
