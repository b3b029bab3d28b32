#pragma once
// The real /mcp routes and tool dispatcher over loopback, on a temporary data
// directory and a manual clock, and the answer of one tools/call: the tool
// text as it came and parsed.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "server/support/router_harness.hpp"
#include "server/app_state.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"

namespace halvane_test {

struct ToolAnswer {
  bool is_error = false;
  std::string text;           // the result's one text block
  quarn_core::json::Value value;  // the text parsed; null when it is no JSON
  // The error message of a failed result; empty otherwise.
  [[nodiscard]] std::string error() const;
};

class ToolServer {
  TempDir tmp_;  // first: everything else lives in it

 public:
  ToolServer();
  ~ToolServer();

  ManualClock clock;
  std::shared_ptr<halvane::AppState> state;
  ProjectDir project{tmp_.data_dir()};

  [[nodiscard]] const std::filesystem::path& data_dir() const { return project.data_dir(); }
  [[nodiscard]] std::filesystem::path work() const { return tmp_.work(); }

  // tools/call of `name` with the arguments' JSON text through POST /mcp;
  // `headers` go beside the content type (a Host naming another computer
  // makes the call remote).
  ToolAnswer call(std::string_view name, std::string_view arguments = "{}",
                  std::vector<std::pair<std::string, std::string>> headers = {});
  // Any JSON body through POST /mcp, the reply as it came.
  HttpReply post(std::string_view body);
  // The server's base address, for a client of its own.
  [[nodiscard]] std::string url() const;

 private:
  std::unique_ptr<TestServer> server_;
};

// The text's keys in their written order, every value replaced by its kind:
// strings "s", numbers 0, booleans true, arrays by their first element.
// Below `depth` levels of objects a value is "…"; an array is no level.
[[nodiscard]] std::string key_shape(std::string_view text, int depth = 64);

}  // namespace halvane_test
