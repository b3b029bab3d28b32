// Drawing pages through the real router on loopback: the page with its
// headers, the refusals, and a drawing made by a model in a chat turn whose
// card outlives its pruned page.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/store/model_config.hpp"
#include "agent/store/session_store.hpp"
#include "agent/widget/pages.hpp"
#include "agent/widget/widget_tools.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "server/agent_api/widget_page.hpp"
#include "server/app_state.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/fixture_assets.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_llm_server.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace core_json = quarn_core::json;
namespace w = quarn_agent::widget;
using halvane_test::FakeLlmServer;
using halvane_test::ModelTurn;

// The default drawing for save() and the one the fake model sends. It is full of double quotes, so
// on the chat path it has to survive being written into JSON, while the page test expects it back
// unescaped inside the document.
constexpr std::string_view kSvg =
    R"(<svg viewBox="0 0 680 120" role="img"><title>t</title><rect class="box" x="40" y="40" width="80" height="44"/></svg>)";
// The refusal is compared byte for byte. One text serves for unknown and malformed ids alike, so a
// caller can't tell from the reply which of the two it sent.
constexpr std::string_view kMissingBody =
    R"({"error":"找不到该画图记录（系统最多保留最近 50 张对话画图）"})";

// The members depend on each other in the order they are declared: the state is built on the
// directory and the clock, and the page folder is read from the state. The server comes last, so
// it is destroyed first, while what it serves still exists.
class WidgetRoute : public ::testing::Test {
 protected:
  // The server is made in the body because the member initialisers have run by then, so the state
  // it is handed is complete.
  WidgetRoute() {
    halvane::routes::AppRoutes routes;
    routes.assets = &halvane_test::fixture_console_assets;
    routes.machine_name = [] { return std::string("plant-pc"); };
    server = std::make_unique<halvane_test::TestServer>(
        halvane::routes::app_service(state, std::move(routes)));
  }

  // A new client is opened for each request, so a connection closed by one refusal can't disturb
  // the next. The id goes into the path as given, which lets a test send percent escapes of its
  // own.
  halvane_test::HttpReply get(std::string_view id,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    halvane_test::TestClient client(server->port());
    return client.request("GET", fmt::format("/api/agent/widgets/{}", id), std::move(headers));
  }

  // Writes a page directly into the folder, without a request. A page id begins with the clock's
  // milliseconds, so the clock moves on by one after each save and equal titles still get
  // different ids. A failed save is recorded and gives an empty widget.
  w::SavedWidget save(std::string_view title, std::string_view code = kSvg) {
    auto saved = w::save_in(widgets, title, code, clock);
    EXPECT_TRUE(saved);
    clock.advance(1ms);
    return saved ? *saved : w::SavedWidget{};
  }

  halvane_test::TempDir dir;
  // The chat test expects this very number at the front of its drawing's id, so the two must be
  // changed together.
  halvane_test::ManualClock clock{1'767'225'600'000};
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(dir, {.clock = &clock});
  // save() and the route meet only through this folder; a different path here would turn the page
  // requests into 404s.
  std::filesystem::path widgets = state->data_dir / "widgets";
  std::unique_ptr<halvane_test::TestServer> server;
};

TEST_F(WidgetRoute, ServesThePageSandboxed) {
  const w::SavedWidget saved = save("产线 A");
  const auto reply = get(saved.id);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.header("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(reply.header("Content-Security-Policy"),
            "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src "
            "'unsafe-inline'; img-src data:; font-src data:; form-action 'none'; base-uri 'none'");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
  // The whole body must equal what document() builds from the same title and code, so the route
  // may neither add to the page nor alter it.
  EXPECT_EQ(reply.body, w::document("产线 A", kSvg));
  // The page keeps its own meta policy beside the header's.
  EXPECT_NE(reply.body.find("<meta http-equiv=\"Content-Security-Policy\""), std::string::npos);
}

TEST_F(WidgetRoute, UnknownAndRefusedIdsAre404) {
  const w::SavedWidget saved = save("x");
  // A directory that carries a page's file name: a check that the path merely exists would accept
  // it, so the route has to want a regular file.
  std::filesystem::create_directories(widgets / "folder.html");
  // Several ids are built round a page that does exist, with a dot in front, the extension added
  // or an encoded backslash before it. They must not be tidied up into the good id. The escapes
  // decode to a colon and a backslash.
  for (const std::string& id : {std::string("nope"), std::string("a..b"), std::string("folder"),
                               std::string(".") + saved.id, saved.id + ".html", std::string("a%3Ab"),
                               std::string("a%5C") + saved.id}) {
    const auto reply = get(id);
    EXPECT_EQ(reply.status, 404u) << id;
    EXPECT_EQ(reply.header("Content-Type"), "application/json") << id;
    EXPECT_EQ(reply.body, kMissingBody) << id;
  }
}

TEST_F(WidgetRoute, HostRuleStandsBeforeThePage) {
  const w::SavedWidget saved = save("x");
  // The id is good and its page exists, so the 403 can only come from the Host header, and the
  // body must not carry the drawing along.
  const auto foreign = get(saved.id, {{"Host", "evil.example"}});
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.body.find("<svg"), std::string::npos);
  // No local rule: a page asked for from another computer's address is served.
  const auto lan = get(saved.id, {{"Host", "192.168.1.20:8620"}});
  EXPECT_EQ(lan.status, 200u) << lan.body;
}

// A model draws in a chat turn: the event names the new page, the card is
// stored with the answer, and after 50 later drawings the page is gone while
// the card stays.
TEST_F(WidgetRoute, ModelDrawingBecomesACardThatOutlivesItsPage) {
  FakeLlmServer llm;
  quarn_agent::model::AgentModelConfig c;
  c.model.id = "default";
  c.model.api = "chat-completions";
  c.model.base_url = llm.base_url();
  c.model.model_id = "fake-model";
  c.model.key = "k";
  c.model.supports_tools = true;
  c.model.timeout_ms = 5000;
  // Stored before the chat request, in the data directory of the state that the server runs on, so
  // the turn goes to the fake model.
  ASSERT_TRUE(quarn_agent::store::save_model_config(state->data_dir, c));

  ModelTurn draw;
  // Tool arguments travel as JSON text inside the model's reply, so the object is written out with
  // to_compact, which also escapes the quotes of the drawing.
  const core_json::Value draw_args =
      core_json::Object{{"title", "近7日OEE对比"}, {"widget_code", std::string(kSvg)}};
  draw.tool_calls.push_back({"call-1", "show_widget", core_json::to_compact(draw_args)});
  // Two turns are queued because a drawing takes two model calls: the first asks for the tool, the
  // second answers once the tool's result is known.
  llm.enqueue_turn(std::move(draw));
  llm.enqueue_turn(ModelTurn::say({"如图"}));

  halvane_test::TestClient client(server->port());
  const auto reply = client.request("POST", "/api/agent/chat", {{"Content-Type", "application/json"}},
                                    R"({"message":"画一张图"})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // The id can be written down beforehand: the clock's starting value, a hyphen and the title.
  // This holds only while no save() has moved the clock.
  const std::string id = "1767225600000-近7日OEE对比";
  EXPECT_NE(reply.body.find(fmt::format(R"(data: {{"type":"widget","widget":{{"id":"{}","title":"近7日OEE对比"}}}})", id)),
            std::string::npos)
      << reply.body;
  // The model read the exact result text.
  const auto requests = llm.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The tool's result is itself JSON text with its keys in alphabetical order. In the second
  // request it sits inside a string, so the search below is for its quoted and escaped form.
  const std::string result = fmt::format(
      R"({{"note":"{}","ok":true,"summary":"已绘制「近7日OEE对比」","title":"近7日OEE对比","widget_id":"{}"}})",
      w::kShownNote, id);
  EXPECT_NE(requests[1].body.find(core_json::to_compact(core_json::Value(result))), std::string::npos)
      << requests[1].body;
  // The page is there before the later saves, which shows that the 404 further down comes from
  // pruning.
  EXPECT_EQ(get(id).status, 200u);

  // Puts the later drawings clearly after the model's. With 50 of them the folder would hold 51,
  // one above the limit, and the oldest has to go.
  clock.advance(1s);
  for (int i = 0; i < 50; ++i) save("later");
  EXPECT_EQ(get(id).status, 404u);
  auto sessions = state->agent->sessions->list_sessions();
  ASSERT_TRUE(sessions && sessions->size() == 1u);
  auto detail = state->agent->sessions->get_session(sessions->front().id);
  ASSERT_TRUE(detail && *detail);
  const auto& messages = (*detail)->messages;
  // The user's text and the answer. The tool call and its result do not count as messages of their
  // own, and the card hangs on the answer.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].widgets,
            (std::vector<quarn_agent::store::WidgetCardRecord>{{id, "近7日OEE对比"}}));
}

}  // namespace
