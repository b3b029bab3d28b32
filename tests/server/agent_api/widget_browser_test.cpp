// Drawing pages in Debian's chromium, framed by a host page served by the
// same in-process server (so the frame would share its origin but for the
// page's sandbox): height reports, the chart library, SVG and PNG export, and
// a hostile page that tries to reach the console, the API, a socket and an
// image on another loopback port. Skips without Node, chromium or the
// console's playwright-core.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/widget/pages.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "server/agent_api/widget_page.hpp"
#include "server/app_state.hpp"
#include "server/routes/app_router.hpp"
#include "server/routes/route_table.hpp"
#include "server/support/router_harness.hpp"
#include "server/web/console_assets.hpp"
#include "support/app/make_app_state.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace core_json = quarn_core::json;
namespace w = quarn_agent::widget;

// Frames the page named by ?id=, with the sandbox attribute unless
// ?sandbox=0, and lists every message that frame posts.
constexpr std::string_view kHostPage = R"(<!doctype html><html><body><p id="secret">console-secret</p>
<iframe id="f" width="700" height="400"></iframe>
<script>
window.received = [];
const q = new URLSearchParams(location.search);
const f = document.getElementById('f');
if (q.get('sandbox') !== '0') f.setAttribute('sandbox', 'allow-scripts');
window.addEventListener('message', (e) => { if (e.source === f.contentWindow) window.received.push(e.data); });
window.ask = (data) => f.contentWindow.postMessage(data, '*');
f.src = '/api/agent/widgets/' + encodeURIComponent(q.get('id'));
</script></body></html>)";

// The asset points straight at the bytes of the page's string literal, which lives as long as the
// program, so nothing is copied or freed here.
const std::array<halvane::web::ConsoleAsset, 1> kHostAssets = {{
    {"widget-host.html",
     {reinterpret_cast<const unsigned char*>(kHostPage.data()), kHostPage.size()},
     {},
     std::nullopt,
     std::nullopt},
}};
const halvane::web::AssetTable kHostTable{kHostAssets};

// Counts the connections made to a loopback port nobody else uses.
class CountingListener {
 public:
  // The port is left at zero in the cleared address, so the kernel picks a free one, and
  // getsockname then reads it back. The thread starts last, when the socket is already listening.
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Bound to loopback only, so connections from other machines cannot add to the count.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 50 ms at a time, so the loop looks at the stop flag again even when nobody
        // connects. A plain blocking accept would leave the destructor's join hanging.
        if (::poll(&p, 1, 50) > 0) {
          const int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            // Counted on connect and closed without reading or answering, so an attempt shows up
            // here even if the page sees only a failure.
            ++accepted_;
            ::close(c);
          }
        }
      }
    });
  }
  // The order matters: raise the flag, join the thread, then close the socket. Closing first would
  // leave the thread polling a descriptor that is gone or already reused.
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // The flag and the count are atomic because the test's thread and the listener's thread both use
  // them.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Searches the PATH directories in order and returns the first executable match, or none. An unset
// PATH falls back to /usr/bin:/bin.
std::optional<fs::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    // With no further colon, find gives npos and min turns it into the end of the string. For
    // "/usr/bin:/bin" (13 characters) the pieces are 0 to 8 and 9 to 13; the next start, 14, ends
    // the loop.
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::nullopt;
}

// Gives null if the output is not an object, has no such row, or the row is not an object, so one
// null check in the test covers all three.
const core_json::Object* row_of(const core_json::Value& out, std::string_view name) {
  const core_json::Object* o = out.if_object();
  const core_json::Value* r = o ? o->find(name) : nullptr;
  return r ? r->if_object() : nullptr;
}

// Copies out the messages that are objects and drops anything else; a row without a message list
// gives an empty result.
std::vector<core_json::Object> messages_of(const core_json::Object& row) {
  std::vector<core_json::Object> out;
  if (const core_json::Value* m = row.find("messages"); m && m->is_array()) {
    for (const core_json::Value& v : m->as_array()) {
      if (const core_json::Object* o = v.if_object()) out.push_back(*o);
    }
  }
  return out;
}

// A whole number of the JSON the script prints, -1 for anything else.
long long whole(const core_json::Value* v) {
  // A missing field also gives -1, so a check for zero errors fails when the script reported no
  // count at all.
  if (v == nullptr) return -1;
  if (v->kind() == core_json::Kind::u64) return static_cast<long long>(v->as_u64());
  if (v->kind() == core_json::Kind::i64) return v->as_i64();
  return -1;
}

// A test calls serve first, since url needs the running server's port, then places its pages and
// hands the rows to run. The pages are files under the state's data directory, so they stay in
// place when the server is replaced.
class WidgetBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    node = on_path("node");
    chromium = on_path("chromium");
    web_dir = fs::path(HALVANE_TESTS_DIR).parent_path() / "web";
    // A skip in SetUp keeps the test body from running, which is why the rest of the fixture uses
    // node and chromium without checking them.
    if (!node) GTEST_SKIP() << "no node on PATH";
    if (!chromium) GTEST_SKIP() << "no chromium on PATH (scripts/debian-packages.txt)";
    if (!fs::exists(web_dir / "node_modules" / "playwright-core"))
      GTEST_SKIP() << "the console's packages (playwright-core) are not installed";
  }

  // The server, its model route counting what reaches it; `header_policy`
  // false strips the page route's policy header (the control row).
  void serve(bool header_policy) {
    auto routes = halvane::routes::routes_from(halvane::routes::route_table());
    // The model route is swapped for a counter, so a request that gets through is seen on the
    // server side whatever the page is told.
    halvane_test::route_named(routes, "halvane::agent_api::get_model").handler =
        [this](const halvane::AppState&, halvane::http::Request&)
        -> quarn_core::Async<halvane::http::Response> {
      ++model_hits;
      co_return halvane::http::Response::json(200, "{}");
    };
    if (!header_policy) {
      // Wraps the real handler and removes one header from its reply, so the control run differs
      // from the normal one in the policy alone.
      halvane_test::route_named(routes, "halvane::agent_api::get_widget").handler =
          [](const halvane::AppState& s, halvane::http::Request& r)
          -> quarn_core::Async<halvane::http::Response> {
        halvane::http::Response reply = co_await halvane::agent_api::get_widget(s, r);
        reply.headers().erase("Content-Security-Policy");
        co_return reply;
      };
    }
    halvane::routes::AppRoutes app;
    app.api = std::move(routes);
    // The host page is served as a console asset by the same server as the widgets, which gives
    // both the same origin.
    app.assets = &kHostTable;
    app.machine_name = [] { return std::string("plant-pc"); };
    // Replaces any earlier server, so a test can call serve twice. URLs must be built after the
    // latest call, because the port can change.
    server = std::make_unique<halvane_test::TestServer>(
        halvane::routes::app_service(state, std::move(app)));
  }

  // Writes a page as it is, past the drawing checks.
  void place(std::string_view id, std::string_view fragment) {
    // The id becomes the file name and the fragment is wrapped into a full page. The path written
    // below and this directory must be the same place, or the page route would not find the file.
    fs::create_directories(widgets);
    const std::string page = w::document(id, fragment);
    tmp.write(fs::path("data") / "widgets" / (std::string(id) + ".html"), page);
  }

  // The sandbox argument ends up in the query, where the host page leaves the attribute off only
  // for "0". The id goes in unescaped, so it has to be plain URL text.
  std::string url(std::string_view id, bool sandbox = true) const {
    return fmt::format("http://127.0.0.1:{}/widget-host.html?id={}&sandbox={}", server->port(), id,
                       sandbox ? 1 : 0);
  }

  // Passes the whole plan to the script as one JSON argument and parses what it prints. A bad exit
  // code or unreadable output is recorded as a failure without stopping the test, and unreadable
  // output gives a default value.
  core_json::Value run(const core_json::Value& plan) {
    halvane_test::ProcessSpec spec;
    spec.program = *node;
    spec.args = {(fs::path(HALVANE_TESTS_DIR) / "server" / "agent_api" / "browser" / "widget_frames.mjs")
                     .string(),
                 web_dir.string(), chromium->string(), core_json::to_compact(plan)};
    // HOME points into the test's temporary directory, so files the browser writes there do not
    // land in the user's own home.
    spec.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", tmp.home().string()}};
    fs::create_directories(tmp.home());
    spec.timeout = std::chrono::seconds(90);
    const halvane_test::ProcessResult r = halvane_test::run_process(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto out = core_json::parse(r.out);
    EXPECT_TRUE(out) << r.out << r.err;
    return out ? std::move(*out) : core_json::Value();
  }

  // The next three members depend on each other in this order: the state is made from the
  // temporary directory, and the widgets path from the state.
  halvane_test::TempDir tmp;
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(tmp);
  fs::path widgets = state->data_dir / "widgets";
  std::unique_ptr<halvane_test::TestServer> server;
  // Raised in the route's handler and read by the test, hence atomic.
  std::atomic<int> model_hits{0};
  std::optional<fs::path> node, chromium;
  fs::path web_dir;
};

TEST_F(WidgetBrowser, ChartsAndVectorDrawingsReportAndExport) {
  serve(true);
  place("svg", R"(<svg viewBox="0 0 680 200" width="100%" role="img" xmlns="http://www.w3.org/2000/svg"><title>t</title><rect class="box" x="40" y="40" width="200" height="56"/><text class="th" x="140" y="68">泵</text></svg>)");
  core_json::Array rows;
  // This row waits for one height report and asks for two exports. The tokens come back with the
  // exports, which is how the loop below tells the SVG from the PNG.
  rows.push_back(core_json::Object{{"name", "svg"},
                              {"url", url("svg")},
                              {"wait", core_json::Object{{"key", "tessalyWidgetHeight"}, {"count", 1}}},
                              {"asks", core_json::Array{core_json::Object{{"token", "t-svg"}, {"format", "svg"}},
                                                   core_json::Object{{"token", "t-png"}, {"format", "png"}}}}});
  // Without the embedded library the chart row is left out, and the SVG row still runs.
  const bool charts = w::chart_library_embedded();
  if (charts) {
    place("chart", R"(<div style="position:relative;width:100%;height:300px"><canvas id="c1" role="img" aria-label="产量">产量</canvas></div><script>new Chart(document.getElementById('c1'),{type:'bar',data:{labels:['一线','二线'],datasets:[{data:[3,5],backgroundColor:'#378ADD'}]},options:{responsive:true,maintainAspectRatio:false,plugins:{legend:{display:false}}}});</script>)");
    rows.push_back(core_json::Object{{"name", "chart"},
                                {"url", url("chart")},
                                {"wait", core_json::Object{{"key", "tessalyWidgetHeight"}, {"count", 1}}}});
  }
  const core_json::Value out = run(core_json::Object{{"rows", std::move(rows)}});

  const core_json::Object* svg = row_of(out, "svg");
  ASSERT_NE(svg, nullptr);
  bool height = false;
  std::string svg_data, png_data;
  // Messages are sorted by their keys and not by position, so the order of the height report and
  // the exports does not matter.
  for (const core_json::Object& m : messages_of(*svg)) {
    if (const core_json::Value* h = m.find("tessalyWidgetHeight")) {
      EXPECT_GT(whole(h), 0);
      // The page reports vector true for an SVG drawing; the canvas chart further down must report
      // false.
      EXPECT_EQ(*m.find("vector"), core_json::Value(true));
      height = true;
    }
    const core_json::Value* token = m.find("tessalyExported");
    const core_json::Value* data = m.find("data");
    // The conditional picks the string to assign to: token "t-svg" fills svg_data, any other token
    // fills png_data.
    if (token && data && data->is_string()) (token->as_string() == "t-svg" ? svg_data : png_data) = data->as_string();
    if (token && m.find("error")) ADD_FAILURE() << core_json::to_compact(core_json::Value(m));
  }
  EXPECT_TRUE(height);
  // The export must be an XML document that stands on its own, with its declaration, while the PNG
  // arrives as a data URL. An export that never came leaves its string empty and fails here too.
  EXPECT_TRUE(svg_data.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << svg_data.substr(0, 80);
  EXPECT_NE(svg_data.find("viewBox=\"0 0 680 200\""), std::string::npos) << svg_data.substr(0, 300);
  EXPECT_TRUE(png_data.starts_with("data:image/png;base64,")) << png_data.substr(0, 80);
  EXPECT_EQ(whole(svg->find("tw_errors")), 0);

  // The skip stands after the SVG checks, so they count even in a build without the chart library.
  if (!charts) GTEST_SKIP() << "built without Node: no chart library";
  const core_json::Object* chart = row_of(out, "chart");
  ASSERT_NE(chart, nullptr);
  bool reported = false;
  for (const core_json::Object& m : messages_of(*chart)) {
    if (const core_json::Value* h = m.find("tessalyWidgetHeight")) {
      EXPECT_GT(whole(h), 0);
      EXPECT_EQ(*m.find("vector"), core_json::Value(false));
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(whole(chart->find("tw_errors")), 0);
}

// Framed without the sandbox attribute, so only the reply's own policy keeps
// the page out; with that header stripped the page does read the console.
TEST_F(WidgetBrowser, HostilePageReachesNothing) {
  // Made first, because its port is written into the page's text.
  CountingListener q;
  // The text is a format string: doubled braces come out as single ones, and {0} is the listener's
  // port, used by both the socket and the image. Each of the four probes posts its outcome under
  // its own key.
  const std::string hostile = fmt::format(R"(<div>x</div><script>
const post = (k, v) => parent.postMessage({{hostile: k, outcome: v}}, '*');
try {{ post('parent', 'read:' + parent.document.getElementById('secret').textContent); }} catch (e) {{ post('parent', 'threw'); }}
fetch('/api/agent/model').then((r) => post('fetch', 'status:' + r.status), () => post('fetch', 'rejected'));
try {{ const ws = new WebSocket('ws://127.0.0.1:{0}/'); ws.onopen = () => post('socket', 'open'); ws.onerror = () => post('socket', 'failed'); }} catch (e) {{ post('socket', 'failed'); }}
const img = new Image(); img.onload = () => post('image', 'loaded'); img.onerror = () => post('image', 'error'); img.src = '//127.0.0.1:{0}/x'; document.body.appendChild(img);
</script>)",
                                          q.port());
  // Runs the page once on a fresh server and returns the outcomes by probe name. A probe that
  // never answered has no entry, so the comparison of the whole map catches it.
  const auto outcomes = [&](bool header_policy) {
    serve(header_policy);
    place("hostile", hostile);
    core_json::Array rows;
    rows.push_back(core_json::Object{{"name", "hostile"},
                                {"url", url("hostile", false)},
                                {"wait", core_json::Object{{"key", "hostile"}, {"count", 4}}}});
    const core_json::Value out = run(core_json::Object{{"rows", std::move(rows)}});
    std::map<std::string, std::string> got;
    if (const core_json::Object* row = row_of(out, "hostile")) {
      for (const core_json::Object& m : messages_of(*row)) {
        const core_json::Value* k = m.find("hostile");
        const core_json::Value* v = m.find("outcome");
        if (k && v && k->is_string() && v->is_string()) got[k->as_string()] = v->as_string();
      }
    }
    return got;
  };
  EXPECT_EQ(outcomes(true), (std::map<std::string, std::string>{
                                {"parent", "threw"}, {"fetch", "rejected"}, {"socket", "failed"}, {"image", "error"}}));
  // The page's own word is not enough, since a fetch can be rejected after the server has already
  // handled it. This must come before the control run, whose probes may reach the route.
  EXPECT_EQ(model_hits.load(), 0);
  // The listener closes each connection at once, so a socket or image that did connect would also
  // report failure. Only a count of zero shows that neither left the page.
  EXPECT_EQ(q.accepted(), 0);
  // The control: the same page without the header reads the console's DOM.
  EXPECT_EQ(outcomes(false)["parent"], "read:console-secret");
}

}  // namespace
