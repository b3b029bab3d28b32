// Screen ids, reading one screen file, listing and loading the screens.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/screen/screen_json.hpp"
#include "server/support/project_fixture.hpp"
#include "server/project/screen_count.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/project/screens.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::project::list_screen_summaries;
using halvane::project::load_all_screens;
using halvane::project::load_screen;
using halvane::project::read_screen_file;
using halvane::project::screen_file_path;
using halvane::project::ScreenSummaryCache;
using halvane_test::ProjectFixture;
using halvane_test::ScreenBuilder;

const char* kMinimal = R"({"id":"s1","title":"一号线","archetype":"process"})";

TEST(ScreenFilePath, TrimsAndAdmitsOnlyTheIdAlphabet) {
  const fs::path data = "/srv/data";
  const struct {
    std::string id;
    std::string folder;  // empty: refused
  } rows[] = {
      {" pump-line-1 ", "pump-line-1"},
      {"\xE3\x80\x80"
       "a1\t\n",
       "a1"},  // ideographic space, tab, line feed
      {"-edge-", "-edge-"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), ""},
      {" " + std::string(64, 'b') + " ", std::string(64, 'b')},
      {"Pump", ""},
      {"a_b", ""},
      {"a.b", ""},
      {"..", ""},
      {".", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {"/abs", ""},
      {"", ""},
      {"   ", ""},
      {"泵1", ""},
      {"a b", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("[" + r.id + "]");
    auto path = screen_file_path(data, r.id);
    if (r.folder.empty()) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), "非法的画面 ID：" + r.id);
    } else {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(*path, data / "project" / "screens" / r.folder / "screen.json");
    }
  }
}

TEST(ReadScreenFile, ReadsOneObjectAndNamesWhatFailed) {
  const struct {
    const char* name;
    std::string bytes;    // written as screen.json; "<dir>" makes it a folder
    const char* message;  // prefix; nullptr: reads
  } rows[] = {
      {"object with blanks around", std::string("\n  ") + kMinimal + "\n\t ", nullptr},
      {"a folder", "<dir>", "读取画面失败："},
      {"not UTF-8",
       R"({"id":"s1","title":")"
       "\xFF"
       R"(","archetype":"p"})",
       "读取画面失败："},
      {"empty", "", "解析画面 JSON 失败："},
      {"an array", "[]", "解析画面 JSON 失败："},
      {"broken", R"({"id":"s1",)", "解析画面 JSON 失败："},
      {"text after the object", std::string(kMinimal) + " {}", "解析画面 JSON 失败："},
      {"missing title", R"({"id":"s1","archetype":"p"})", "解析画面 JSON 失败："},
      {"id of the wrong type", R"({"id":1,"title":"t","archetype":"p"})", "解析画面 JSON 失败："},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ProjectFixture f;
    const fs::path file = f.dir.screen_file("s1");
    if (r.bytes == "<dir>")
      fs::create_directories(file);
    else
      f.dir.raw(fs::relative(file, f.data_dir()), r.bytes);
    auto screen = read_screen_file(file);
    if (!r.message) {
      ASSERT_TRUE(screen) << screen.error().joined();
      EXPECT_EQ(screen->id, "s1");
      EXPECT_EQ(screen->title, "一号线");
      continue;
    }
    ASSERT_FALSE(screen);
    EXPECT_EQ(screen.error().message(), r.message + file.string());
    EXPECT_EQ(screen.error().causes().size(), 1u) << screen.error().joined();
  }
  ProjectFixture f;
  const fs::path missing = f.dir.screen_file("nope");
  auto screen = read_screen_file(missing);
  ASSERT_FALSE(screen);
  EXPECT_EQ(screen.error().joined(),
            "读取画面失败：" + missing.string() + ": No such file or directory");
}

TEST(LoadScreen, NotFoundUnlessARegularFileStandsAtAnAdmittedId) {
  ProjectFixture f;
  // Where ".." and an absolute id would lead if they were not refused.
  f.dir.raw("project/screen.json", kMinimal);
  f.dir.raw("project/screens/screen.json", kMinimal);
  fs::create_directories(f.dir.screen_file("folder-here"));
  f.dir.screen(ScreenBuilder("good", "好"));
  f.dir.raw("project/screens/broken/screen.json", "{");

  for (const char* id : {"..", ".", "", "Good", "missing", "folder-here"}) {
    SCOPED_TRACE(id);
    auto screen = load_screen(f.data_dir(), id);
    ASSERT_FALSE(screen);
    EXPECT_EQ(screen.error().kind(), quarn_core::ErrorKind::not_found);
    EXPECT_EQ(screen.error().joined(), std::string("找不到画面：") + id);
  }
  auto good = load_screen(f.data_dir(), " good ");
  ASSERT_TRUE(good) << good.error().joined();
  EXPECT_EQ(good->title, "好");

  auto broken = load_screen(f.data_dir(), "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), quarn_core::ErrorKind::internal);
  EXPECT_EQ(broken.error().message(),
            "解析画面 JSON 失败：" + f.dir.screen_file("broken").string());
}

TEST(ListScreenSummaries, MissingFolderListsAsEmpty) {
  ProjectFixture f;
  for (const bool with_project : {false, true}) {
    if (with_project) fs::create_directories(f.dir.project());
    auto list = list_screen_summaries(f.data_dir());
    ASSERT_TRUE(list) << list.error().joined();
    EXPECT_TRUE(list->empty());
    auto all = load_all_screens(f.data_dir());
    ASSERT_TRUE(all) << all.error().joined();
    EXPECT_TRUE(all->empty());
  }
  EXPECT_TRUE(f.warnings().empty());
}

TEST(ListScreenSummaries, AScreensFileInsteadOfAFolderFails) {
  ProjectFixture f;
  f.dir.raw("project/screens", "not a folder");
  const std::string expected = "读取工程画面目录失败：" + (f.dir.project() / "screens").string();
  auto list = list_screen_summaries(f.data_dir());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), expected);
  EXPECT_FALSE(list.error().causes().empty());
  auto all = load_all_screens(f.data_dir());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), expected);
}

TEST(ListScreenSummaries, SkipsWhatIsNotAScreenWarningOnlyForBrokenFiles) {
  ProjectFixture f;
  f.dir.screen(ScreenBuilder("b-line", "乙").unit("u1", "泵", {"PT1", "PT2"}));
  f.dir.screen(ScreenBuilder("a2", "丙"));
  f.dir.screen(ScreenBuilder("a-line", "甲"));
  f.dir.raw("project/screens/broken/screen.json", R"({"id":"broken"})");
  fs::create_directories(f.dir.project() / "screens" / "empty-folder");
  f.dir.raw("project/screens/empty-folder/notes.txt", "x");
  f.dir.raw("project/screens/stray-file", "x");
  f.dir.raw("project/screens/.hidden/screen.json", R"({"id":"zz","title":"t","archetype":"p"})");

  auto list = list_screen_summaries(f.data_dir());
  ASSERT_TRUE(list) << list.error().joined();
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a-line", "a2", "b-line", "zz"}));
  EXPECT_EQ((*list)[2].title, "乙");
  EXPECT_EQ((*list)[2].unit_count, 1u);
  EXPECT_EQ((*list)[2].point_count, 2u);

  const std::string broken = f.dir.screen_file("broken").string();
  ASSERT_EQ(f.warnings().size(), 1u);
  // The error's own message only, not its cause.
  EXPECT_EQ(f.warnings()[0], "跳过损坏的画面文件 " + broken + "：解析画面 JSON 失败：" + broken);
  ASSERT_EQ(f.log.lines().size(), 1u);
  EXPECT_EQ(f.log.lines()[0].logger, "halvane::project");
}

// The listing does not compare folder and id; the full load goes by the id.
TEST(LoadAllScreens, LoadsByTheIdInsideEachFile) {
  ProjectFixture f;
  f.dir.screen(ScreenBuilder("renamed", "改名"), "old-name");
  f.dir.screen(ScreenBuilder("Bad_Id", "坏"), "bad-folder");
  f.dir.screen(ScreenBuilder("kept", "留").unit("u1", "阀"));
  f.dir.screen(ScreenBuilder("also", "也"), "elsewhere");
  f.dir.screen(ScreenBuilder("also", "原"));

  auto list = list_screen_summaries(f.data_dir());
  ASSERT_TRUE(list) << list.error().joined();
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Bad_Id", "also", "also", "kept", "renamed"}));

  auto all = load_all_screens(f.data_dir());
  ASSERT_TRUE(all) << all.error().joined();
  std::vector<std::string> titles;
  for (const auto& s : *all) titles.push_back(s.title);
  // Both "also" entries read the folder named "also".
  EXPECT_EQ(titles, (std::vector<std::string>{"原", "原", "留"}));
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2], ScreenBuilder("kept", "留").unit("u1", "阀").build());
}

// Ids that name other folders: each id is still read from its own folder,
// even when the listing took that folder's screen for another id.
TEST(LoadAllScreens, FollowsEachIdToItsFolderThroughRenames) {
  for (const bool broken_end : {false, true}) {
    SCOPED_TRACE(broken_end);
    ProjectFixture f;
    f.dir.screen(ScreenBuilder("x", "在 d"), "d");
    f.dir.screen(ScreenBuilder("y", "在 x"), "x");
    if (broken_end) f.dir.raw("project/screens/y/screen.json", "{");

    auto all = load_all_screens(f.data_dir());
    if (broken_end) {
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error().message(), "解析画面 JSON 失败：" + f.dir.screen_file("y").string());
      continue;
    }
    ASSERT_TRUE(all) << all.error().joined();
    // "x" reads folder x (whose screen says "y"); "y" has no folder.
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].id, "y");
    EXPECT_EQ((*all)[0].title, "在 x");
  }
}

// The cached listing must answer exactly what a fresh one does at that
// moment, error included.
void expect_same_as_fresh(
    const quarn_core::Result<std::vector<halvane::project::ScreenSummary>>& got,
    const fs::path& data_dir) {
  auto fresh = list_screen_summaries(data_dir);
  ASSERT_EQ(got.has_value(), fresh.has_value());
  if (fresh)
    EXPECT_EQ(*got, *fresh);
  else
    EXPECT_EQ(got.error().chain(), fresh.error().chain());
}

// Writes in place, keeping the inode: only the size and the times change.
void overwrite(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Each row changes a listed project one or more times; after each change
// two cached listings equal the fresh one, the first reads only the files
// that changed and the second none. A broken version is warned about once.
TEST(ScreenSummaryCache, AnswersAsAFreshListingAfterEachKindOfChange) {
  using Change = std::function<void(const ProjectFixture&)>;
  struct Step {
    Change change;
    std::uint64_t files_read;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::size_t warnings;  // over all the row's cached listings
  };
  const auto a_file = [](const ProjectFixture& f) { return f.dir.screen_file("a-line"); };
  const auto a_text = [](std::string_view title) {
    return R"({"id":"a-line","title":")" + std::string(title) + R"(","archetype":"process"})";
  };
  const Row rows[] = {
      {"unchanged", {{[](const auto&) {}, 0}}, 0},
      {"new screen", {{[](const auto& f) { f.dir.screen(ScreenBuilder("a0", "新")); }, 1}}, 0},
      {"edited title", {{[&](const auto& f) { overwrite(a_file(f), a_text("甲改了")); }, 1}}, 0},
      {"replaced by the atomic writer with the same size",
       {{[&](const auto& f) {
           ASSERT_TRUE(quarn_core::fs::write_file_atomic(a_file(f), a_text("乙"), true));
         },
         1}},
       0},
      {"broken file", {{[&](const auto& f) { overwrite(a_file(f), "{"); }, 1}}, 1},
      {"broken then mended",
       {{[&](const auto& f) { overwrite(a_file(f), "{"); }, 1},
        {[&](const auto& f) { overwrite(a_file(f), a_text("好了")); }, 1}},
       1},
      {"broken, then broken otherwise",
       {{[&](const auto& f) { overwrite(a_file(f), "{"); }, 1},
        {[&](const auto& f) { overwrite(a_file(f), "[]"); }, 1}},
       2},
      {"folder removed",
       {{[](const auto& f) { fs::remove_all(f.dir.project() / "screens" / "b-line"); }, 0}},
       0},
      {"entry without screen.json",
       {{[&](const auto& f) {
           fs::remove(a_file(f));
           f.dir.raw("project/screens/empty/notes.txt", "x");
         },
         0}},
       0},
      {"a folder at screen.json",
       {{[&](const auto& f) {
           fs::remove(a_file(f));
           fs::create_directories(a_file(f));
         },
         0}},
       0},
      {"screens folder gone", {{[](const auto& f) { fs::remove_all(f.dir.project()); }, 0}}, 0},
      {"screens folder replaced by a file",
       {{[](const auto& f) {
           fs::remove_all(f.dir.project() / "screens");
           f.dir.raw("project/screens", "x");
         },
         0}},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProjectFixture f;
    f.dir.raw("project/screens/a-line/screen.json", a_text("甲"));
    f.dir.screen(ScreenBuilder("b-line", "乙").unit("u1", "泵", {"PT1", "PT2"}));
    f.dir.screen(ScreenBuilder("b-line", "同号"), "b-copy");  // equal ids keep folder order
    f.dir.raw("project/screens/.deleting-c-1/screen.json", a_text("删除中"));
    ScreenSummaryCache cache;
    auto warm = cache.list(f.data_dir());
    ASSERT_TRUE(warm) << warm.error().joined();
    ASSERT_EQ(warm->size(), 3u);
    expect_same_as_fresh(warm, f.data_dir());

    std::vector<std::string> cached_warnings;  // the fresh listings warn too
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(i);
      row.steps[i].change(f);
      for (const std::uint64_t reads : {row.steps[i].files_read, std::uint64_t{0}}) {
        const std::uint64_t before = cache.files_read();
        const std::size_t warned = f.warnings().size();
        auto got = cache.list(f.data_dir());
        EXPECT_EQ(cache.files_read() - before, reads);
        const auto warnings = f.warnings();
        cached_warnings.insert(cached_warnings.end(), warnings.begin() + warned, warnings.end());
        expect_same_as_fresh(got, f.data_dir());
      }
    }
    ASSERT_EQ(cached_warnings.size(), row.warnings);
    for (const std::string& w : cached_warnings)
      EXPECT_TRUE(w.starts_with("跳过损坏的画面文件 " + a_file(f).string() + "：")) << w;
  }
}

// What collecting by hand gives: the summaries, then each screen loaded by
// its id, a failing load kept with its id.
struct Loaded {
  std::vector<quarn_core::screen::Screen> screens;
  std::vector<std::pair<std::string, std::vector<std::string>>> failures;
  friend bool operator==(const Loaded&, const Loaded&) = default;
};

Loaded fresh_load(const fs::path& data_dir) {
  Loaded out;
  auto list = list_screen_summaries(data_dir);
  if (!list) return out;
  for (const auto& summary : *list) {
    auto screen = load_screen(data_dir, summary.id);
    if (screen)
      out.screens.push_back(std::move(*screen));
    else if (screen.error().kind() != quarn_core::ErrorKind::not_found)
      out.failures.emplace_back(summary.id, screen.error().chain());
  }
  return out;
}

Loaded values_of(const halvane::project::CachedScreens& cached) {
  Loaded out;
  for (const auto& s : cached.screens) out.screens.push_back(*s);
  for (const auto& f : cached.failures) out.failures.emplace_back(f.id, f.error.chain());
  return out;
}

// The whole screens come from the same cache: after each change they equal
// loading every listed id afresh, only changed files are decoded, and an
// unchanged file gives the very document of the previous load.
TEST(ScreenSummaryCache, LoadsScreensAsAFreshLoadSharingUnchangedDocuments) {
  using Change = std::function<void(const ProjectFixture&)>;
  const auto text = [](std::string_view id, std::string_view title) {
    return R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) +
           R"(","archetype":"process"})";
  };
  const auto file = [](const ProjectFixture& f, std::string_view folder) {
    return f.dir.screen_file(folder);
  };
  struct Row {
    const char* name;
    Change change;
    std::uint64_t files_read;
    std::vector<std::string> changed;  // folders whose document is new
  };
  const Row rows[] = {
      {"unchanged", [](const auto&) {}, 0, {}},
      {"edited in place",
       [&](const auto& f) { overwrite(file(f, "a"), text("a", "甲改")); },
       1,
       {"a"}},
      {"same size rewritten with a new modification time",
       [&](const auto& f) {
         const auto before = fs::last_write_time(file(f, "a"));
         overwrite(file(f, "a"), text("a", "乙"));
         fs::last_write_time(file(f, "a"), before + std::chrono::seconds(5));
       },
       1,
       {"a"}},
      {"added",
       [&](const auto& f) { f.dir.raw("project/screens/c/screen.json", text("c", "丙")); },
       1,
       {}},
      {"removed", [](const auto& f) { fs::remove_all(f.dir.project() / "screens" / "a"); }, 0, {}},
      {"an id naming a broken folder",
       [&](const auto& f) {
         overwrite(file(f, "a"), text("z", "指向 z"));
         f.dir.raw("project/screens/z/screen.json", "{");
       },
       2,
       {"a"}},
      {"a folder being deleted",
       [&](const auto& f) { f.dir.raw("project/screens/.deleting-a-1/screen.json", text("a", "删")); },
       0,
       {}},
      {"a folder standing at screen.json",
       [&](const auto& f) {
         fs::remove(file(f, "a"));
         fs::create_directories(file(f, "a"));
       },
       0,
       {}},
      {"moved to another folder",
       [&](const auto& f) {
         fs::rename(f.dir.project() / "screens" / "a", f.dir.project() / "screens" / "a2");
       },
       1,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProjectFixture f;
    f.dir.raw("project/screens/a/screen.json", text("a", "甲"));
    f.dir.screen(ScreenBuilder("b", "乙").unit("u1", "泵", {"PT1"}));
    ScreenSummaryCache cache;
    auto first = cache.load_screens(f.data_dir());
    ASSERT_TRUE(first) << first.error().joined();
    ASSERT_EQ(first->screens.size(), 2u);

    row.change(f);
    const std::uint64_t before = cache.files_read();
    auto second = cache.load_screens(f.data_dir());
    ASSERT_TRUE(second) << second.error().joined();
    EXPECT_EQ(cache.files_read() - before, row.files_read);
    EXPECT_EQ(values_of(*second), fresh_load(f.data_dir()));

    // "b" never changes; "a" is the first screen when it still lists.
    const auto b = std::find_if(second->screens.begin(), second->screens.end(),
                                [](const auto& s) { return s->id == "b"; });
    ASSERT_NE(b, second->screens.end());
    EXPECT_EQ(b->get(), first->screens[1].get());
    const bool a_changed =
        std::find(row.changed.begin(), row.changed.end(), "a") != row.changed.end();
    if (!second->screens.empty() && second->screens[0]->id == "a") {
      EXPECT_EQ(second->screens[0].get() != first->screens[0].get(), a_changed);
    }

    // Nothing changed since: nothing read, the same documents.
    auto third = cache.load_screens(f.data_dir());
    ASSERT_TRUE(third);
    EXPECT_EQ(cache.files_read() - before, row.files_read);
    ASSERT_EQ(third->screens.size(), second->screens.size());
    for (std::size_t i = 0; i < third->screens.size(); ++i)
      EXPECT_EQ(third->screens[i].get(), second->screens[i].get());
  }
}

// Listings on several threads at once share one cache: each answers the
// fresh listing and the broken file is still warned about once.
TEST(ScreenSummaryCache, OverlappingListingsAgreeAndWarnOnce) {
  ProjectFixture f;
  for (int i = 0; i < 20; ++i)
    f.dir.screen(ScreenBuilder("s" + std::to_string(i), "画面").unit("u", "泵", {"T"}));
  f.dir.raw("project/screens/broken/screen.json", "{");
  auto fresh = list_screen_summaries(f.data_dir());
  ASSERT_TRUE(fresh);
  const std::size_t warned_before = f.warnings().size();

  ScreenSummaryCache cache;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto got = cache.list(f.data_dir());
        if (!got || *got != *fresh) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(f.warnings().size() - warned_before, 1u);
}

// A file that cannot be read at all is tried again at every listing, since
// what stopped the read may pass without the file changing; it is warned
// about once.
TEST(ScreenSummaryCache, RetriesAFileThatCouldNotBeReadAndWarnsOnce) {
  ProjectFixture f;
  f.dir.screen(ScreenBuilder("ok", "好"));
  const fs::path unreadable = f.dir.screen_file("eio");
  fs::create_directories(unreadable.parent_path());
  // Reading this process's memory at offset 0 fails with EIO, even for root.
  fs::create_symlink("/proc/self/mem", unreadable);
  ScreenSummaryCache cache;
  for (int i = 0; i < 2; ++i) {
    auto got = cache.list(f.data_dir());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 1u);
  }
  EXPECT_EQ(cache.files_read(), 3u);  // "ok" once, the failing file each time
  const auto warnings = f.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "跳过损坏的画面文件 " + unreadable.string() + "：读取画面失败：" + unreadable.string());
}

// A due count is listed once for every caller that finds it due meanwhile;
// a caller that joined after a screen change the running listing may have
// missed waits for a listing of its own, made by the first such caller.
TEST(ScreenSummaryCache, CountListingIsSharedButNeverOlderThanAJoinersChange) {
  ScreenSummaryCache cache;
  std::vector<std::optional<std::size_t>> got(5);
  std::vector<bool> resumed(5, false);
  const auto join = [&](std::size_t i) {
    cache.join_count_listing([&, i](std::optional<std::size_t> count) {
      resumed[i] = true;
      got[i] = count;
    });
  };
  const auto listed_at = cache.changes();
  join(0);  // lists
  join(1);
  cache.note_changed();
  join(2);
  EXPECT_EQ(resumed, (std::vector<bool>{true, false, false, false, false}));
  cache.end_count_listing(7, listed_at);
  // 1 shares the count; 2 joined after the change and lists next.
  EXPECT_EQ(resumed, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(got[0], std::nullopt);
  EXPECT_EQ(got[1], 7u);
  EXPECT_EQ(got[2], std::nullopt);
  join(3);
  EXPECT_FALSE(resumed[3]);
  cache.end_count_listing(8, cache.changes());
  EXPECT_EQ(got[3], 8u);
  join(4);  // nothing runs: lists at once
  EXPECT_TRUE(resumed[4]);
  EXPECT_EQ(got[4], std::nullopt);
  cache.end_count_listing(8, cache.changes());
}

// A change is noted to the cache of the state that made it: its kept count
// goes, while another cache over the same folder (a second state) keeps its
// own until its window passes, as after an edit by hand.
TEST(ScreenSummaryCache, ANotedChangeDropsOnlyItsOwnCachesCount) {
  ProjectFixture f;
  f.dir.screen(ScreenBuilder("a"));
  ScreenSummaryCache own(f.clock);
  ScreenSummaryCache other(f.clock);
  ASSERT_TRUE(own.list(f.data_dir()));
  ASSERT_TRUE(other.list(f.data_dir()));
  ASSERT_EQ(own.recent_count(f.data_dir()), 1u);
  ASSERT_EQ(other.recent_count(f.data_dir()), 1u);
  own.note_changed();
  EXPECT_EQ(own.recent_count(f.data_dir()), std::nullopt);
  EXPECT_EQ(other.recent_count(f.data_dir()), 1u);
  EXPECT_EQ(other.changes(), 0u);
}

// Concurrent callers of screen_count over a due count: one listing on the
// blocking pool, every caller the same answer, and the count kept after.
TEST(ScreenSummaryCache, ConcurrentScreenCountsShareOneListing) {
  ProjectFixture f;
  for (int i = 0; i < 3; ++i) f.dir.screen(ScreenBuilder("s" + std::to_string(i), "画面"));
  f.dir.raw("project/screens/broken/screen.json", "{");
  ScreenSummaryCache cache;
  const fs::path data_dir = f.data_dir();
  std::vector<quarn_core::Async<std::size_t>> works;
  for (int i = 0; i < 8; ++i) works.push_back(halvane::project::screen_count(cache, data_dir));
  const auto counts = halvane_test::run_awaitables(std::move(works));
  EXPECT_EQ(counts, std::vector<std::size_t>(8, 3));
  EXPECT_EQ(cache.listings(), 1u);
  EXPECT_EQ(cache.recent_count(data_dir), 3u);
  EXPECT_EQ(cache.recent_count(data_dir / "other"), std::nullopt);
}

}  // namespace
