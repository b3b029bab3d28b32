// POST /api/system/open-data-dir through the whole HTTP surface (peer
// stamping, cross-site check, router) with a synthetic connection peer, and
// a fake folder opener first on PATH that records how it was started.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/routes/app_router.hpp"
#include "server/api/open_data_dir.hpp"
#include "server/support/fake_opener.hpp"
#include "server/os/os_error.hpp"
#include "support/app/make_app_state.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane_test::EnvGuard;
using halvane_test::FakeOpener;
using halvane_test::reaped_soon;
using halvane::http::Request;
using halvane::http::Response;

// What descriptor 0 of the test process points to, read from Linux's /proc. The opener's own
// descriptor 0 is compared with this text.
std::string own_stdin() { return fs::read_symlink("/proc/self/fd/0").string(); }

// A descriptor opened without close-on-exec, as the server's sockets are.
class InheritableFile {
 public:
  // O_CLOEXEC is left out on purpose: the descriptor then survives an exec unless the code that
  // starts the opener closes it. If the file cannot be opened the value is -1, which ok() reports
  // and the destructor skips.
  explicit InheritableFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~InheritableFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor number and close it a second time, possibly after it was
  // given to another file.
  InheritableFile(const InheritableFile&) = delete;
  InheritableFile& operator=(const InheritableFile&) = delete;
  [[nodiscard]] bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The defaults form a request that is allowed: a loopback peer and a loopback Host. A row replaces
// one of them to make it refused. The header list is replaced as a whole, so an empty list sends
// no Host at all.
struct Call {
  std::string peer = "127.0.0.1:50000";
  std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:8620"}};
};

// The peer is set by hand because no socket is involved. Everything behind it is the real service,
// so a request may be answered before it reaches the handler.
Response send(std::shared_ptr<const halvane::AppState> state, const Call& call,
              std::string target) {
  auto service = halvane::routes::app_service(state);
  halvane::http::HeaderMap headers;
  for (const auto& [k, v] : call.headers) headers.add(k, v);
  Request request("POST", std::move(target), std::move(headers));
  request.set_peer(quarn_core::net::SocketAddress::parse(call.peer));
  return halvane_test::run_awaitable(service(request));
}

// Built from the handler's own constant, so the tests check that this refusal was given, not how
// it is worded.
std::string refusal_body() {
  return "{\"error\":\"" + std::string(halvane::api::kOpenDirRefusal) + "\"}";
}

TEST(OpenDataDir, RefusedRequestsTouchNothing) {
  struct Row {
    const char* name;
    Call call;
    std::string_view run_mode = "console";
    std::string body = refusal_body();
  };
  // The first four rows expect the handler's refusal. The foreign Origin row expects another text
  // with the same status 403, and that text is what shows that the cross-site check answered and
  // not the handler.
  const Row rows[] = {
      {"a peer on another computer", {.peer = "10.0.0.2:50000"}},
      {"a local peer naming another host", {.headers = {{"Host", "192.168.1.20:8620"}}}},
      {"a local peer without Host", {.headers = {}}},
      {"the server runs as a Windows service", {}, "windows_service"},
      {"a foreign Origin, stopped before routing",
       {.headers = {{"Host", "127.0.0.1:8620"}, {"Origin", "http://evil.example"}}},
       "console",
       "{\"error\":\"跨站请求被拒绝：http://evil.example\"}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir tmp;
    FakeOpener opener(tmp.root());
    // Declared after the opener and inside the loop, so PATH is restored before the opener object
    // goes and before the next row starts.
    EnvGuard path("PATH", opener.bin().string());
    const auto state = halvane_test::make_app_state(
        tmp, {.data_dir = tmp.root() / "fresh" / "data", .run_mode = row.run_mode});
    // Start-up made the history folder inside it; only the handler is watched here.
    fs::remove_all(state->data_dir);

    const auto reply = send(state, row.call, "/api/system/open-data-dir");
    EXPECT_EQ(reply.status(), 403u);
    EXPECT_EQ(reply.body_text(), row.body);
    // The handler stops before it creates the folder, so no opener follows.
    EXPECT_FALSE(fs::exists(state->data_dir));
    EXPECT_FALSE(opener.started());
  }
}

TEST(OpenDataDir, OpensTheFolderCreatingItFirst) {
  struct Row {
    const char* name;
    bool make_dir_first;
  };
  // Two rows that differ only in whether the folder is created explicitly before the request; the
  // expectations are the same for both.
  for (const Row row : {Row{"an existing data directory", true},
                        Row{"a data directory deleted meanwhile", false}}) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir tmp;
    FakeOpener opener(tmp.root());
    EnvGuard path("PATH", opener.bin().string());
    const auto state =
        halvane_test::make_app_state(tmp, {.data_dir = tmp.root() / "nested" / "数据"});
    if (row.make_dir_first) fs::create_directories(state->data_dir);
    // This file is open in the test process, which plays the server here, at the moment the opener
    // is started. If the descriptor leaked into the child, this path would appear in rec->held. It
    // therefore has to be opened before the request is sent.
    const fs::path marker = tmp.write("held-by-server", "x");
    InheritableFile held(marker);
    ASSERT_TRUE(held.ok());

    const auto reply = send(state, {}, "/api/system/open-data-dir");
    ASSERT_EQ(reply.status(), 200u) << reply.body_text();
    EXPECT_EQ(reply.body_text(), "{\"ok\":true,\"path\":\"" + state->data_dir.string() + "\"}");
    EXPECT_TRUE(fs::is_directory(state->data_dir));
    // The same text as the health reply shows.
    auto service = halvane::routes::app_service(state);
    Request health_request("GET", "/api/health");
    const auto health = halvane_test::run_awaitable(service(health_request));
    // Both replies are parsed before they are compared, so the values have to agree whatever
    // escaping the JSON text uses.
    EXPECT_EQ(nlohmann::json::parse(reply.body_text())["path"],
              nlohmann::json::parse(health.body_text())["data_dir"]);

    // The opener is a separate process and may still be running when the reply is there, so its
    // record has to be waited for. The ASSERT guards the dereferences below.
    const auto rec = opener.wait_record();
    ASSERT_TRUE(rec) << "the opener never ran";
    // Exactly one argument is expected, and the non-ASCII folder name has to arrive in it
    // unchanged and undivided.
    EXPECT_EQ(rec->args, std::vector<std::string>{state->data_dir.string()});
    // Standard input stays that of the parent, while both outputs go to /dev/null, so whatever the
    // opener prints cannot end up in the server's own output.
    EXPECT_EQ(rec->fd0, own_stdin());
    EXPECT_EQ(rec->fd1, "/dev/null");
    EXPECT_EQ(rec->fd2, "/dev/null");
    EXPECT_THAT(rec->held, testing::Not(testing::Contains(marker.string())))
        << "the opener inherited the server's descriptors";
    // A child that has ended stays a zombie until its parent waits for it, so the process that
    // starts the opener also has to collect it.
    EXPECT_TRUE(reaped_soon(rec->pid)) << "the opener was left a zombie";
  }
}

TEST(OpenDataDir, FailuresNameTheSystemError) {
  halvane_test::TempDir tmp;
  FakeOpener opener(tmp.root());
  const fs::path empty_bin = tmp.root() / "empty-bin";
  fs::create_directories(empty_bin);

  struct Row {
    const char* name;
    fs::path data_dir;
    fs::path path_var;
    std::string error;
    // Made a regular file once the state is built: start-up itself needs the
    // folder for the session store.
    fs::path becomes_file{};
  };
  // Each row makes one of the two steps fail. In the first a parent of the data directory is a
  // regular file, so creating the folder gives ENOTDIR. In the second the folder is fine but PATH
  // leads to an empty directory, so the program is not found and the error is ENOENT.
  const Row rows[] = {
      {"the data directory lies below a regular file", tmp.root() / "gone" / "data", opener.bin(),
       "无法访问数据目录：" + halvane::os::error_text(ENOTDIR), tmp.root() / "gone"},
      {"no opener on PATH", tmp.root() / "data", empty_bin,
       "打开数据目录失败：" + halvane::os::error_text(ENOENT)},
  };
  // Whatever start-up puts in the temporary folder stays inside this test's folder.
  const fs::path temp = tmp.root() / "tmp";
  fs::create_directories(temp);
  EnvGuard temp_dir("TMPDIR", temp.string());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EnvGuard path("PATH", row.path_var.string());
    const auto state = halvane_test::make_app_state(tmp, {.data_dir = row.data_dir});
    // This has to follow make_app_state, which needs the folder. The tree is removed first because
    // a file cannot take the place of a directory, and the path is made relative because tmp.write
    // is given names below the temporary root.
    if (!row.becomes_file.empty()) {
      fs::remove_all(row.becomes_file);
      tmp.write(fs::relative(row.becomes_file, tmp.root()), "x");
    }
    const auto reply = send(state, {}, "/api/system/open-data-dir");
    EXPECT_EQ(reply.status(), 500u);
    EXPECT_EQ(reply.body_text(), "{\"error\":\"" + row.error + "\"}");
    // This matters for the first row, where the fake opener is on PATH and could have run: a
    // failed folder creation must end the request before anything is started.
    EXPECT_FALSE(opener.started());
  }
}

}  // namespace
