// Writing project/collect.json, and keeping a file that would not load before
// it is replaced.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "server/support/collect_config_fixture.hpp"
#include "core/record/read.hpp"
#include "server/support/logging_support.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "support/manual_clock.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::runtime::CollectConfig;
using halvane::runtime::load_collect_config;
using halvane::runtime::save_collect_config;
using halvane_test::names_in;

// Decodes and then normalises, because a saved configuration is later compared with a loaded one,
// which is normalised too. EXPECT is used since ASSERT cannot return from a function with a
// result. After a failure the caller still gets a default configuration, and the test is already
// marked as failed.
CollectConfig settings_of(std::string_view json) {
  auto decoded = quarn_core::record::from_text<CollectConfig>(json);
  EXPECT_TRUE(decoded) << decoded.error().text();
  auto normal = decoded ? std::move(*decoded).normalized() : CollectConfig{}.normalized();
  EXPECT_TRUE(normal) << normal.error().text();
  return normal ? *normal : CollectConfig{};
}

// 2026-01-01T00:00:00Z at +08:00.
const std::string kStamp = "collect.json.bad-20260101-080000";

// Checks the exact bytes first and the round trip second, so a change of layout and a loss of data
// show up as separate failures.
TEST(SaveCollectConfig, WritesThePrettyFileThatLoadsBack) {
  const struct {
    const char* name;
    std::string in, file;
  } rows[] = {
      {"defaults", "{}",
       "{\n  \"mode\": \"sim\",\n  \"ulto_url\": \"\",\n  \"poll_interval_ms\": 2000\n}\n"},
      {"channels",
       R"({"channels":[{"id":"gw","name":"一号网关","kind":"ulto","params":{"base_url":"10.0.0.5:6700","z":[1,{"k":null}]}},
          {"id":"plc","kind":"plugin_driver","plugin_id":"modbus","enabled":false,"collect_mode_override":"reactive","params":{}}]})",
       R"({
  "mode": "ulto",
  "ulto_url": "http://10.0.0.5:6700",
  "poll_interval_ms": 2000,
  "channels": [
    {
      "id": "gw",
      "name": "一号网关",
      "kind": "ulto",
      "protocol": "ulto",
      "enabled": true,
      "default_poll_ms": 2000,
      "timeout_ms": 2500,
      "params": {
        "base_url": "http://10.0.0.5:6700",
        "z": [
          1,
          {
            "k": null
          }
        ]
      }
    },
    {
      "id": "plc",
      "name": "plc",
      "kind": "plugin_driver",
      "plugin_id": "modbus",
      "protocol": "",
      "enabled": false,
      "default_poll_ms": 2000,
      "timeout_ms": 2500,
      "collect_mode_override": "reactive",
      "params": {}
    }
  ]
}
)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    halvane_test::CollectConfigFixture f;
    halvane_test::ManualClock clock;
    const CollectConfig cfg = settings_of(r.in);
    // No project folder yet: it is made.
    ASSERT_FALSE(fs::exists(f.project()));
    const auto saved = save_collect_config(f.data_dir(), cfg, clock);
    ASSERT_TRUE(saved) << saved.error().joined();
    EXPECT_EQ(f.bytes(f.file()), r.file);
    // Equality holds because cfg was normalised before the save, so normalising it again on load
    // must leave it unchanged.
    EXPECT_EQ(load_collect_config(f.data_dir()), cfg);
    // The write goes through a temporary file, and this listing shows that nothing of it stays
    // behind.
    EXPECT_EQ(names_in(f.project()), std::set<std::string>{"collect.json"});
    EXPECT_TRUE(f.logged().empty());
  }
}

// What stands in the way stays as it was and the failure says which step failed.
TEST(SaveCollectConfig, BlockedPathsFailWithTheirStep) {
  // One clock and one configuration serve both blocks, while each block has its own fixture, so
  // the first obstacle cannot affect the second.
  halvane_test::ManualClock clock;
  const CollectConfig cfg = settings_of(R"({"mode":"ulto","ulto_url":"10.0.0.5"})");
  {
    halvane_test::CollectConfigFixture f;
    // A plain file where the project folder belongs makes creating the folder fail, before
    // collect.json is touched.
    f.tmp.write("data/project", "not a folder");
    const auto saved = save_collect_config(f.data_dir(), cfg, clock);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "创建配置目录失败：" + f.project().string());
    // The message names the step and the path; the underlying error must travel along as a cause.
    EXPECT_FALSE(saved.error().causes().empty());
    EXPECT_EQ(f.bytes(f.project()), "not a folder");
  }
  {
    halvane_test::CollectConfigFixture f;
    // Here collect.json is a folder with a file in it. Creating the project folder succeeds, and
    // the failure comes from the later step, since a file cannot be renamed over a directory.
    f.tmp.write("data/project/collect.json/keep.txt", "inside");
    const auto saved = save_collect_config(f.data_dir(), cfg, clock);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "保存采集配置失败：" + f.file().string());
    EXPECT_FALSE(saved.error().causes().empty());
    EXPECT_EQ(names_in(f.file()), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(f.bytes(f.file() / "keep.txt"), "inside");
    // Neither a copy nor a temporary file is left beside it.
    EXPECT_EQ(names_in(f.project()), std::set<std::string>{"collect.json"});
    // A folder in this place is not an unparsable file, so it is not announced as set aside.
    EXPECT_TRUE(f.logged().empty());
  }
}

// A file in place that the start-up would refuse is kept under a time-stamped
// name before the new settings replace it; a usable one is simply replaced.
TEST(SaveCollectConfig, KeepsAnUnloadableFileBeforeReplacingIt) {
  // The refused files are a repeated id ("pump" first and third, not adjacent), an unknown mode,
  // cut-off JSON and an ftp address. The last two rows do load: a channel without a kind is
  // accepted under mode "ulto", and "[]" is the array form with no values.
  const struct {
    std::string old_bytes;
    bool kept;
  } rows[] = {
      {R"({"channels":[{"id":"pump"},{"id":"valve"},{"id":"pump"}]})", true},
      {R"({"mode":"plc"})", true},
      {"{\"mode\":\"ulto\",", true},
      {R"({"ulto_url":"ftp://x"})", true},
      {R"({"mode":"ulto","ulto_url":"10.0.0.1","channels":[{"id":"s1"}]})", false},
      {"[]", false},
  };
  // Differs from what each old file holds, so loading it back proves that the replacement took
  // place.
  const CollectConfig cfg = settings_of(R"({"channels":[{"id":"s1","default_poll_ms":900}]})");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.old_bytes);
    halvane_test::CollectConfigFixture f;
    halvane_test::ManualClock clock;
    f.put(r.old_bytes);
    const auto saved = save_collect_config(f.data_dir(), cfg, clock);
    ASSERT_TRUE(saved) << saved.error().joined();
    EXPECT_EQ(load_collect_config(f.data_dir()), cfg);
    if (r.kept) {
      const fs::path copy = f.project() / kStamp;
      // The copy is made in the same folder under the stamp of the manual clock, which is why the
      // expected name can be a constant.
      EXPECT_EQ(names_in(f.project()), (std::set<std::string>{"collect.json", kStamp}));
      EXPECT_EQ(f.bytes(copy), r.old_bytes);
      EXPECT_EQ(f.logged(), std::vector<std::string>{"warning 无法解析的文件 " + f.file().string() +
                                                     " 已另存为 " + copy.string()});
    } else {
      EXPECT_EQ(names_in(f.project()), std::set<std::string>{"collect.json"});
      EXPECT_TRUE(f.logged().empty());
    }
  }
}

// Two saves within the same second would want the same copy name. The later one gets a suffix
// instead of destroying the earlier copy.
TEST(SaveCollectConfig, EarlierCopyIsNeverOverwritten) {
  halvane_test::CollectConfigFixture f;
  halvane_test::ManualClock clock;
  // Occupies the very name the manual clock will produce, so the save has to move on to the name
  // ending in "-1".
  f.tmp.write("data/project/" + kStamp, "earlier copy");
  f.put("{broken");
  const CollectConfig cfg = settings_of("{}");
  ASSERT_TRUE(save_collect_config(f.data_dir(), cfg, clock));
  EXPECT_EQ(f.bytes(f.project() / kStamp), "earlier copy");
  EXPECT_EQ(f.bytes(f.project() / (kStamp + "-1")), "{broken");
  EXPECT_EQ(load_collect_config(f.data_dir()), cfg);
}

// When the copy cannot be written the old file is the only record of what
// the user had, so nothing replaces it.
TEST(SaveCollectConfig, NoCopyNoOverwrite) {
  halvane_test::CollectConfigFixture f;
  halvane_test::ManualClock clock;
  f.put("{broken");
  // The copy goes through a temporary file named by the process and the
  // write counter; a folder standing at that name makes it fail.
  const std::uint64_t next = quarn_core::fs::WRITE_COUNTER.load();
  // With process 4242 and counter 7 the folder is ".collect.json.bad-20260101-080000.4242.7.tmp".
  // A directory cannot be opened for writing, so the copy fails before any byte is stored.
  fs::create_directories(f.project() / fmt::format(".{}.{}.{}.tmp", kStamp, ::getpid(), next));
  const auto saved = save_collect_config(f.data_dir(), settings_of("{}"), clock);
  ASSERT_FALSE(saved);
  // A failed copy is reported under the same message as a failed write of the settings; the causes
  // tell more.
  EXPECT_EQ(saved.error().message(), "保存采集配置失败：" + f.file().string());
  EXPECT_FALSE(saved.error().causes().empty());
  EXPECT_EQ(f.bytes(f.file()), "{broken");
  EXPECT_FALSE(fs::exists(f.project() / kStamp));
  // The warning says the file has been set aside, so it must not appear when no copy exists.
  EXPECT_TRUE(f.logged().empty());
}

}  // namespace
