// Whether the running program lies in an installation it may replace: the
// Linux layer over real folders with an injected program path and write
// test (root makes permission bits useless), and the macOS rule as a pure
// function of the path.

#include "server/update/install_layer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace update = halvane::update;

// The Linux test lays out real folders, most of them lacking one thing a replaceable installation
// needs, and asks the layer to locate the installation from a program path. The macOS test hands
// plain strings to bundle_of and needs no files. Both turn the outcome into one string, the found
// path or the joined error, so a row holds a single expected text. touch creates the parent
// folders first, because an ofstream does not.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

TEST(InstallCheck, TheLinuxLayerFindsAMarkedFolderWithAWritableParent) {
  halvane_test::TempDir tmp;
  // The layer follows links, so the expected paths must be resolved too, or a temporary folder
  // behind a link would not compare equal.
  const fs::path root = fs::canonical(tmp.root());
  const fs::path install = root / "opt" / "halvane";
  touch(install / "halvane-bin");
  touch(install / ".halvane-install");
  // A build tree: the program without the marker.
  touch(root / "build" / "halvane-bin");
  // The marker's name taken by a folder.
  touch(root / "folder" / "halvane-bin");
  fs::create_directories(root / "folder" / ".halvane-install");
  touch(root / "other" / "halvane-server");
  touch(root / "other" / ".halvane-install");
  fs::create_directories(root / "bin");
  // bin has no marker, so its row passes only if the link is followed before the folder around the
  // program is examined.
  fs::create_symlink(install / "halvane-bin", root / "bin" / "halvane-bin");

  const fs::path locked = root / "locked";
  touch(locked / "halvane" / "halvane-bin");
  touch(locked / "halvane" / ".halvane-install");
  // Refuses locked alone, not the installation inside it: the write test is asked about the parent
  // folder, where the swap takes place.
  const auto layer = update::linux_install_layer(
      [&](const fs::path& folder) { return folder != locked; });

  const std::string dev(update::kDevelopmentMode);
  struct Row {
    quarn_platform::ExePath exe;
    std::string want;  // the installation, or the failure's chain
  };
  const std::vector<Row> rows = {
      {install / "halvane-bin", install.string()},
      {root / "bin" / "halvane-bin", install.string()},
      {root / "build" / "halvane-bin", dev},
      {root / "folder" / "halvane-bin", dev},
      {root / "other" / "halvane-server", dev},
      {locked / "halvane" / "halvane-bin",
       "没有权限改写 " + locked.string() + "，请手动下载新版安装"},
      {std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)),
       "找不到当前程序路径: " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.exe ? row.exe->string() : "no path");
    const auto got = layer->locate_install(row.exe);
    EXPECT_EQ(got ? got->string() : got.error().joined(), row.want);
  }
  EXPECT_EQ(layer->program_in(install), install / "halvane-bin");
  EXPECT_EQ(layer->bundle_name(), "Halvane");
#if defined(__x86_64__)
  EXPECT_EQ(layer->platform_key(), "linux-x86_64");
#endif
}

TEST(InstallCheck, TheMacosRuleWantsAnAppBundleAroundTheProgram) {
  const std::string dev(update::kDevelopmentMode);
  struct Row {
    const char* exe;
    std::string want;
  };
  // The bundle is the folder three levels above the program: /Users/a/x.y.app/C/M/halvane-bin
  // gives /Users/a/x.y.app, so the two folders between may have any name. The ending .app must be
  // in lower case with a name before it, and the program must be called halvane-bin.
  const std::vector<Row> rows = {
      {"/Applications/Halvane.app/Contents/MacOS/halvane-bin", "/Applications/Halvane.app"},
      {"/Users/a/x.y.app/C/M/halvane-bin", "/Users/a/x.y.app"},
      {"/Applications/Halvane.App/Contents/MacOS/halvane-bin", dev},
      {"/Applications/.app/Contents/MacOS/halvane-bin", dev},
      {"/Applications/halvane-app/Contents/MacOS/halvane-bin", dev},
      {"/Applications/Halvane.app/Contents/MacOS/halvane", dev},
      {"/Contents/MacOS/halvane-bin", dev},
      {"/Halvane.app/Contents/MacOS/halvane-bin", "/Halvane.app"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.exe);
    const auto got = update::macos::bundle_of(row.exe);
    EXPECT_EQ(got ? got->string() : got.error().joined(), row.want);
  }
  EXPECT_EQ(update::macos::program_in("/A/Halvane.app"), "/A/Halvane.app/Contents/MacOS/halvane-bin");
}

}  // namespace
