// GET and PUT /api/datasource over the real router on loopback: what a PUT
// puts in force and on disk, what it refuses without changing either, and
// that it waits for the project lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/support/router_harness.hpp"
#include "server/routes/app_router.hpp"
#include "server/app_state.hpp"
#include "core/async/async_semaphore.hpp"
#include "support/app/make_app_state.hpp"
#include "support/temp_dir.hpp"
#include "server/support/request_headers.hpp"

namespace {

namespace fs = std::filesystem;
using halvane_test::HttpReply;
using nlohmann::json;
using namespace std::chrono_literals;

using Headers = std::vector<std::pair<std::string, std::string>>;
using halvane_test::kJson;

constexpr const char* kPath = "/api/datasource";
constexpr const char* kDefaults = R"({"mode":"sim","ulto_url":"","poll_interval_ms":2000})";
constexpr const char* kTwoChannels =
    R"({"mode":"sim","poll_interval_ms":1000,"channels":[{"id":"line_a","kind":"sim"},)"
    R"({"id":"line_b","kind":"sim","default_poll_ms":3000}]})";

// One server over its own data directory.
struct Served {
  halvane_test::TempDir dir;
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(dir);
  halvane_test::TestServer server{halvane::routes::app_service(state)};
  halvane_test::TestClient client{server.port()};

  [[nodiscard]] fs::path file() const { return dir.data_dir() / "project" / "collect.json"; }
  // The file's bytes, empty while there is none.
  [[nodiscard]] std::string file_bytes() const {
    if (!fs::is_regular_file(file())) return {};
    return dir.read(fs::relative(file(), dir.root()));
  }
  HttpReply put(std::string_view body, const Headers& headers = kJson) {
    return client.request("PUT", kPath, headers, body);
  }
  HttpReply get() { return client.request("GET", kPath); }
};

// The legacy fields and channel ids of a `config`: "mode|url|period|ids".
std::string shown(const json& config) {
  std::string ids;
  for (const auto& c : config.value("channels", json::array()))
    ids += (ids.empty() ? "" : ",") + c["id"].get<std::string>();
  return config["mode"].get<std::string>() + "|" + config["ulto_url"].get<std::string>() + "|" +
         std::to_string(config["poll_interval_ms"].get<std::uint64_t>()) + "|" + ids;
}

TEST(Datasource, GetOnAFreshDataDirectory) {
  Served s;
  const HttpReply r = s.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, std::string(R"({"config":)") + kDefaults + R"(,"read_only":true})");
  EXPECT_FALSE(fs::exists(s.file())) << "a read writes nothing";
}

// Each row over settings with two channels in force and on disk. An accepted
// body replaces them whole: the reply, the file and a later GET agree. A
// refused one leaves the file's bytes and the settings in force as they were.
TEST(Datasource, PutReplacesTheSettingsWholeOrChangesNothing) {
  const struct {
    const char* name;
    std::string body;
    Headers headers;
    unsigned status;
    // shown() of the reply's config; the whole error of a 400, the start of
    // the body reader's refusal otherwise.
    std::string want;
  } rows[] = {
      {"empty object: the defaults, channels gone", "{}", kJson, 200, "sim||2000|"},
      {"period below the range", R"({"poll_interval_ms":100})", kJson, 200, "sim||500|"},
      {"period above the range", R"({"poll_interval_ms":70000})", kJson, 200, "sim||60000|"},
      {"gateway address trimmed, scheme added, slash dropped",
       R"({"mode":"ulto","ulto_url":"  10.1.2.3:6700/ "})", kJson, 200,
       "ulto|http://10.1.2.3:6700|2000|"},
      {"array form", R"(["ulto","10.1.2.3:6700",1000])", kJson, 200,
       "ulto|http://10.1.2.3:6700|1000|"},
      {"legacy fields follow the first enabled channel",
       R"({"mode":"sim","ulto_url":"","poll_interval_ms":9000,"channels":[)"
       R"({"id":"off","kind":"ulto","enabled":false,"params":{"base_url":"10.9.9.9:6700"}},)"
       R"({"id":"gw","kind":"ulto","default_poll_ms":1500,"params":{"base_url":"10.1.2.3:6700"}},)"
       R"({"id":"sim_b","kind":"sim","default_poll_ms":700}]})",
       kJson, 200, "ulto|http://10.1.2.3:6700|1500|off,gw,sim_b"},
      {"unknown key ignored", R"({"foo":1})", kJson, 200, "sim||2000|"},
      {"ids equal once trimmed", R"({"channels":[{"id":" pump "},{"id":"pump"}]})", kJson, 400,
       "驱动配置无效：通道 ID「pump」重复"},
      {"repeated key", R"({"mode":"sim","mode":"ulto"})", kJson, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `mode`"},
      {"valid JSON that is not declared as JSON", "{}", {{"Content-Type", "text/plain"}}, 415, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Served s;
    ASSERT_EQ(s.put(kTwoChannels).status, 200u);
    const std::string file_before = s.file_bytes();
    const std::string get_before = s.get().body;
    ASSERT_EQ(shown(json::parse(get_before)["config"]), "sim||2000|line_a,line_b");

    const HttpReply r = s.put(row.body, row.headers);
    ASSERT_EQ(r.status, row.status) << r.body;
    if (row.status != 200) {
      if (row.status == 400)
        EXPECT_EQ(r.body, R"({"error":")" + row.want + R"("})");
      else
        EXPECT_EQ(r.body.substr(0, row.want.size()), row.want);  // the reader's plain text
      EXPECT_EQ(s.file_bytes(), file_before);
      EXPECT_EQ(s.get().body, get_before);
      continue;
    }
    const json reply = json::parse(r.body);
    EXPECT_EQ(shown(reply["config"]), row.want);
    EXPECT_EQ(reply["read_only"], true);
    const std::string bytes = s.file_bytes();
    EXPECT_EQ(json::parse(bytes), reply["config"]) << bytes;
    EXPECT_EQ(bytes.find("foo"), std::string::npos) << bytes;
    EXPECT_EQ(s.get().body, r.body);
  }
}

// A save that fails is refused with its outermost message alone, and the
// settings in force stay.
TEST(Datasource, FailedSaveIsRefusedWithTheOutermostMessage) {
  Served s;
  fs::create_directories(s.file());  // a folder where the file goes
  const HttpReply r = s.put(R"({"mode":"ulto","ulto_url":"10.1.2.3:6700"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(json::parse(r.body), json({{"error", "保存采集配置失败：" + s.file().string()}}));
  EXPECT_EQ(s.get().body, std::string(R"({"config":)") + kDefaults + R"(,"read_only":true})");
  EXPECT_TRUE(fs::is_directory(s.file()));
}

// A PUT waits for the project lock before it writes anything; reads do not.
TEST(Datasource, PutWaitsForTheProjectLock) {
  Served s;
  auto held = s.state->project_lock->try_lock();
  ASSERT_TRUE(held.has_value());

  std::atomic<bool> answered = false;
  HttpReply put_reply;
  std::thread putter([&] {
    halvane_test::TestClient own(s.server.port());
    put_reply = own.request("PUT", kPath, kJson, R"({"poll_interval_ms":1000})");
    answered = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s.state->project_lock->waiting() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.state->project_lock->waiting(), 1u);
  EXPECT_FALSE(answered);
  EXPECT_FALSE(fs::exists(s.file()));
  EXPECT_EQ(shown(json::parse(s.get().body)["config"]), "sim||2000|");

  held->release();
  putter.join();
  EXPECT_EQ(put_reply.status, 200u) << put_reply.body;
  EXPECT_EQ(json::parse(s.file_bytes()), json::parse(put_reply.body)["config"]);
  EXPECT_EQ(s.get().body, put_reply.body);
  EXPECT_TRUE(s.state->project_lock->try_lock().has_value()) << "released by the answer";
}

}  // namespace
