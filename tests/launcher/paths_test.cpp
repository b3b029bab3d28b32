/*
 * Checks how the launcher finds its data folder and its listen address. launch_paths derives the
 * root, data and configuration paths from the environment, and prepare_paths creates them and
 * reads the address through a caller-supplied ListenAddress. scan_listen updates that address in
 * place and keeps whatever the text doesn't set, while base_url turns it into the address a client
 * connects to.
 */
#include "launcher/core/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "launcher/core/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using quarn_launcher::ListenAddress;

// One configuration text with the address it must leave behind and the URL built from that
// address.
struct ListenCase {
  const char* name;
  const char* text;
  ListenAddress expected;
  const char* base;
};

TEST(ListenScan, LastUsableLineWinsHostAndPortApart) {
  // Host and port are taken separately: 70000 is above 65535, so 8620 stays while localhost is
  // used. The split is at the last colon, so ":::9000" gives host "::" and port 9000. A wildcard
  // host can be listened on but not connected to, so its URL names 127.0.0.1. The key is matched
  // by prefix, which is why listen_backup counts too.
  const ListenCase cases[] = {
      {"wildcard v4", "listen = \"0.0.0.0:8620\"\n", {"0.0.0.0", 8620}, "http://127.0.0.1:8620"},
      {"wildcard v6", "listen = \":::9000\"\n", {"::", 9000}, "http://127.0.0.1:9000"},
      {"port out of range keeps the port", "listen = 'localhost:70000'\n", {"localhost", 8620},
       "http://localhost:8620"},
      {"empty host keeps the host", "listen = \":8621\"\n", {"127.0.0.1", 8621},
       "http://127.0.0.1:8621"},
      {"the later line", "listen = \"127.0.0.1:1\"\nlisten = \"192.168.1.5:2\"\n",
       {"192.168.1.5", 2}, "http://192.168.1.5:2"},
      {"a key that begins with listen", "listen_backup = \"10.0.0.1:9100\"\n", {"10.0.0.1", 9100},
       "http://10.0.0.1:9100"},
      {"a commented line", "# listen = \"10.0.0.1:9100\"\n", {"127.0.0.1", 8620},
       "http://127.0.0.1:8620"},
      {"no line", "data_dir = \"data\"\n", {"127.0.0.1", 8620}, "http://127.0.0.1:8620"},
      {"white space and a CR", "   listen=  \"[::1]:8700\"  \r\n", {"[::1]", 8700},
       "http://[::1]:8700"},
  };
  for (const auto& c : cases) {
    ListenAddress address;
    ASSERT_TRUE(quarn_launcher::scan_listen(c.text, address).has_value()) << c.name;
    EXPECT_EQ(address, c.expected) << c.name;
    EXPECT_EQ(quarn_launcher::base_url(address), c.base) << c.name;
  }
}

// Keeping earlier values is part of the contract: a caller that wants the defaults must reset the
// address before scanning.
TEST(ListenScan, NothingIsResetBeforeAScan) {
  ListenAddress address{"10.1.1.1", 9999};
  ASSERT_TRUE(quarn_launcher::scan_listen("log_level = \"info\"\n", address).has_value());
  EXPECT_EQ(address, (ListenAddress{"10.1.1.1", 9999}));
}

TEST(ListenScan, AnUnreadableLineIsAnErrorNamingIt) {
  // The first has no value and the second no port; in the third the host is empty and the port is
  // zero, so neither half can be used.
  for (const char* text : {"listen\n", "listen = \"localhost\"\n", "listen = \":0\"\n"}) {
    ListenAddress address;
    const auto scanned = quarn_launcher::scan_listen(std::string("a = 1\n") + text, address);
    ASSERT_FALSE(scanned.has_value()) << text;
    EXPECT_NE(scanned.error().message().find("第 2 行"), std::string::npos) << scanned.error().message();
  }
}

TEST(LaunchPaths, DataRootFromTheEnvironmentOrHome) {
  const auto env = [](std::map<std::string, std::string> vars) {
    return quarn_platform::Environment::of(std::move(vars));
  };
  // The variable names the root itself, so no .halvane is appended to it as happens under HOME.
  auto set = quarn_launcher::launch_paths(env({{"QUARN_DATA_ROOT", "/srv/q"}, {"HOME", "/home/u"}}));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->root, "/srv/q");
  EXPECT_EQ(set->data, "/srv/q/data");
  EXPECT_EQ(set->config, "/srv/q/config.toml");
  // A variable that is set but empty counts as unset; otherwise the paths would become relative to
  // the working directory.
  auto empty = quarn_launcher::launch_paths(env({{"QUARN_DATA_ROOT", ""}, {"HOME", "/home/u"}}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->root, "/home/u/.halvane");
  EXPECT_FALSE(quarn_launcher::launch_paths(env({})).has_value());
}

// The fixture only names the paths and creates none of them, so each test decides what
// prepare_paths finds.
class PreparePaths : public ::testing::Test {
 protected:
  halvane_test::TempDir tmp;
  // Built from tmp, which must therefore stay declared before it.
  quarn_launcher::LaunchPaths paths{tmp.root() / "root", tmp.root() / "root" / "data",
                                    tmp.root() / "root" / "config.toml"};
};

TEST_F(PreparePaths, WritesTheDefaultConfigurationOnceAndReadsIt) {
  // Starts from an address that is neither the default nor in the file, so the equality below
  // shows that prepare_paths really replaced it.
  ListenAddress address{"10.0.0.9", 1};
  ASSERT_TRUE(quarn_launcher::prepare_paths(quarn_launcher::system_files(), paths, address));
  EXPECT_TRUE(std::filesystem::is_directory(paths.data));
  EXPECT_EQ(tmp.read("root/config.toml"),
            "# Halvane macOS 独立配置文件（位于 ~/.halvane/config.toml）\n"
            "# 修改后点击菜单「重启后台服务」即可生效。\n"
            "listen = \"127.0.0.1:8620\"\n"
            "data_dir = \"data\"\n"
            "log_level = \"info\"\n"
            "log_retention_days = 14\n");
  EXPECT_EQ(address, ListenAddress{});

  tmp.write("root/config.toml", "listen = \"0.0.0.0:9000\"\n");
  ASSERT_TRUE(quarn_launcher::prepare_paths(quarn_launcher::system_files(), paths, address));
  EXPECT_EQ(address, (ListenAddress{"0.0.0.0", 9000}));
}

TEST_F(PreparePaths, ARootThatIsAFileOrABadListenLineIsTheError) {
  ListenAddress address;
  // A plain file where the root folder belongs makes it impossible to create the folder.
  tmp.write("root", "not a folder");
  const auto blocked = quarn_launcher::prepare_paths(quarn_launcher::system_files(), paths, address);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().message().find("数据目录不可用"), std::string::npos);

  // The file must go first, or the configuration could not be written beneath that name.
  std::filesystem::remove(tmp.root() / "root");
  tmp.write("root/config.toml", "listen = \"<b>nowhere</b>\"\n");
  EXPECT_FALSE(quarn_launcher::prepare_paths(quarn_launcher::system_files(), paths, address));
}

}  // namespace
