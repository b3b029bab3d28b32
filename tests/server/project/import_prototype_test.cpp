// The prototype import through the real halvane-bin: which files a source
// path yields, what is printed and saved, and that the source is only read.

#include "server/project/import_prototype.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/screen/screen_json.hpp"
#include "support/child_process.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace qs = quarn_core::screen;

// Gives the bytes of a screen file, newline included. Tests use it both to write prototype files
// and to compare saved ones, so the import must write exactly this form. A screen that cannot be
// written is recorded as a test failure and yields just the newline.
std::string file_text(const qs::Screen& s) {
  auto text = qs::write_screen_file(s);
  EXPECT_TRUE(text.has_value());
  return text.value_or("") + "\n";
}

// A valid screen of one unit and no points.
qs::Screen simple(std::string id, std::string title = "画面") {
  // Nothing is validated here: the builder converts to a Screen as it stands. The saving test
  // relies on that when it passes an empty title to get a screen the import refuses.
  return halvane_test::ScreenBuilder(std::move(id), std::move(title)).unit("u1", "泵");
}

// A file that cannot be opened and an empty file both come back as an empty string, so a test that
// must tell them apart has to check for existence as well.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `root` with the bytes of the files.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  // A root that does not exist gives the same empty map as an empty folder; the failure test
  // compares against that to show that nothing was saved.
  if (!fs::exists(root)) return tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // Anything that is neither file nor folder is only marked. Opening the named pipe of the
    // failure test for reading would block, since nothing writes to it.
    tree[rel] = e.is_regular_file() ? read_bytes(e.path()) : e.is_directory() ? "<dir>" : "<other>";
  }
  return tree;
}

// A data directory and a prototype tree below one temporary folder.
class Import {
 public:
  // The source folder exists from the start, so a row that puts nothing into it tests an empty
  // source, not one that does not exist.
  Import() { fs::create_directories(proto()); }

  [[nodiscard]] fs::path proto() const { return tmp_.root() / "proto"; }
  [[nodiscard]] fs::path data() const { return tmp_.data_dir(); }
  [[nodiscard]] fs::path saved(std::string_view id) const {
    return data() / "project" / "screens" / std::string(id) / "screen.json";
  }
  [[nodiscard]] const halvane_test::TempDir& tmp() const { return tmp_; }

  // Creates the parent folders and truncates an existing file, which lets a test put a second
  // version at the same path between two runs. The stream is a temporary, closed at the end of its
  // statement, so the bytes are in the file before the child process starts.
  void put(const fs::path& rel, std::string_view bytes) const {
    const fs::path p = proto() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  void put(const fs::path& rel, const qs::Screen& s) const { put(rel, file_text(s)); }

  // halvane-bin import-prototype with `args` after the subcommand; the
  // prototype tree must come out of it unchanged.
  halvane_test::ProcessResult run(const std::vector<std::string>& args,
                                  std::optional<std::string> data_dir = std::nullopt) const {
    // The child gets a minimal environment with its home below the temporary folder, so settings
    // of the user running the tests do not reach it.
    auto env = halvane_test::minimal_env();
    env["HOME"] = tmp_.home().string();
    // The data directory is an option of the program itself and therefore stands before the
    // subcommand; the arguments of the import follow it.
    std::vector<std::string> argv{"--data-dir", data_dir.value_or(data().string()),
                                  "import-prototype"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Taken around each run, so every test that goes through here also checks that no source file
    // was added, removed or altered. Names, kinds and bytes are compared, not times. The check is
    // an EXPECT because ASSERT cannot be used in a function that returns a value.
    const auto before = snapshot(proto());
    auto result = halvane_test::run_process(
        {.program = halvane_test::halvane_bin(), .args = argv, .env = env, .cwd = tmp_.work()});
    EXPECT_EQ(snapshot(proto()), before) << "the prototype tree was changed";
    return result;
  }

  // The printed line of a screen from simple().
  [[nodiscard]] std::string line(std::string_view id, std::string_view title = "画面") const {
    // The counts are fixed text, one unit and no points, and so fit no other screen than those
    // simple() builds.
    return "已导入 " + std::string(id) + " | " + std::string(title) +
           "（process，1 台设备，0 个测点，几何体检通过）-> " + saved(id).string() + "\n";
  }

 private:
  halvane_test::TempDir tmp_;
};

std::string total(std::size_t n) {
  return "共导入 " + std::to_string(n) + " 个画面（源文件未改动）\n";
}

TEST(ImportPrototypeSources, EachSourceFormYieldsItsScreens) {
  const std::string broken = "{ not json";
  const struct Row {
    const char* name;
    std::function<void(const Import&)> tree;
    // An empty value joins to the prototype root with a trailing slash, so those rows also cover a
    // source path written that way.
    std::string from;  // below the prototype root
    std::optional<std::string> screen;
    std::vector<std::string> ids;  // printed, in order
  } rows[] = {
      {"a screen file",
       [](const Import& p) {
         // The source names one file, so the screen.json next to it must not be picked up.
         p.put("drafts/one.json", simple("a"));
         p.put("drafts/screen.json", simple("b"));
       },
       "drafts/one.json",
       std::nullopt,
       {"a"}},
      {"a state folder holding screens/",
       [](const Import& p) {
         // Once the source holds a screens folder, only that one is searched: c lies in a sibling
         // folder and is not imported. The folder b is written before a, yet a is printed first.
         p.put("screens/b/screen.json", simple("b"));
         p.put("screens/a/screen.json", simple("a"));
         p.put("other/c/screen.json", simple("c"));
       },
       "",
       std::nullopt,
       {"a", "b"}},
      {"one screen's folder",
       [](const Import& p) {
         // A folder with its own screen.json counts as one screen and is not searched further
         // down, so the nested z is left out.
         p.put("screens/a/screen.json", simple("a"));
         p.put("screens/a/old/screen.json", simple("z"));
       },
       "screens/a",
       std::nullopt,
       {"a"}},
      {"a screens folder with a folder without screen.json and a stray file",
       [](const Import& p) {
         // Only folders directly holding a screen.json count. The stray file is a valid screen, so
         // its absence from the output is due to its place and not to its content.
         p.put("screens/a/screen.json", simple("a"));
         p.put("screens/empty/notes.txt", "x");
         p.put("screens/stray.json", file_text(simple("s")));
       },
       "screens",
       std::nullopt,
       {"a"}},
      {"listed in folder order, printed in id order",
       [](const Import& p) {
         // The ids run against the folder numbers: reading gives zz, m, m-1 and printing m, m-1,
         // zz. The id m comes before m-1 because a shorter id sorts ahead of a longer one that
         // begins with it.
         p.put("1/screen.json", simple("zz"));
         p.put("2/screen.json", simple("m"));
         p.put("3/screen.json", simple("m-1"));
       },
       "",
       std::nullopt,
       {"m", "m-1", "zz"}},
      {"the named folder alone, a broken sibling unread",
       [&](const Import& p) {
         // If the import read every file and filtered afterwards, this one would end it with a
         // parse error. Success shows that a folder matching the id is opened directly.
         p.put("screens/a/screen.json", broken);
         p.put("screens/b/screen.json", simple("b"));
       },
       "",
       "b",
       {"b"}},
      {"no folder of that name: every file read, filtered by id",
       [](const Import& p) {
         // No folder is called b, so the ids inside the files decide: x2 is chosen for its content
         // and x1 is read but dropped.
         p.put("screens/x1/screen.json", simple("a"));
         p.put("screens/x2/screen.json", simple("b"));
       },
       "screens",
       "b",
       {"b"}},
      {"a folder named otherwise than its id",
       [](const Import& p) { p.put("proto-1/screen.json", simple("line-1")); },
       "",
       std::nullopt,
       {"line-1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Import p;
    row.tree(p);
    std::vector<std::string> args{"--from", (p.proto() / row.from).string()};
    if (row.screen) args.insert(args.end(), {"--screen", *row.screen});
    const auto run = p.run(args);
    std::string want;
    for (const auto& id : row.ids) want += p.line(id);
    // The whole output is compared, so order, line breaks and the closing total all count, not
    // just the presence of each line.
    EXPECT_EQ(run.out, want + total(row.ids.size()));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0);
    for (const auto& id : row.ids) EXPECT_TRUE(fs::is_regular_file(p.saved(id))) << id;
  }
}

TEST(ImportPrototypeSources, FailuresAreReportedAndSaveNothing) {
  // The cause comes from the system's own text for this error, so the expected message is taken
  // from the same source and not spelled out.
  const std::string enotdir = std::generic_category().message(ENOTDIR);
  const struct Row {
    const char* name;
    // An ASSERT inside one of these functions leaves only that function; the row would still go on
    // to run the import.
    std::function<void(const Import&)> tree;
    std::string from;
    std::optional<std::string> screen;
    std::string err;  // "{from}" stands for the --from path
  } rows[] = {
      {"no file holds the id",
       [](const Import& p) {
         p.put("screens/a/screen.json", simple("a"));
         p.put("screens/b/screen.json", simple("b"));
       },
       "", "x", "Error: 未匹配到符合条件的原型画面\n"},
      {"an empty folder, with an id", [](const Import&) {}, "", "x",
       "Error: 在 {from} 下未找到可导入的画面文件（筛选 ID：x）\n"},
      {"an empty folder", [](const Import&) {}, "", std::nullopt,
       "Error: 在 {from} 下未找到可导入的画面文件\n"},
      {"a missing source", [](const Import&) {}, "gone", std::nullopt,
       "Error: 源路径不存在：{from}\n"},
      {"a source that is neither file nor folder",
       [](const Import& p) { ASSERT_EQ(::mkfifo((p.proto() / "pipe").c_str(), 0600), 0); }, "pipe",
       std::nullopt, "Error: 遍历原型目录失败：{from}\n\nCaused by:\n    " + enotdir + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Import p;
    row.tree(p);
    const std::string from = (p.proto() / row.from).string();
    std::vector<std::string> args{"--from", from};
    if (row.screen) args.insert(args.end(), {"--screen", *row.screen});
    const auto run = p.run(args);
    std::string want = row.err;
    // Replaces the six characters of "{from}" once, which is enough because no message holds the
    // mark twice. The path is the string passed to the program, including the trailing slash when
    // the row's source is empty.
    if (const auto at = want.find("{from}"); at != std::string::npos) want.replace(at, 6, from);
    EXPECT_EQ(run.err, want);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(snapshot(p.data() / "project"), (std::map<std::string, std::string>{}));
  }
}

// An id is joined into a path only when it cannot leave the search folder;
// any other id is matched against the listed files, so the broken file it
// points at is never opened.
TEST(ImportPrototypeSources, AnIdThatIsNoPlainNameIsNeverJoinedIntoAPath) {
  Import p;
  // The only readable screen in the folder. The last id in the list, " a", differs from it by a
  // leading space and must not be trimmed into a match.
  p.put("screens/a/screen.json", simple("a"));
  // Reached by "../x" and by the absolute path, since joining an absolute path replaces the folder
  // on its left. The next file is what "a/b" would reach. Opening either would produce a parse
  // error in place of the no-match message expected below.
  p.put("x/screen.json", "{ not json");
  p.put("screens/a/b/screen.json", "{ not json");
  for (const std::string& screen :
       {std::string("../x"), std::string("a/b"), (p.proto() / "x").string(), std::string(" a")}) {
    SCOPED_TRACE(screen);
    const auto run = p.run({"--from", (p.proto() / "screens").string(), "--screen", screen});
    EXPECT_EQ(run.err, "Error: 未匹配到符合条件的原型画面\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_code, 1);
  }
}

TEST(ImportPrototypeSaving, AFailedScreenEndsTheImportAndKeepsTheEarlierOnes) {
  Import p;
  p.put("screens/a/screen.json", simple("a"));
  // An empty title breaks a rule of the screen check, while the file itself still parses. Screens
  // are saved one after another in id order: a is stored, b is refused and c is not tried.
  p.put("screens/b/screen.json", simple("b", ""));
  p.put("screens/c/screen.json", simple("c"));
  const auto run = p.run({"--from", p.proto().string()});
  EXPECT_EQ(run.err, "Error: 画面 b 校验未通过：\n- title 必填且不超过 60 字\n");
  // Nothing is printed even though a was saved: the lines come out only after the whole import has
  // succeeded.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_bytes(p.saved("a")), file_text(simple("a")));
  EXPECT_FALSE(fs::exists(p.saved("b")));
  EXPECT_FALSE(fs::exists(p.saved("c")));
}

TEST(ImportPrototypeSaving, AnUnreadableScreenEndsTheImport) {
  Import p;
  p.put("screens/a/screen.json", "{ not json");
  const auto run = p.run({"--from", p.proto().string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  // Only the first line is compared, because the cause below it carries the parser's own wording.
  EXPECT_TRUE(run.err.starts_with("Error: 解析画面 JSON 失败：" +
                                  (p.proto() / "screens" / "a" / "screen.json").string() + "\n"))
      << run.err;
}

TEST(ImportPrototypeSaving, ReplacingAScreenKeepsTheOldFileAsABackup) {
  Import p;
  p.put("screens/a/screen.json", simple("a", "第一版"));
  ASSERT_EQ(p.run({"--from", p.proto().string()}).exit_code, 0);
  // Kept as the reference for the backup, since the second run replaces this file.
  const std::string first = read_bytes(p.saved("a"));

  p.put("screens/a/screen.json", simple("a", "第二版"));
  const auto run = p.run({"--from", p.proto().string()});
  EXPECT_EQ(run.out, p.line("a", "第二版") + total(1));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_bytes(p.saved("a")), file_text(simple("a", "第二版")));
  // Backups are compared by content because their names are not the point here. Exactly one is
  // expected, so the first import, which had nothing to replace, must not have made any.
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(p.saved("a").parent_path() / "backups"))
    backups.push_back(read_bytes(e.path()));
  EXPECT_EQ(backups, std::vector<std::string>{first});
}

TEST(ImportPrototypePrinting, ShowsCountsGeometryAndThePathAsWritten) {
  Import p;
  halvane_test::ScreenBuilder process("p-process", "单元");
  process.unit("u1", "反应釜", {"t1", "t2"});
  qs::Screen one = process;
  // A point on a link counts like one on a unit: t1 and t2 plus this one give the 3 printed for
  // p-process.
  qs::Link link;
  link.from = "@feed";
  link.to = "u1";
  link.points.push_back({});
  link.points.back().id = "flow";
  link.points.back().label = "流量";
  one.links.push_back(link);

  halvane_test::ScreenBuilder fleet_b("p-fleet", "车队");
  // Four groups of five make the 20 units in the printed line. They are added group by group, and
  // the zone assignment further down depends on that order.
  for (int z = 1; z <= 4; ++z)
    for (int u = 1; u <= 5; ++u)
      fleet_b.unit("z" + std::to_string(z) + "u" + std::to_string(u), "车");
  qs::Screen fleet = fleet_b;
  fleet.archetype = "fleet";
  for (int z = 1; z <= 4; ++z) {
    qs::Zone zone;
    zone.id = "z" + std::to_string(z);
    zone.name = "区" + std::to_string(z);
    fleet.zones.push_back(zone);
  }
  // Integer division maps the position to the zone: positions 0 to 4 give z1, position 7, which is
  // z2u3, gives 7 / 5 + 1 = 2, and position 19 gives z4.
  for (std::size_t i = 0; i < fleet.units.size(); ++i)
    fleet.units[i].zone = "z" + std::to_string(i / 5 + 1);

  halvane_test::ScreenBuilder portal_b("p-portal", "门户");
  for (int u = 1; u <= 12; ++u) portal_b.unit("u" + std::to_string(u), "设备");
  qs::Screen portal = portal_b;
  // Twelve units in this archetype make the layout check report errors. The import still saves the
  // screen and exits with 0, so that check informs and does not refuse.
  portal.archetype = "portal";

  // The folders are numbered so that reading order, portal before fleet, differs from the id order
  // in which the lines must appear.
  p.put("s1/screen.json", portal);
  p.put("s2/screen.json", fleet);
  p.put("s3/screen.json", one);
  // A relative data directory is printed as given.
  const auto run = p.run({"--from", p.proto().string()}, "rel/data");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out,
            "已导入 p-fleet | 车队（fleet，20 台设备，0 个测点，几何体检通过（20 条提示））-> "
            "rel/data/project/screens/p-fleet/screen.json\n"
            "已导入 p-portal | 门户（portal，12 台设备，0 个测点，几何体检存在错误）-> "
            "rel/data/project/screens/p-portal/screen.json\n"
            "已导入 p-process | 单元（process，1 台设备，3 个测点，几何体检通过）-> "
            "rel/data/project/screens/p-process/screen.json\n"
            "共导入 3 个画面（源文件未改动）\n");
  // The child resolves the relative directory against its own working folder, so the file is
  // looked for there and not below the test process's folder.
  EXPECT_TRUE(fs::is_regular_file(p.tmp().work() / "rel/data/project/screens/p-fleet/screen.json"));
}

// The record the command prints from, in-process.
TEST(ImportPrototypeRecord, CarriesTheSummaryTheLayoutCheckAndTheWrittenPath) {
  Import p;
  halvane_test::ScreenBuilder b("line-1", "一号线");
  b.unit("u1", "泵", {"t1"}).unit("u2", "阀", {"t2", "t3"});
  // The folder is named otherwise than the id, so the call below has to find the screen by reading
  // the files, with a second screen present that it must leave alone.
  p.put("proto-1/screen.json", b.build());
  p.put("other/screen.json", simple("b"));

  auto got = halvane::project::import_prototype_screens(p.data(), p.proto(), std::string("line-1"));
  ASSERT_TRUE(got.has_value()) << got.error().joined();
  // Two units, and three points counted over both: t1 on the first, t2 and t3 on the second. The
  // path is the place the file was saved, not where it came from.
  const std::vector<halvane::project::ImportedScreen> want{
      {"line-1", "一号线", "process", p.saved("line-1"), 2, 3, 0, true}};
  EXPECT_EQ(*got, want);
  EXPECT_FALSE(fs::exists(p.saved("b")));
}

}  // namespace
