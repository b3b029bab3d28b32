// Package uploads: the stored name, the first look at the bytes, the prune of
// old uploads and who may upload, over the real router on loopback; the move
// of a spooled body into place, also across file systems.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "server/app_state.hpp"
#include "server/http/body.hpp"
#include "server/plugins_api/remote_change.hpp"
#include "server/plugins_api/upload.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/temp_dir.hpp"
#include "server/support/error_body.hpp"

namespace {

using halvane_test::error_body;

namespace fs = std::filesystem;
namespace api = halvane::plugins_api;
using halvane_test::HttpReply;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// Opens with the four bytes the upload check looks for, while the rest is plain text. An accepted
// upload of it therefore shows that the route judges the opening bytes and does not unpack the
// archive.
const std::string kZip = std::string("PK\x03\x04", 4) + "rest of the package";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The error_code overload turns a folder that does not exist into an empty list instead of an
// exception. Directory order is unspecified, so the names are sorted before tests compare them or
// pick one by index.
std::vector<std::string> upload_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The name is cut to 60 characters first and only then checked for its ending. A hundred n's
// become 60 plus ".zip", 64 in all; 56 n's, ".zip" and 40 more n's are cut right after the ".zip",
// so nothing is added. The ending is matched by case, which is why X.ZIP gets a second one. Dots
// survive the cleaning but separators do not, so "/../" turns into "_.._" and the result stays a
// single path component.
TEST(UploadName, IsCleanedCutAndEndsInZip) {
  struct Case {
    std::optional<std::string> proposed;
    std::string stored;
  };
  const Case cases[] = {
      {std::nullopt, "plugin.zip"},
      {"my plugin/../x.zip", "my_plugin_.._x.zip"},
      {"report", "report.zip"},
      {"X.ZIP", "X.ZIP.zip"},
      {"a\tb:c\\d.zip", "a_b_c_d.zip"},
      {"\xe6\x8f\x92\xe4\xbb\xb6.zip", "plugin.zip"},  // raw UTF-8 is not used
      {"", ".zip"},
      {std::string(100, 'n'), std::string(60, 'n') + ".zip"},
      {std::string(56, 'n') + ".zip" + std::string(40, 'n'), std::string(56, 'n') + ".zip"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(api::upload_name(c.proposed), c.stored) << c.proposed.value_or("<none>");
  // Each field is zero-padded, month 3 giving 03, so the stamp is 14 digits long and file names
  // sort by time.
  EXPECT_EQ(api::upload_file_name(
                {.year = 2026, .month = 3, .day = 4, .hour = 5, .minute = 6, .second = 7}, "p.zip"),
            "20260304050607-p.zip");
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = halvane_test::make_app_state(dir_);
    server_ = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state_));
  }

  // Opens a new connection for each call, so a test never depends on what an earlier reply did to
  // its connection.
  HttpReply upload(std::string_view body, Headers headers = {}) {
    halvane_test::TestClient client(server_->port());
    return client.request("POST", "/api/plugins/upload", std::move(headers), body);
  }

  [[nodiscard]] fs::path uploads() const { return dir_.data_dir() / "plugins/.staging/uploads"; }

  // The age is set through the modification time alone. The names used with it carry no stamp, so
  // the prune can only be judging these files by that time. The write helper wants a path below
  // the temporary root, hence the relative form.
  void old_file(std::string_view name, std::chrono::hours age) const {
    const fs::path p = dir_.write(fs::relative(uploads() / name, dir_.root()), "old");
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  }

  // Members are destroyed in reverse order: the server goes first, then this reference to the
  // state, and the folder last. Keep this order, or the folder could vanish under a running
  // server.
  halvane_test::TempDir dir_;
  std::shared_ptr<halvane::AppState> state_;
  std::unique_ptr<halvane_test::TestServer> server_;
};

TEST_F(Upload, StoresTheBodyUnderAStampedCleanName) {
  struct Case {
    // An absent header and an empty one are different cases: the first falls back to "plugin.zip",
    // the second is cleaned like any other name and ends up as ".zip".
    std::optional<std::string> header;
    std::string name;
  };
  const Case cases[] = {
      {std::nullopt, "plugin.zip"},
      {"my plugin/../x.zip", "my_plugin_.._x.zip"},
      {"", ".zip"},
  };
  // The stamp comes from the clock, so only its shape is checked; the group captures the cleaned
  // name after the hyphen.
  const std::regex stamped(R"(\d{14}-(.*))");
  for (const Case& c : cases) {
    Headers headers{{"Content-Type", "application/zip"}};
    if (c.header) headers.emplace_back("x-file-name", *c.header);
    const auto r = upload(kZip, headers);
    ASSERT_EQ(r.status, 200u) << r.body;
    const fs::path stored = json::parse(r.body)["path"].get<std::string>();
    // The reply carries the full stored path. Its parent must be the uploads folder itself, also
    // for the header that contains "/../".
    EXPECT_EQ(stored.parent_path(), uploads());
    std::smatch m;
    const std::string file = stored.filename().string();
    ASSERT_TRUE(std::regex_match(file, m, stamped)) << file;
    EXPECT_EQ(m[1], c.name);
    EXPECT_EQ(read_all(stored), kZip);
  }
  // Nothing is left in the staging folder but the uploads.
  EXPECT_EQ(upload_names(uploads().parent_path()), std::vector<std::string>{"uploads"});
}

TEST_F(Upload, OnlyBodiesThatStartLikeAZipAreKept) {
  // One byte short of the signature: the check has to refuse a body shorter than the four bytes it
  // compares.
  const auto short_one = upload(std::string("PK\x03", 3));
  EXPECT_EQ(short_one.status, 400u);
  EXPECT_EQ(short_one.body, error_body("只收 .zip 压缩包"));
  EXPECT_EQ(upload("not a zip at all").status, 400u);
  EXPECT_FALSE(fs::exists(uploads()));

  // The shortest body that is accepted, with nothing after the signature.
  const std::string four("PK\x03\x04", 4);
  const auto ok = upload(four);
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(read_all(json::parse(ok.body)["path"].get<std::string>()), four);
}

TEST_F(Upload, AnUploadPrunesThoseOlderThanADay) {
  // 25 and 23 hours lie an hour to either side of the one-day limit, so the time the test takes
  // cannot move a file across it.
  old_file("old.zip", 25h);
  old_file("recent.zip", 23h);
  const auto r = upload(kZip, {{"x-file-name", "new.zip"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto names = upload_names(uploads());
  ASSERT_EQ(names.size(), 2u);
  // The stamped name begins with a digit and so sorts before "recent.zip", which makes the new
  // upload the first entry.
  EXPECT_TRUE(names[0].ends_with("-new.zip")) << names[0];
  EXPECT_EQ(names[1], "recent.zip");
}

TEST_F(Upload, RemoteCallersAreRefusedAfterTheLimit) {
  // An accepted upload would prune this file, so finding it after each refusal shows that the
  // refused request did not reach the prune either.
  old_file("old.zip", 25h);
  // The connection is still loopback; the Host value alone makes the request count as remote.
  const auto refused = upload(kZip, {{"Host", "192.168.1.20:8620"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, error_body(std::string(api::kRemoteChangeRefusal)));
  EXPECT_EQ(upload_names(uploads()), std::vector<std::string>{"old.zip"});

  // Over the limit: refused on its declared length, before the local rule.
  halvane_test::TestClient client(server_->port());
  // The declared length is 100 * 1024 * 1024 + 1. The Host is the one that was just answered with
  // 403, so a 413 here proves that the length is looked at first.
  const auto big = client.send_raw(
      "POST /api/plugins/upload HTTP/1.1\r\nHost: 192.168.1.20:8620\r\n"
      "Content-Length: 104857601\r\n\r\n");
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(upload_names(uploads()), std::vector<std::string>{"old.zip"});

  // Within it: refused on the head, while most of the body is still unsent.
  halvane_test::TestClient partial(server_->port());
  // Declares 50 MiB but sends 64 KiB, leaving 52363264 bytes outstanding. A server that read the
  // whole body before deciding would not answer, and the read below would get no reply.
  partial.write(
      "POST /api/plugins/upload HTTP/1.1\r\nHost: 192.168.1.20:8620\r\n"
      "Content-Length: 52428800\r\n\r\n" +
      std::string(64 * 1024, 'P'));
  const auto early = partial.read_reply();
  EXPECT_EQ(early.status, 403u);
  // With body bytes still owed, the connection cannot carry another request, so the reply has to
  // end it.
  EXPECT_TRUE(early.closes());
}

// Returns the device of a path, or none.
std::optional<dev_t> device_of(const fs::path& p) {
  // The struct keyword is required because stat also names the function called below.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

TEST(PlaceUpload, RenamesOrCopiesAcrossFileSystemsLeavingNothingBehind) {
  halvane_test::TempDir dir;
  const fs::path target_dir = dir.root() / "uploads";
  fs::create_directories(target_dir);
  const fs::path spooled = dir.write("spooled", kZip);
  // The holder is a temporary that dies at the end of this statement, so the next check sees the
  // spool path after both the move and the holder's own cleanup.
  ASSERT_TRUE(
      api::place_upload(halvane::http::SpooledBody(spooled, kZip.size()), target_dir / "a.zip"));
  EXPECT_FALSE(fs::exists(spooled));
  EXPECT_EQ(read_all(target_dir / "a.zip"), kZip);

  // A spooled body in another folder than the target's file system.
  const fs::path shm = "/dev/shm";
  // Without /dev/shm, or with it on the target's device, a plain rename would do and the copy path
  // would go untested. The checks above have already run by then.
  if (!device_of(shm) || device_of(shm) == device_of(target_dir))
    GTEST_SKIP() << "no second file system to move across";
  // This folder is shared by the whole machine and lies outside the temporary one; the process id
  // keeps parallel runs from using the same file.
  const fs::path other = shm / ("halvane-upload-test-" + std::to_string(::getpid()));
  { std::ofstream(other, std::ios::binary) << kZip; }
  ASSERT_TRUE(
      api::place_upload(halvane::http::SpooledBody(other, kZip.size()), target_dir / "b.zip"));
  EXPECT_FALSE(fs::exists(other));  // the spooled body goes away with its holder
  EXPECT_EQ(read_all(target_dir / "b.zip"), kZip);
  EXPECT_EQ(upload_names(target_dir), (std::vector<std::string>{"a.zip", "b.zip"}));

  // A move that fails leaves no file behind in the uploads.
  { std::ofstream(other, std::ios::binary) << kZip; }
  // The parent folder does not exist and must not be created for the caller: the listing below
  // would show "missing" as well as a partial file.
  EXPECT_FALSE(api::place_upload(halvane::http::SpooledBody(other, kZip.size()),
                                 target_dir / "missing" / "c.zip"));
  EXPECT_EQ(upload_names(target_dir), (std::vector<std::string>{"a.zip", "b.zip"}));
}

}  // namespace
