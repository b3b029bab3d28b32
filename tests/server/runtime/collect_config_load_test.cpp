// The start-up read of project/collect.json.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "server/support/collect_config_fixture.hpp"
#include "core/record/write.hpp"
#include "server/support/logging_support.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::runtime::load_collect_config;

// Compared as text against the compact form, so key order counts. An empty channel list leaves no
// "channels" key, which is why the defaults stop at the poll interval.
const std::string kDefaults = R"({"mode":"sim","ulto_url":"","poll_interval_ms":2000})";

TEST(LoadCollectConfig, UsableFileOrNone) {
  const struct {
    const char* name;
    std::string bytes;  // empty: no file
    std::string want;
  } rows[] = {
      {"absent", "", kDefaults},
      {"empty object", "{}", kDefaults},
      {"array form", R"(["ulto","10.0.0.5:6700",1000])",
       R"({"mode":"ulto","ulto_url":"http://10.0.0.5:6700","poll_interval_ms":1000})"},
      {"normalised channels",
       R"({"poll_interval_ms":1,"channels":[{"id":" gw ","kind":"ulto","default_poll_ms":700,)"
       R"("params":{"base_url":"GW:6700/"}}]})",
       R"({"mode":"ulto","ulto_url":"http://gw:6700","poll_interval_ms":700,"channels":[{"id":"gw",)"
       R"("name":"gw","kind":"ulto","protocol":"ulto","enabled":true,"default_poll_ms":700,)"
       R"("timeout_ms":2500,"params":{"base_url":"http://gw:6700"}}]})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    halvane_test::CollectConfigFixture f;
    if (!r.bytes.empty()) f.put(r.bytes);
    EXPECT_EQ(quarn_core::record::to_compact(load_collect_config(f.data_dir())), r.want);
    // The first two rows expect the same text as the fallback for an unusable file. Only the
    // silent log tells a missing or empty configuration from a refused one.
    EXPECT_TRUE(f.logged().empty());
  }
}

TEST(LoadCollectConfig, FolderInPlaceIsNoFile) {
  halvane_test::CollectConfigFixture f;
  // Makes collect.json itself a folder with a child, so the path exists but is not a regular file.
  // That counts as absent, without a warning.
  fs::create_directories(f.file() / "inner");
  EXPECT_EQ(quarn_core::record::to_compact(load_collect_config(f.data_dir())), kDefaults);
  EXPECT_TRUE(f.logged().empty());
  EXPECT_TRUE(fs::is_directory(f.file() / "inner"));
}

// A file that does not read, decode or normalise: the defaults, one warning
// naming the file, and the file left exactly as it was.
TEST(LoadCollectConfig, UnusableFileFallsBackAndStays) {
  // One fault per row, in order: cut-off JSON, an unknown mode, a repeated key, text after the
  // value, a negative interval, a byte that is not UTF-8, an ftp address, two ids that are equal
  // once trimmed, and a plugin_driver channel without a plugin_id.
  const std::string rows[] = {
      R"({"mode":"ulto","ulto_url":)",
      R"({"mode":"plc"})",
      R"({"mode":"ulto","mode":"ulto"})",
      "{} x",
      R"({"poll_interval_ms":-5})",
      "{\"ulto_url\":\"\xFF\"}",
      R"({"ulto_url":"ftp://x"})",
      R"({"channels":[{"id":"pump"},{"id":" pump","kind":"ulto"}]})",
      R"({"channels":[{"id":"plc","kind":"plugin_driver"}]})",
  };
  for (const auto& bytes : rows) {
    SCOPED_TRACE(bytes);
    halvane_test::CollectConfigFixture f;
    f.put(bytes);
    EXPECT_EQ(quarn_core::record::to_compact(load_collect_config(f.data_dir())), kDefaults);
    EXPECT_EQ(f.logged(), std::vector<std::string>{"warning 采集配置文件 " + f.file().string() +
                                                   " 无法解析，回退到默认仿真模式"});
    EXPECT_EQ(f.bytes(f.file()), bytes);
    // Loading makes no copy of a bad file; setting it aside is left to the save.
    EXPECT_EQ(halvane_test::names_in(f.project()), std::set<std::string>{"collect.json"});
  }
}

}  // namespace
