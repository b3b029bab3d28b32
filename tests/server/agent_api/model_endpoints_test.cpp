// The model settings routes: who may change them (peer, Host, no Host), the
// merge of a submitted form with what is stored, the body reader's refusals
// that leave the file alone, and the connection test against a fake service,
// including a save made while the test runs.

#include "server/agent_api/model_endpoints.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "agent/store/model_config.hpp"
#include "core/json/reader.hpp"
#include "core/record/write.hpp"
#include "server/agent_api/agent_api_fixture.hpp"
#include "server/agent_api/plan_card_endpoints.hpp"
#include "server/settings_changes/model_settings.hpp"
#include "support/fake_llm_server.hpp"

namespace {

namespace core_json = quarn_core::json;
namespace aa = halvane::agent_api;
using halvane_test::AgentApi;
using halvane_test::AgentHeaders;
using halvane_test::FakeLlmServer;
using halvane_test::kAgentJson;
using halvane_test::ModelTurn;
using halvane_test::Sender;
using quarn_agent::model::AgentModelConfig;

// Drives the model settings routes of a fresh AgentApi per case and compares status, reply and
// settings file. Cases that need earlier settings write them with store_config before the request.
// The raw file taken before a request shows whether a refusal wrote anything, while loaded()
// parses the file for the values a merge produced. The probe cases put fake services behind the
// addresses and use their request counts to tell which one was asked. Expected error bodies are
// pasted together without JSON escaping, so their text must hold no quote or backslash.
std::string refusal(std::string_view text) { return R"({"error":")" + std::string(text) + "\"}"; }

// Keeps the same Content-Type as kAgentJson rows need for their JSON, so that the Host is what
// decides the answer.
AgentHeaders json_with_host(std::string host) {
  return {{"Content-Type", "application/json"}, {"Host", std::move(host)}};
}

// Describes a service whose last test went well. The old updated_at and the passing result are
// there to be noticed: a save stamps another time, and a change of service clears the result. Pass
// an empty key for a service stored without one.
AgentModelConfig stored_config(std::string base_url, std::string key = "sk-stored",
                               std::string model_id = "m1") {
  AgentModelConfig c;
  c.model.id = "default";
  c.model.name = "已存";
  c.model.base_url = std::move(base_url);
  c.model.key = std::move(key);
  c.model.model_id = std::move(model_id);
  c.model.context_tokens = 128000;
  c.model.context_tiers = {128000};
  c.model.supports_tools = true;
  c.updated_at = "2025-12-31 10:00:00";
  c.last_probe_ok = true;
  c.last_probe_msg = "连接正常";
  return c;
}

// A failed ASSERT_TRUE returns from this helper, not from the test that called it; that test is
// marked failed but runs on.
void store_config(const AgentApi& api, const AgentModelConfig& c) {
  ASSERT_TRUE(quarn_agent::store::save_model_config(api.state->data_dir, c));
}

// The result is empty when no config could be loaded, so callers assert on it before they read a
// field.
std::optional<AgentModelConfig> loaded(const AgentApi& api) {
  return quarn_agent::store::load_model_config(api.state->data_dir);
}

// A complete, acceptable form: loopback callers save it with 200. When a row sends it and gets
// 403, the caller's place is the reason, not the content.
const std::string kBody = R"({"base_url":"http://127.0.0.1:9/v1","model_id":"m1","key":"sk-1"})";

TEST(AgentModelLocal, OnlyThisComputerChangesTestsOrApplies) {
  struct Row {
    const char* name;
    Sender from;
  };
  // Peer and Host must both be local. The first row fails on its peer although the Host is
  // loopback; the other three have a loopback peer and fail on the Host, where an absent header
  // and an empty one are separate cases.
  const Row refused_rows[] = {
      {"a LAN peer naming this machine", {"192.168.1.7", "127.0.0.1:8620"}},
      {"a loopback peer without Host", {"127.0.0.1", std::nullopt}},
      {"a loopback peer with an empty Host", {"127.0.0.1", ""}},
      {"a loopback peer naming a LAN address", {"127.0.0.1", "192.168.1.20:8620"}},
  };
  for (const Row& row : refused_rows) {
    SCOPED_TRACE(row.name);
    AgentApi api;
    // Gives the delete something to remove; without a stored file, the comparison at the end could
    // not notice a delete that went through.
    store_config(api, stored_config("http://127.0.0.1:9/v1"));
    const auto before = api.settings_file();
    // Reading stays open to everyone in these rows; the two flags tell the page what it may offer.
    // The suffix match relies on them being the last fields of the view.
    const auto view = api.call(&aa::get_model, row.from);
    EXPECT_EQ(view.status, 200u);
    EXPECT_TRUE(view.body.ends_with(R"("can_edit":false,"can_apply_plan":false})")) << view.body;
    const auto put = api.call(&aa::put_model, row.from, kBody);
    EXPECT_EQ(put.status, 403u);
    EXPECT_EQ(put.body, refusal(aa::kSaveNotLocal));
    const auto del = api.call(&aa::delete_model, row.from);
    EXPECT_EQ(del.body, refusal(aa::kClearNotLocal));
    const auto probe = api.call(&aa::probe_model, row.from);
    EXPECT_EQ(probe.body, refusal(aa::kProbeNotLocal));
    // No plan p1 was ever made here, yet the answer is 403 and not the 410 of an expired plan: the
    // caller's place is checked before the plan is looked up.
    const auto apply = api.call(&aa::apply_plan, row.from, {}, {{"plan_id", "p1"}});
    EXPECT_EQ(apply.status, 403u);
    EXPECT_EQ(apply.body, refusal(aa::kApplyNotLocal));
    EXPECT_EQ(api.settings_file(), before);
  }

  // Loopback by name, as a bracketed IPv6 address and as IPv4, each with a port that must not
  // disturb the comparison.
  for (const char* host : {"localhost:8620", "[::1]:8620", "127.0.0.1:8620"}) {
    SCOPED_TRACE(host);
    AgentApi api;
    const auto view = api.send("GET", "/api/agent/model", {{"Host", host}});
    EXPECT_TRUE(view.body.ends_with(R"("can_edit":true,"can_apply_plan":true})")) << view.body;
    const auto put = api.send("PUT", "/api/agent/model", json_with_host(host), kBody);
    EXPECT_EQ(put.status, 200u) << put.body;
    const auto del = api.send("DELETE", "/api/agent/model", {{"Host", host}});
    EXPECT_EQ(del.status, 200u) << del.body;
  }
}

// The body is parsed before the caller's place is checked. The same LAN peer gets 403 for kBody in
// the test above, but 400 for this broken one.
TEST(AgentModelLocal, ABadBodyFromTheLanGetsTheReadersAnswer) {
  AgentApi api;
  const auto r = api.call(&aa::put_model, {"192.168.1.7", "127.0.0.1:8620"}, "{");
  EXPECT_EQ(r.status, 400u);
  EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON")) << r.body;
}

// Each row optionally stores a config, submits a form and then looks at the file: a 200 runs the
// row's check on what was saved, and any other status requires the file to be unchanged.
TEST(AgentModelSettings, MergeWithWhatIsStored) {
  struct Row {
    const char* name;
    std::optional<AgentModelConfig> stored;
    std::string body;
    unsigned status;
    // Must be set in every row that expects 200, since calling an empty std::function throws.
    // Refused rows leave it empty.
    std::function<void(const AgentModelConfig&)> check{};  // on the saved file
    // When empty, a refused row is held to the general error shape without its exact wording.
    std::string error{};
  };
  // The two addresses differ in the port alone, 9 against 10, and that is enough to count as a new
  // address.
  const std::string a = "http://127.0.0.1:9/v1";
  const std::string b = "http://127.0.0.1:10/v1";
  // The first row wraps the address in spaces: trimmed, it equals the stored one, so the key
  // carries over. The second shows that a stored key is not carried to a different address; the
  // form must bring its own.
  const Row rows[] = {
      {"an empty key with the same address keeps the stored key", stored_config(a),
       R"({"base_url":" )" + a + R"( ","model_id":"m1"})", 200,
       [](const AgentModelConfig& c) { EXPECT_EQ(c.model.key, "sk-stored"); }},
      {"a new address while a key is stored",
       stored_config(a),
       R"({"base_url":")" + b + R"(","model_id":"m1"})",
       400,
       {},
       std::string(halvane::settings_changes::kKeyForNewAddress)},
      {"a new address with no stored key", stored_config(a, ""),
       R"({"base_url":")" + b + R"(","model_id":"m1"})", 200,
       [](const AgentModelConfig& c) {
         // With no key stored there is nothing to carry to the wrong service, so the address may
         // change without one.
         EXPECT_EQ(c.model.key, "");
         EXPECT_EQ(c.model.base_url, "http://127.0.0.1:10/v1");
       }},
      {"a window off the tiers", std::nullopt,
       R"({"base_url":")" + a + R"(","model_id":"m1","context_tokens":64000})", 200,
       [](const AgentModelConfig& c) {
         // 64000 is not one of the tiers, so both the window and its tier list become 128000. The
         // next row's 400000 is one and is kept as the single entry.
         EXPECT_EQ(c.model.context_tokens, 128000u);
         EXPECT_EQ(c.model.context_tiers, std::vector<std::uint32_t>{128000});
       }},
      {"a window on the tiers", std::nullopt,
       R"({"base_url":")" + a + R"(","model_id":"m1","context_tokens":400000})", 200,
       [](const AgentModelConfig& c) {
         EXPECT_EQ(c.model.context_tiers, std::vector<std::uint32_t>{400000});
       }},
      {"no api and no name", std::nullopt, R"({"base_url":")" + a + R"(","model_id":" m1 "})", 200,
       [](const AgentModelConfig& c) {
         // The model id arrives as " m1 ", is trimmed, and then also serves as the name because
         // none was given.
         EXPECT_EQ(c.model.api, "chat-completions");
         EXPECT_EQ(c.model.name, "m1");
         EXPECT_EQ(c.model.model_id, "m1");
         EXPECT_EQ(c.model.id, "default");
         EXPECT_TRUE(c.model.enabled);
         EXPECT_EQ(c.updated_at, "2026-01-01 08:00:00");
         // Tests that the optional holds no value. A stored result of false would fail here, so
         // "not tested yet" stays distinct from "failed".
         EXPECT_FALSE(c.last_probe_ok);
       }},
      {"a blank api", std::nullopt, R"({"base_url":")" + a + R"(","model_id":"m1","api":"  "})",
       200, [](const AgentModelConfig& c) { EXPECT_EQ(c.model.api, "chat-completions"); }},
      {"name and model id blank: the form check refuses before any name is chosen",
       std::nullopt,
       R"({"base_url":")" + a + R"(","model_id":" ","name":" "})",
       400,
       {},
       "至少填一个模型 ID"},
      {"plain http to a LAN address", std::nullopt,
       R"({"base_url":"http://192.168.1.50/v1","model_id":"m1"})", 400},
      {"only the name changes: the test result stays", stored_config(a),
       R"({"base_url":")" + a + R"(","model_id":"m1","name":"新名"})", 200,
       [](const AgentModelConfig& c) {
         // Address, model id and protocol are what the test result vouches for. A new name touches
         // none of them, while the three rows below change one each and lose the result.
         EXPECT_EQ(c.model.name, "新名");
         EXPECT_EQ(c.last_probe_ok, true);
         EXPECT_EQ(c.last_probe_msg, "连接正常");
       }},
      {"another address clears the test result", stored_config(a),
       R"({"base_url":")" + b + R"(","model_id":"m1","key":"k"})", 200,
       [](const AgentModelConfig& c) {
         // This row has to bring a key, because a new address with a key already stored is refused
         // without one. The two rows after it keep the address and so need none.
         EXPECT_EQ(c.last_probe_ok, std::nullopt);
         EXPECT_EQ(c.last_probe_msg, "");
       }},
      {"another model id clears it", stored_config(a),
       R"({"base_url":")" + a + R"(","model_id":"m2"})", 200,
       [](const AgentModelConfig& c) { EXPECT_EQ(c.last_probe_ok, std::nullopt); }},
      {"another protocol clears it", stored_config(a),
       R"({"base_url":")" + a + R"(","model_id":"m1","api":"responses"})", 200,
       [](const AgentModelConfig& c) { EXPECT_EQ(c.last_probe_ok, std::nullopt); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentApi api;
    if (row.stored) store_config(api, *row.stored);
    // For rows with nothing stored this is the state without a file, so the later comparison also
    // catches a refusal that created one.
    const auto before = api.settings_file();
    const auto r = api.send("PUT", "/api/agent/model", kAgentJson, row.body);
    // A wrong status ends the whole test, so later rows do not run; reading on would check a file
    // that the request may not have written.
    ASSERT_EQ(r.status, row.status) << r.body;
    if (row.status != 200) {
      if (!row.error.empty()) {
        EXPECT_EQ(r.body, refusal(row.error));
      }
      EXPECT_TRUE(r.body.starts_with(R"({"error":")")) << r.body;
      EXPECT_EQ(api.settings_file(), before);
      continue;
    }
    const auto saved = loaded(api);
    ASSERT_TRUE(saved);
    row.check(*saved);
    // The reply is the view of what was saved, editable.
    auto view = quarn_agent::store::view_model_config(saved);
    // view_model_config is given the config and knows nothing of the request, so the rights of
    // this loopback caller are added by hand before comparing.
    view.can_edit = view.can_apply_plan = true;
    EXPECT_EQ(r.body, quarn_core::record::to_compact(view));
    // The stored key begins with sk-, so this prefix in the reply would mean the key was sent
    // back.
    EXPECT_EQ(r.body.find("sk-"), std::string::npos);
  }
}

// The status tells which stage refused: 400 for text that is not JSON or a form that breaks a
// rule, 422 for a field of the wrong type, 413 for size and 403 for the caller.
TEST(AgentModelSettings, BadInputLeavesTheFileAlone) {
  struct Row {
    const char* name;
    AgentHeaders headers;
    std::string body;
    unsigned status;
    // Compared as a prefix. An empty string matches any reply, so such rows check the status
    // alone.
    std::string reply_start;
  };
  // The two large rows sit on either side of the size limit: 3 << 20 is 3,145,728 bytes and is cut
  // off with 413, while a key of 1,500,000 characters still gets through the reader and is refused
  // by the form's 4096-character rule.
  const Row rows[] = {
      {"not JSON", kAgentJson, "{", 400, "Failed to parse the request body as JSON"},
      {"a window that is text", kAgentJson, R"({"context_tokens":"x"})", 422,
       "Failed to deserialize the JSON body"},
      {"an unknown protocol", kAgentJson,
       R"({"base_url":"http://127.0.0.1:9/v1","model_id":"m1","api":"grpc"})", 400,
       R"({"error":")"},
      {"3 MiB", kAgentJson, std::string(3 << 20, ' '), 413, ""},
      {"a 1.5 MB key", kAgentJson,
       R"({"base_url":"http://127.0.0.1:9/v1","model_id":"m1","key":")" +
           std::string(1'500'000, 'k') + R"("})",
       400, R"({"error":"API Key 太长了，4096 个字符以内"})"},
      {"a LAN Host", json_with_host("192.168.1.20:8620"), kBody, 403, refusal(aa::kSaveNotLocal)},
      {"a foreign Host", json_with_host("evil.example"), kBody, 403, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentApi api;
    store_config(api, stored_config("http://127.0.0.1:9/v1"));
    const auto before = api.settings_file();
    const auto r = api.send("PUT", "/api/agent/model", row.headers, row.body);
    EXPECT_EQ(r.status, row.status) << r.body.substr(0, 200);
    EXPECT_TRUE(r.body.starts_with(row.reply_start)) << r.body.substr(0, 200);
    EXPECT_EQ(api.settings_file(), before);
  }
}

TEST(AgentModelSettings, DeleteClearsTheFile) {
  AgentApi api;
  // The view of an unconfigured service, in exact field order and with its defaults, such as
  // 128000 tokens and tool support on. A new or moved field in the view has to be repeated here.
  const std::string none_view =
      R"({"configured":false,"name":"","api":"chat-completions","target":"","model_id":"",)"
      R"("has_key":false,"allow_http":false,"supports_tools":true,"context_tokens":128000,)"
      R"("timeout_ms":null,"updated_at":"","last_probe_ok":null,"last_probe_msg":"",)"
      R"("can_edit":true,"can_apply_plan":true})";
  // Deleting when nothing is stored is no error and gives the same reply as a delete that removed
  // something.
  EXPECT_EQ(api.send("DELETE", "/api/agent/model").body, none_view);
  store_config(api, stored_config("http://127.0.0.1:9/v1"));
  const auto r = api.send("DELETE", "/api/agent/model");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, none_view);
  // The file itself must be gone, not merely emptied of its values.
  EXPECT_FALSE(api.settings_file());
}

// Two answers of the fake: the plain question and the one with a tool.
void answers_twice(FakeLlmServer& fake) {
  fake.enqueue_turn(ModelTurn::say({"好"}));
  fake.enqueue_turn(ModelTurn::say({"好"}));
}

const std::string kOk = R"({"ok":true,"accepts_tools":true,"message":"连接正常"})";

// Two fakes run in every row, one behind the stored address and one behind another, so the request
// counts show which service the probe chose.
TEST(AgentModelProbe, TestsTheStoredOrTheSubmittedService) {
  struct Row {
    const char* name;
    bool stored;
    AgentHeaders headers;
    std::string body;  // {other} stands for the other fake's address
    unsigned status;
    std::string reply;
    bool stored_fake_asked;
    bool other_fake_asked;
    bool written;  // the outcome went into the file
  };
  // In the first row the body "x" is not JSON; without a Content-Type it is ignored and the stored
  // settings are tested. The last two rows differ in the address alone: the outcome is written
  // when the tested service is the stored one.
  const Row rows[] = {
      {"no Content-Type: the stored settings", true, {}, "x", 200, kOk, true, false, true},
      {"nothing stored",
       false,
       {},
       "",
       400,
       refusal(halvane::settings_changes::kNothingToProbe),
       false,
       false,
       false},
      {"a body with only a key", true, kAgentJson, R"({"key":"sk-new"})", 200, kOk, true, false,
       true},
      {"a body naming another service", true, kAgentJson,
       R"({"base_url":"{other}","model_id":"m1","key":"sk-other"})", 200, kOk, false, true, false},
      {"a body naming the stored service", true, kAgentJson,
       R"({"base_url":"{stored}","model_id":"m1"})", 200, kOk, true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentApi api;
    FakeLlmServer mine;
    FakeLlmServer other;
    answers_twice(mine);
    answers_twice(other);
    // The stored outcome starts as a failure with tools off, so a row that expects a write must
    // see all three values flip; leaving the file as it was cannot pass.
    AgentModelConfig c = stored_config(mine.base_url());
    c.last_probe_ok = false;
    c.last_probe_msg = "上次失败";
    c.model.supports_tools = false;
    if (row.stored) store_config(api, c);
    const auto before = api.settings_file();
    std::string body = row.body;
    // The fakes' addresses exist once they are built, so the table holds markers. The lengths
    // passed to replace are those of the markers: 7 for {other}, 8 for {stored}.
    if (auto at = body.find("{other}"); at != std::string::npos)
      body.replace(at, 7, other.base_url());
    if (auto at = body.find("{stored}"); at != std::string::npos)
      body.replace(at, 8, mine.base_url());

    const auto r = api.send("POST", "/api/agent/model/probe", row.headers, body);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.reply);
    EXPECT_EQ(mine.request_count() > 0, row.stored_fake_asked);
    EXPECT_EQ(other.request_count() > 0, row.other_fake_asked);
    if (row.stored_fake_asked) {
      // The stored key, never the one the body brought.
      EXPECT_EQ(mine.requests().front().header("Authorization"), "Bearer sk-stored");
    }
    if (row.written) {
      const auto now = loaded(api);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->last_probe_ok, true);
      EXPECT_EQ(now->last_probe_msg, "连接正常");
      EXPECT_TRUE(now->model.supports_tools);
      // Writing a test outcome is not a save: the time of the last edit stays as stored.
      EXPECT_EQ(now->updated_at, "2025-12-31 10:00:00");
    } else {
      // A successful test of some other service says nothing about the stored one, so the file
      // stays as it was.
      EXPECT_EQ(api.settings_file(), before);
    }
  }
}

// A probe that began with the old settings must not put its outcome on the settings saved
// meanwhile.
TEST(AgentModelProbe, ASaveDuringTheTestWins) {
  AgentApi api;
  FakeLlmServer slow;
  FakeLlmServer next;
  auto first = FakeLlmServer::render_chat(ModelTurn::say({"好"}), false);
  // Holding back the head of the first answer for 1500 ms keeps the probe open long enough for the
  // save below to finish.
  first.delay_before_head = std::chrono::milliseconds(1500);
  slow.enqueue_raw(FakeLlmServer::kChatPath, first);
  slow.enqueue_turn(ModelTurn::say({"好"}));
  store_config(api, stored_config(slow.base_url()));

  // The thread has its own client, so its waiting request does not share one with the main thread.
  // The future is declared after the fakes and the api: should an assertion return early, its
  // destructor waits for the thread before they are destroyed.
  auto probing = std::async(std::launch::async, [&] {
    halvane_test::TestClient own(api.server.port());
    return own.request("POST", "/api/agent/model/probe");
  });
  // Wait until the test reached the fake, then save another service.
  for (int i = 0; i < 200 && slow.request_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait gives up after 200 rounds of 10 ms, about 2 s. Saving before the probe had reached
  // the fake would test a different order of events.
  ASSERT_GT(slow.request_count(), 0u);
  const std::string body =
      R"({"base_url":")" + next.base_url() + R"(","model_id":"m9","key":"sk-next"})";
  const auto put = api.send("PUT", "/api/agent/model", kAgentJson, body);
  ASSERT_EQ(put.status, 200u) << put.body;
  const auto probed = probing.get();
  // The caller still gets an ordinary answer; what is dropped is the write to the file.
  EXPECT_EQ(probed.status, 200u);

  const auto now = loaded(api);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->model.base_url, next.base_url());
  EXPECT_EQ(now->model.key, "sk-next");
  // The save cleared the old result because the address changed, so any value here would have come
  // from the late probe.
  EXPECT_EQ(now->last_probe_ok, std::nullopt);
  EXPECT_EQ(now->last_probe_msg, "");
}

}  // namespace
