// GET /api/project/export over the real router on loopback (the query, the
// local-request check, the headers, the package in the body, failures), and
// the file stream under it through the connection layer: a complete download,
// an abandoned one, a read error and a stop during a download.

#include <gtest/gtest.h>
#include <zip.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/os/os_error.hpp"
#include "core/sqlite/connection.hpp"
#include "server/app_state.hpp"
#include "server/backup/package_reader.hpp"
#include "server/backup_api/export_project.hpp"
#include "server/backup_api/stream_file.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/raw_conn.hpp"
#include "server/support/router_harness.hpp"
#include "server/support/serve_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/manual_clock.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sqlite = quarn_core::sqlite;
using halvane::backup_api::DownloadFile;
using halvane_test::HttpReply;
using namespace std::chrono_literals;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Compared byte for byte with the packaged entry later, so an export that reformatted the JSON
// would fail.
constexpr const char* kTags = R"([{"name":"t1"}])";

// The ASSERT macros return from the function they stand in, so it has to be void, and a failure
// here ends this helper, not its caller.
void make_db(const fs::path& path) {
  fs::create_directories(path.parent_path());
  auto db = sqlite::Connection::open(path, sqlite::OpenFlags::read_write | sqlite::OpenFlags::create);
  ASSERT_TRUE(db) << db.error().joined();
  ASSERT_TRUE(db->execute_batch("CREATE TABLE v(n INTEGER); INSERT INTO v VALUES(1)"));
}

// With an `error_code` a missing folder yields the end iterator instead of an exception, so a
// folder that was never made and an empty one both give an empty list.
std::vector<std::string> download_names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Entry names of a zip held in memory.
std::vector<std::string> zip_names(const std::string& bytes) {
  std::vector<std::string> out;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which stays with the caller's string and must
  // outlive the archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  EXPECT_NE(za, nullptr) << zip_error_strerror(&error);
  // The archive takes over `src` only when the open succeeds. After a failed open the source is
  // still ours to free; after a good one `zip_close` releases it, and freeing it here as well
  // would be a double free.
  if (!za) {
    if (src) zip_source_free(src);
    zip_error_fini(&error);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
    out.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
  zip_close(za);
  zip_error_fini(&error);
  return out;
}

// Databases sit under `data/` in a package. An unreadable zip also gives false, but `zip_names`
// has recorded a failure by then.
bool has_data_entry(const std::string& zip) {
  for (const std::string& name : zip_names(zip))
    if (name.starts_with("data/")) return true;
  return false;
}

// One server over a data directory with a project and an alarm database, on
// a clock that reads 2026-01-01 08:00 local time.
struct Served {
  // The order of the members matters. The state holds a pointer to `clock` and works in `dir`, and
  // the server runs on the state, so destruction in reverse stops the server first and removes the
  // directory last.
  halvane_test::TempDir dir;
  halvane_test::ManualClock clock;
  std::shared_ptr<halvane::AppState> state;
  std::unique_ptr<halvane_test::TestServer> server;

  Served() {
    // Paths given to `write` start at the temp root, where `data` is the data directory. The
    // database below therefore lands in a second `data` inside it. Both exist before the state is
    // made.
    dir.write("data/project/tags.json", kTags);
    make_db(dir.data_dir() / "data/alarms.sqlite");
    state = halvane_test::make_app_state(dir, {.clock = &clock});
    server = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state));
  }
  [[nodiscard]] fs::path temp() const { return dir.data_dir() / ".export-tmp"; }
  // A new client for every call, so no request depends on a connection that an earlier one left
  // behind.
  HttpReply get(std::string_view target, Headers headers = {}) {
    halvane_test::TestClient client(server->port());
    return client.request("GET", target, std::move(headers));
  }
};

TEST(ExportDownload, TheQueryDecidesTheDatabasesOrIsRefusedBeforeAnythingIsBuilt) {
  struct Row {
    const char* query;
    unsigned status;
    bool data;
  };
  // The value is read as a small number and just 1 adds the databases, so 2 is accepted and means
  // no. 256 is one more than eight bits hold and `true` is not a number, so both are refused. A
  // repeated key is refused even when its values agree.
  const std::vector<Row> rows = {
      {"", 200, false},
      {"?with_data=0", 200, false},
      {"?with_data=2", 200, false},
      {"?with_data=1", 200, true},
      {"?with_data=true", 400, false},
      {"?with_data=256", 400, false},
      {"?with_data=1&with_data=1", 400, false},
  };
  // Shared by all the rows, so a package left by one row would also show up in the checks of the
  // next.
  Served s;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    const HttpReply r = s.get(std::string("/api/project/export") + row.query);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 200) {
      EXPECT_EQ(has_data_entry(r.body), row.data);
    } else {
      EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    }
    // Looked at straight after the reply, with no wait: the package must be gone by the time the
    // client has the whole body. For a refused query the folder may not exist, which reads as
    // empty.
    EXPECT_EQ(download_names_in(s.temp()), std::vector<std::string>{}) << "nothing stays behind";
  }
}

TEST(ExportDownload, TheReplyAnnouncesItsLengthAndDownloadNameAndCarriesThePackage) {
  Served s;
  const HttpReply first = s.get("/api/project/export?with_data=1");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/zip");
  // The size is known before the first byte goes out, so the reply carries a length and is not
  // chunked.
  EXPECT_EQ(first.header("Content-Length"), std::to_string(first.body.size()));
  EXPECT_EQ(first.header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(first.header("Content-Disposition"),
            R"(attachment; filename="quarn-project-20260101-0800.quarn.zip")");
  auto opened = halvane::backup::open_package(first.body);
  ASSERT_TRUE(opened) << opened.error().joined();
  // Keys in `files` are relative to the project folder, hence no `project/` in front.
  EXPECT_EQ(opened->files.at("tags.json"), kTags);
  EXPECT_TRUE(opened->manifest.includes_data);

  // The same minute gives the same name; the packages were files of their own.
  s.clock.advance(59s);
  const HttpReply second = s.get("/api/project/export");
  EXPECT_EQ(second.header("Content-Disposition"), first.header("Content-Disposition"));
  halvane::backup::ExportOptions options{.clock = &s.clock};
  // Built without the HTTP layer, because a finished download deletes its file. Nothing streams
  // these two, so both stay on disk and their paths and size can be compared, though they share a
  // clock reading and a data directory.
  auto a = halvane_test::run_awaitable(
      halvane::backup_api::build_export_download(s.dir.data_dir(), false, options));
  auto b = halvane_test::run_awaitable(
      halvane::backup_api::build_export_download(s.dir.data_dir(), false, options));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->size, fs::file_size(a->path));
}

TEST(ExportDownload, OnlyARequestFromThisComputerGetsThePackage) {
  Served s;
  // The connection is loopback here too; the Host header alone makes the request count as foreign.
  const HttpReply foreign = s.get("/api/project/export?with_data=1", {{"Host", "192.168.1.20:8620"}});
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.body, R"({"error":"导出工程只能在服务所在电脑上操作"})");
  EXPECT_FALSE(fs::exists(s.temp())) << "nothing was built for a refused request";
  // Sends a Host explicitly as well, which shows that its value decides and not its presence.
  const HttpReply local = s.get("/api/project/export?with_data=1",
                                {{"Host", fmt::format("127.0.0.1:{}", s.server->port())}});
  EXPECT_EQ(local.status, 200u) << local.body;
}

TEST(ExportDownload, AFailedExportAnswers500WithTheWholeChain) {
  Served s;
  // A plain file occupies the path of the export folder, so the folder cannot be made.
  s.dir.write("data/.export-tmp", "a file where the folder belongs");
  const HttpReply r = s.get("/api/project/export");
  EXPECT_EQ(r.status, 500u);
  // Which of the two errors comes back depends on the step that meets the file first, so either is
  // accepted. The text around it is fixed.
  EXPECT_TRUE(r.body == fmt::format(R"({{"error":"导出失败：{}"}})", std::strerror(EEXIST)) ||
              r.body == fmt::format(R"({{"error":"导出失败：{}"}})", std::strerror(ENOTDIR)))
      << r.body;
}

// A file of `size` bytes read from memory; `fail_after` reads succeed before
// each further read fails. Counts its release.
class FakeFile final : public DownloadFile {
 public:
  // A negative `fail_after` means reads never fail. `released` is shared because the stream owns
  // this object and destroys it while the test is still watching the flag.
  FakeFile(std::uint64_t size, int fail_after, std::shared_ptr<std::atomic<bool>> released)
      : size_(size), fail_after_(fail_after), released_(std::move(released)) {}
  ~FakeFile() override { *released_ = true; }

  quarn_core::Result<std::size_t> read_some(char* into, std::size_t max) override {
    // With `fail_after` 1, the first call compares 0 with 1 and succeeds, and the second compares
    // 1 with 1 and returns EIO. Calls are not counted when the limit is negative.
    if (fail_after_ >= 0 && reads_++ >= fail_after_)
      return std::unexpected(quarn_core::os::error(EIO));
    // Never more than what is left, so `given_` cannot pass `size_` and the subtraction cannot
    // wrap. Once everything is given the result is 0, the end of the file. The cast is sound
    // because the value is at most `max`.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, size_ - given_));
    std::memset(into, 'z', n);
    given_ += n;
    return n;
  }

 private:
  std::uint64_t size_;
  std::uint64_t given_ = 0;
  int fail_after_;
  int reads_ = 0;
  std::shared_ptr<std::atomic<bool>> released_;
};

// /file streams `path` itself; /fake streams a fake file of `fake_size`
// bytes named `path`; /ping answers at once.
struct Streams {
  fs::path path;
  std::uint64_t fake_size = 0;
  int fail_after = -1;
  // Set once and never cleared, so one `Streams` can watch the release of one fake file.
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);

  // The handler captures `this`, so a `Streams` must outlive the server that runs it. The tests
  // declare it before the server for that reason.
  halvane::http::Service service() {
    return [this](halvane::http::Request& req) -> quarn_core::Async<halvane::http::Response> {
      if (req.path() == "/file") {
        // Opening and sizing the file touch the disk, so they go through `run_blocking` and do not
        // hold up the thread that serves connections.
        auto file = co_await quarn_core::run_blocking(
            [this] { return halvane::backup_api::open_download_file(path); });
        const auto size = co_await quarn_core::run_blocking([this] { return fs::file_size(path); });
        co_return halvane::http::Response::stream(
            200, halvane::backup_api::stream_file(std::move(*file), path, size));
      }
      if (req.path() == "/fake") {
        // The body comes from memory, yet `path` still goes to the stream: the small file there
        // shows whether the stream deletes what it was given. `fake_size` is the length announced.
        auto file = std::make_unique<FakeFile>(fake_size, fail_after, released);
        co_return halvane::http::Response::stream(
            200, halvane::backup_api::stream_file(std::move(file), path, fake_size));
      }
      co_return halvane::http::Response::text(200, "pong");
    };
  }
};

// Starts with the line break that ends the request line. `Connection: close` makes the server end
// the connection after the reply, so a reader can simply read to the end.
constexpr std::string_view kClosing = "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// If the blank line never came, the whole reply counts as head, which makes failure messages
// useful.
std::string head_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n")); }
std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

TEST(FileStream, ACompleteDownloadIsTheFileByteForByteAndDeletesIt) {
  halvane_test::TempDir dir;
  Streams streams;
  // Three whole chunks and a short one.
  const std::string bytes = halvane_test::pattern_body(3 * 65'536 + 1234);
  streams.path = dir.write("export.zip", bytes);
  halvane_test::TestServer server(streams.service());
  halvane_test::TestClient client(server.port());
  const HttpReply r = client.request("GET", "/file");
  EXPECT_EQ(r.status, 200u);
  // 3 × 65536 + 1234 = 197842 bytes.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt);
  // Compared inside EXPECT_TRUE so that a mismatch prints a size and not two bodies of nearly 200
  // kB.
  EXPECT_TRUE(r.body == bytes) << r.body.size();
  EXPECT_FALSE(fs::exists(streams.path));
  // Sent through the same client: the connection can be used again only if the body ended exactly
  // at the announced length.
  EXPECT_EQ(client.request("GET", "/ping").body, "pong") << "the connection is kept";
}

TEST(FileStream, AReadErrorCutsTheTransferAndDeletesTheFile) {
  halvane_test::TempDir dir;
  Streams streams;
  streams.path = dir.write("export.zip", "on disk");
  // 262144 bytes announced, while the second read fails, so a quarter of them can be sent.
  streams.fake_size = 4 * 65'536;
  streams.fail_after = 1;
  halvane_test::TestServer server(streams.service());
  halvane_test::RawConn conn(server.port());
  ASSERT_TRUE(conn.send(std::string("GET /fake HTTP/1.1") + std::string(kClosing)));
  // The status and length have already gone out when the read fails, so closing early is the one
  // way left to tell the client.
  const auto got = conn.read_until_close(5s);
  EXPECT_TRUE(got.closed);
  EXPECT_NE(head_of(got.bytes).find("Content-Length: 262144"), std::string::npos) << head_of(got.bytes);
  EXPECT_EQ(body_of(got.bytes).size(), 65'536u) << "one chunk, then the cut";
  // A read error deletes the file as a complete download does; a client that goes away leaves it,
  // as the next test shows.
  EXPECT_FALSE(fs::exists(streams.path));
}

TEST(FileStream, AnAbandonedDownloadLeavesTheFileAndServingGoesOn) {
  halvane_test::TempDir dir;
  Streams streams;
  streams.path = dir.write("export.zip", "on disk");
  streams.fake_size = 1ULL << 30;  // far more than the socket buffers hold
  halvane_test::TestServer server(streams.service());
  {
    halvane_test::RawConn conn(server.port());
    ASSERT_TRUE(conn.send(std::string("GET /fake HTTP/1.1") + std::string(kClosing)));
    std::string bytes;
    // The run of z's is found in the body, so the stream is known to be under way when the
    // connection closes.
    ASSERT_TRUE(conn.read_until("zzzz", 5s, bytes));
  }  // closed after the first bytes
  // Polls for up to 5 seconds, since the server learns of the closed connection in its own time.
  // The file is looked at after the release, when the stream can no longer delete it.
  for (int i = 0; i < 500 && !*streams.released; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*streams.released) << "the stream was not let go";
  EXPECT_TRUE(fs::exists(streams.path)) << "left for the sweep";
  halvane_test::TestClient client(server.port());
  EXPECT_EQ(client.request("GET", "/ping").body, "pong");
}

// A stop ends a download within the drain limit: one still being read is
// cut at once (fewer bytes than announced); one nobody reads, whose write is
// stuck on full socket buffers, when the limit runs out.
TEST(FileStream, AStopEndsADownloadWithinTheDrainLimit) {
  constexpr auto kLimit = 1500ms;
  struct Row {
    const char* name;
    bool reads;
    std::chrono::milliseconds within;
    std::chrono::milliseconds at_least;
  };
  // The reading client has to be cut in 700 ms, well below the 1500 ms limit, so waiting out the
  // limit would fail. The other must take from 1400 to 2500 ms: an earlier return would mean the
  // stuck write was not given its time.
  const std::vector<Row> rows = {
      {"a client that reads is cut at once", true, 700ms, 0ms},
      {"a client that reads nothing is cut at the limit", false, kLimit + 1000ms,
       kLimit - 100ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir dir;
    Streams streams;
    streams.path = dir.write("export.zip", "on disk");
    streams.fake_size = 1ULL << 30;
    halvane::runtime::ServeSetup setup;
    // Replaces the application's service and captures `streams` by reference, which is declared
    // before `run` and so outlives it.
    setup.app.service = [&](const std::shared_ptr<const halvane::AppState>&) {
      return streams.service();
    };
    setup.drain.limit = kLimit;
    halvane_test::ServeRun run(dir.data_dir(), std::move(setup));
    ASSERT_NE(run.port(), 0);
    halvane_test::RawConn conn(run.port());
    ASSERT_TRUE(conn.send(std::string("GET /fake HTTP/1.1") + std::string(kClosing)));
    std::string bytes;
    ASSERT_TRUE(conn.read_until("zzzz", 5s, bytes));
    std::thread reader;
    std::atomic<std::size_t> got{0};
    if (row.reads) {
      // Reads on its own thread so that the stop arrives in mid-transfer. The 10 second limit also
      // bounds the join below.
      reader = std::thread([&] { got = conn.read_until_close(10s).bytes.size(); });
    } else {
      std::this_thread::sleep_for(500ms);  // the buffers fill, the write waits
    }
    run.stop();
    // Waits well past the drain limit, so a slow return is measured by the checks below and is not
    // mistaken for a hang.
    const auto result = run.wait(kLimit + 5s);
    // Joined before the ASSERT, which may leave the function: destroying a joinable `std::thread`
    // ends the whole program.
    if (reader.joinable()) reader.join();
    ASSERT_TRUE(result) << "serve did not return";
    EXPECT_LE(run.stop_to_return(), row.within);
    EXPECT_GE(run.stop_to_return(), row.at_least);
    if (row.reads) {
      // The whole gigabyte arriving would mean that the stop had let the download run out.
      EXPECT_LT(got.load(), streams.fake_size);
    }
  }
}

}  // namespace
