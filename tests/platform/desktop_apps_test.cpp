// Desktop applications found through desktop entries in temporary folders,
// and opened through a fake `gio` on a PATH of the test's own.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/desktop_apps.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn_platform::AppLookup;
using quarn_platform::Environment;

// One pretend desktop per test. Members are initialised in the order declared, so `tmp` must stay
// first: the three paths below are built from its root.
struct Desktop {
  halvane_test::TempDir tmp;
  fs::path home = tmp.root() / "client-home";
  fs::path system = tmp.root() / "share";
  fs::path bin = tmp.root() / "bin";

  // Hands the code a complete environment instead of the process's own, so programs and entries on
  // the machine running the tests cannot change a result. The 10 s default leaves room for a slow
  // machine; the hanging-tool test passes a much shorter limit.
  AppLookup lookup(std::chrono::milliseconds limit = 10s) const {
    return AppLookup{.home = home,
                     .env = Environment::of({{"XDG_DATA_DIRS", system.string()},
                                             {"PATH", bin.string()}}),
                     .helper_timeout = limit};
  }
  // Returns the path of the written file, which tests compare with the path a lookup finds or
  // `gio` is given.
  fs::path user_entry(const std::string& file, const std::string& text) const {
    return tmp.write(home / ".local/share/applications" / file, text);
  }
  fs::path system_entry(const std::string& file, const std::string& text) const {
    return tmp.write(system / "applications" / file, text);
  }
  void fake_gio(const std::string& body) const {
    // The interpreter is named by its absolute path, so the script starts even though the test's
    // PATH holds nothing but `bin`.
    const auto script = tmp.write(bin / "gio", "#!/bin/sh\n" + body + "\n");
    // Sets the owner's execute bit; the last test shows that a `gio` without it is passed over.
    fs::permissions(script, fs::perms::owner_all);
  }
};

// The smallest application entry the tests need. They tell entries apart by `Name` or by file
// path.
std::string entry(const std::string& name) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n";
}

TEST(DesktopApps, FindsAnApplicationByTheNameOfItsMainGroup) {
  struct Row {
    const char* what;
    std::string user_text;    // empty: no entry in the home
    std::string system_text;  // empty: no entry in the system folder
    const char* asked;
    bool found;
  };
  // Only an unlocalised `Name` inside `[Desktop Entry]` counts, and it must match whole: asking
  // for "Trae CN" does not find "Trae". The last three rows each hold "Codex" somewhere else, so a
  // search for the bare word would wrongly find them.
  const Row rows[] = {
      {"an entry in the home", entry("Trae"), "", "Trae", true},
      {"another name is not a prefix match", entry("Trae"), "", "Trae CN", false},
      {"an entry in the system folders", "", entry("Trae CN"), "Trae CN", true},
      {"blanks around the equals sign", "[Desktop Entry]\nName = Claude \n", "", "Claude", true},
      {"only in an action group",
       "[Desktop Entry]\nName=ChatGPT\n[Desktop Action x]\nName=Codex\n", "", "Codex", false},
      {"only a localised name", "[Desktop Entry]\nName[zh_CN]=Codex\nName=Other\n", "", "Codex",
       false},
      {"a group before the main one", "[Other]\nName=Codex\n[Desktop Entry]\nName=X\n", "", "Codex",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new folder tree for each row, so an entry from one row cannot answer the next.
    Desktop d;
    if (!row.user_text.empty()) d.user_entry("app.desktop", row.user_text);
    // The system entry lies one folder below `applications`, so the row that expects it also needs
    // the search to descend into subfolders.
    if (!row.system_text.empty()) d.system_entry("sub/app.desktop", row.system_text);
    EXPECT_EQ(quarn_platform::app_installed(row.asked, d.lookup()), row.found);
  }
}

TEST(DesktopApps, ReadsOnlyDesktopFilesAndTheHomeFirst) {
  Desktop d;
  // The text is a valid entry; only the `.txt` ending keeps it from being found.
  d.user_entry("codex.txt", entry("Codex"));
  EXPECT_FALSE(quarn_platform::codex_desktop_installed(d.lookup()));

  // Both files hold the same text, so only the returned path can show that the home was preferred.
  const auto in_home = d.user_entry("codex.desktop", entry("Codex"));
  d.system_entry("codex.desktop", entry("Codex"));
  EXPECT_TRUE(quarn_platform::codex_desktop_installed(d.lookup()));
  EXPECT_EQ(quarn_platform::find_desktop_entry("Codex", d.lookup()), in_home);

  auto unknown_home = d.lookup();
  // With no known home the user folder drops out of the search, and the system copy is found
  // although the home copy still exists.
  unknown_home.home.reset();
  EXPECT_EQ(quarn_platform::find_desktop_entry("Codex", unknown_home),
            d.system / "applications" / "codex.desktop");
}

TEST(DesktopApps, DefaultSystemFoldersWithoutXdgDataDirs) {
  // An empty environment means `XDG_DATA_DIRS` is unset, which selects the two standard folders.
  // The whole list is compared, so order counts too: home first, then `/usr/local/share`, then
  // `/usr/share`.
  const AppLookup lookup{.home = fs::path("/h"), .env = Environment::of({})};
  const std::vector<fs::path> expected = {"/h/.local/share/applications",
                                          "/usr/local/share/applications", "/usr/share/applications"};
  EXPECT_EQ(quarn_platform::application_dirs(lookup), expected);
}

TEST(DesktopApps, OpensTheEntryWithGioAndReportsItsExit) {
  struct Row {
    const char* what;
    std::string gio;  // script body; empty: no gio on PATH
    bool entry_exists;
    bool opened;
    bool gio_ran;
  };
  const Row rows[] = {
      {"gio exits 0", "exit 0", true, true, true},
      {"gio fails", "exit 4", true, false, true},
      {"no gio on PATH", "", true, false, false},
      {"no entry: gio is not run", "exit 0", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Desktop d;
    const auto log = d.tmp.root() / "gio-args";
    // The arguments are logged before the row's own body runs, so a `gio` that exits 4 still
    // leaves proof that it was started. The log's existence therefore stands for `gio_ran`.
    if (!row.gio.empty()) d.fake_gio("echo \"$@\" > '" + log.string() + "'\n" + row.gio);
    fs::path file;
    if (row.entry_exists) file = d.user_entry("trae.desktop", entry("Trae CN"));
    EXPECT_EQ(quarn_platform::open_app("Trae CN", d.lookup()), row.opened);
    // Stops here on a mismatch, since the lines below read the log.
    ASSERT_EQ(fs::exists(log), row.gio_ran);
    if (row.gio_ran) {
      std::ifstream in(log);
      std::string args;
      std::getline(in, args);
      EXPECT_EQ(args, "launch " + file.string());
    }
  }
}

TEST(DesktopApps, AHangingGioCountsAsFailureAtTheLimit) {
  Desktop d;
  d.user_entry("trae.desktop", entry("Trae CN"));
  // It would exit 0 in the end: only the limit makes this a failure.
  d.fake_gio("exec sleep 30");
  // `exec` makes the sleep take over the shell's process, so the limit of 200 ms meets the
  // sleeping process itself.
  EXPECT_FALSE(quarn_platform::open_app("Trae CN", d.lookup(200ms)));
}

TEST(DesktopApps, FindsProgramsOnlyAsExecutableFilesOnPath) {
  Desktop d;
  d.fake_gio("exit 0");
  d.tmp.write(d.tmp.root() / "other/gio", "not executable");
  // The folder with the non-executable `gio` comes first, so the search has to go on past it to
  // reach the one in `bin`.
  const auto env = Environment::of({{"PATH", (d.tmp.root() / "other").string() + ":" + d.bin.string()}});
  EXPECT_EQ(quarn_platform::find_program("gio", env), d.bin / "gio");
  // Without a PATH there is no fallback to default folders.
  EXPECT_EQ(quarn_platform::find_program("gio", Environment::of({})), std::nullopt);
  EXPECT_EQ(quarn_platform::find_program("../gio", env), std::nullopt);
}

}  // namespace
