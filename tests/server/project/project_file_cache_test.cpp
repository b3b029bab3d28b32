// The cache of the four project files beside the screens: after every kind
// of change (the program's own save, a hand edit in place keeping the size, a
// rename over the file, a deletion, a broken write) it answers exactly what
// the uncached loader answers at that moment, and with nothing changed it
// runs no loader at all.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/project_files.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::project::ProjectFileCache;
using halvane_test::ProjectDir;

// An answer as text: the keys it holds in order, or the error.
template <class R, class F>
std::string keys(const quarn_core::Result<R>& r, F key) {
  if (!r) return "error: " + r.error().joined();
  std::string out;
  for (const auto& item : key(r.value())) out += (out.empty() ? "" : ",") + item;
  return out;
}

std::vector<std::string> tag_keys(const std::vector<quarn_core::tag_table::TagDef>& v) {
  std::vector<std::string> out;
  for (const auto& t : v) out.push_back(t.name);
  return out;
}
std::vector<std::string> rule_keys(const std::vector<quarn_core::alarm::AlarmRule>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.id + ":" + r.tag);
  return out;
}
std::vector<std::string> group_keys(const std::vector<quarn_core::history::HistoryGroup>& v) {
  std::vector<std::string> out;
  for (const auto& g : v) out.push_back(g.id);
  return out;
}
std::vector<std::string> oee_keys(const quarn_core::oee::OeeProjectConfig& c) {
  std::vector<std::string> out;
  for (const auto& e : c.equipments) out.push_back(e.screen_id + "/" + e.unit_id);
  return out;
}

// One of the four files: its name, a writer of version `n` (every version
// the same size), the program's saver handing to a cache, and both answers
// as text.
struct File {
  const char* name;
  std::function<void(const ProjectDir&, int)> write;
  std::function<quarn_core::Status(ProjectFileCache&, const fs::path&, int)> save;
  std::function<std::string(ProjectFileCache&, const fs::path&)> cached;
  std::function<std::string(const fs::path&)> loaded;
};

std::string digit(int n) { return std::to_string(n % 10); }

const std::vector<File>& files() {
  namespace hp = halvane::project;
  static const std::vector<File> all = {
      {"tags.json",
       [](const ProjectDir& p, int n) { p.tags({halvane_test::tag_named("T" + digit(n))}); },
       [](ProjectFileCache& c, const fs::path& d, int n) {
         return hp::save_tags(d, {halvane_test::tag_named("T" + digit(n))}, c);
       },
       [](ProjectFileCache& c, const fs::path& d) {
         auto r = c.tags(d, 0);
         return r ? keys(quarn_core::Result<std::vector<quarn_core::tag_table::TagDef>>(**r),
                         tag_keys)
                  : "error: " + r.error().joined();
       },
       [](const fs::path& d) { return keys(hp::load_tags(d), tag_keys); }},
      {"alarms.json",
       [](const ProjectDir& p, int n) { p.alarms({halvane_test::rule_on("r" + digit(n), "T1")}); },
       [](ProjectFileCache& c, const fs::path& d, int n) {
         return hp::save_alarm_rules(d, {halvane_test::rule_on("r" + digit(n), "T1")}, c);
       },
       [](ProjectFileCache& c, const fs::path& d) {
         auto r = c.alarm_rules(d, 0);
         return r ? keys(quarn_core::Result<std::vector<quarn_core::alarm::AlarmRule>>(**r),
                         rule_keys)
                  : "error: " + r.error().joined();
       },
       [](const fs::path& d) { return keys(hp::load_alarm_rules(d), rule_keys); }},
      {"history.json",
       [](const ProjectDir& p, int n) { p.history({halvane_test::group_named("g" + digit(n))}); },
       [](ProjectFileCache& c, const fs::path& d, int n) {
         return hp::save_history_config(d, {halvane_test::group_named("g" + digit(n))}, c);
       },
       [](ProjectFileCache& c, const fs::path& d) {
         auto r = c.history_groups(d, 0);
         return r ? keys(quarn_core::Result<std::vector<quarn_core::history::HistoryGroup>>(**r),
                         group_keys)
                  : "error: " + r.error().joined();
       },
       [](const fs::path& d) { return keys(hp::load_history_config(d), group_keys); }},
      {"oee.json",
       [](const ProjectDir& p, int n) {
         quarn_core::oee::OeeProjectConfig c;
         c.equipments.push_back(halvane_test::equipment_of("s1", "u" + digit(n)));
         p.oee(c);
       },
       [](ProjectFileCache& cache, const fs::path& d, int n) {
         quarn_core::oee::OeeProjectConfig c;
         c.equipments.push_back(halvane_test::equipment_of("s1", "u" + digit(n)));
         return hp::save_oee_config(d, c, cache);
       },
       [](ProjectFileCache& c, const fs::path& d) {
         auto r = c.oee_config(d, 0);
         return r ? keys(quarn_core::Result<quarn_core::oee::OeeProjectConfig>(**r), oee_keys)
                  : "error: " + r.error().joined();
       },
       [](const fs::path& d) { return keys(hp::load_oee_config(d), oee_keys); }},
  };
  return all;
}

// The file's times set an hour back, so that an edit of the same size made
// within one tick of the file-system clock still differs from the version
// the cache read (the change time moves too, to now).
void age(const fs::path& file) {
  const auto back = std::chrono::system_clock::now() - std::chrono::hours(1);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(back.time_since_epoch());
  const timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Rewrites the bytes in place: same inode.
void overwrite_in_place(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string bytes_of(const fs::path& file) { return ProjectDir::bytes(file); }

struct Edit {
  const char* what;
  std::function<void(const File&, const ProjectDir&, ProjectFileCache&)> apply;
  bool loads;  // the cache runs its loader for the next answer
};

// A new file of version `n` renamed over the one in place.
void rename_over(const File& f, const ProjectDir& p, int n) {
  halvane_test::TempDir other;
  const ProjectDir scratch(other.data_dir());
  f.write(scratch, n);
  fs::copy_file(scratch.file(f.name), p.file("next.tmp"));
  fs::rename(p.file("next.tmp"), p.file(f.name));
}

TEST(ProjectFileCache, AnswersWhatTheLoaderAnswersAfterEveryKindOfChange) {
  const std::vector<Edit> edits = {
      {"nothing changed", [](const File&, const ProjectDir&, ProjectFileCache&) {}, false},
      {"the program's own save",
       [](const File& f, const ProjectDir& p, ProjectFileCache& c) {
         ASSERT_TRUE(f.save(c, p.data_dir(), 2));
       },
       false},
      {"a save handed to another cache",
       [](const File& f, const ProjectDir& p, ProjectFileCache&) {
         ProjectFileCache other;
         ASSERT_TRUE(f.save(other, p.data_dir(), 2));
       },
       true},
      {"a hand edit in place keeping the size",
       [](const File& f, const ProjectDir& p, ProjectFileCache&) {
         const fs::path file = p.file(f.name);
         halvane_test::TempDir other;
         const ProjectDir scratch(other.data_dir());
         f.write(scratch, 3);
         overwrite_in_place(file, bytes_of(scratch.file(f.name)));
       },
       true},
      {"a new file renamed over it",
       [](const File& f, const ProjectDir& p, ProjectFileCache&) { rename_over(f, p, 4); }, true},
      {"a broken write",
       [](const File& f, const ProjectDir& p, ProjectFileCache&) {
         p.raw(fs::path("project") / f.name, "{");
       },
       true},
      {"deleted",
       [](const File& f, const ProjectDir& p, ProjectFileCache&) { fs::remove(p.file(f.name)); },
       true},
  };
  for (const File& f : files()) {
    for (const Edit& edit : edits) {
      SCOPED_TRACE(std::string(f.name) + ": " + edit.what);
      halvane_test::TempDir dir;
      const ProjectDir project(dir.data_dir());
      f.write(project, 1);
      age(project.file(f.name));
      // No racy window: the aged file would pass it anyway, and the rows
      // check the identity alone.
      ProjectFileCache cache(std::chrono::milliseconds(0));
      ASSERT_EQ(f.cached(cache, dir.data_dir()), f.loaded(dir.data_dir()));
      const auto before = cache.loads();

      edit.apply(f, project, cache);
      const std::string answer = f.cached(cache, dir.data_dir());
      EXPECT_EQ(answer, f.loaded(dir.data_dir()));
      EXPECT_EQ(cache.loads() - before, edit.loads ? 1u : 0u);

      const auto settled = cache.loads();
      EXPECT_EQ(f.cached(cache, dir.data_dir()), answer) << "asked again, nothing changed";
      if (fs::exists(project.file(f.name))) {
        EXPECT_EQ(cache.loads(), settled) << "an unchanged file, broken or not, is not read again";
      }
    }
  }
}

// What a save handed over stands only for the file it wrote: every later
// change of the file is read. The changes here give the file a new inode or
// size, so they show whatever the clock's tick.
TEST(ProjectFileCache, WhatASaveHandedOverGoesStaleWithTheFile) {
  const std::vector<Edit> edits = {
      {"another save handed to this cache",
       [](const File& f, const ProjectDir& p, ProjectFileCache& c) {
         ASSERT_TRUE(f.save(c, p.data_dir(), 3));
       },
       false},
      {"another save handed to another cache",
       [](const File& f, const ProjectDir& p, ProjectFileCache&) {
         ProjectFileCache other;
         ASSERT_TRUE(f.save(other, p.data_dir(), 3));
       },
       true},
      {"a new file renamed over it",
       [](const File& f, const ProjectDir& p, ProjectFileCache&) { rename_over(f, p, 4); }, true},
      {"a hand edit in place of another size",
       [](const File& f, const ProjectDir& p, ProjectFileCache&) {
         overwrite_in_place(p.file(f.name), bytes_of(p.file(f.name)) + "\n");
       },
       true},
      {"deleted",
       [](const File& f, const ProjectDir& p, ProjectFileCache&) { fs::remove(p.file(f.name)); },
       true},
  };
  for (const File& f : files()) {
    for (const Edit& edit : edits) {
      SCOPED_TRACE(std::string(f.name) + ": " + edit.what);
      halvane_test::TempDir dir;
      const ProjectDir project(dir.data_dir());
      ProjectFileCache cache;
      ASSERT_TRUE(f.save(cache, dir.data_dir(), 2));
      ASSERT_EQ(f.cached(cache, dir.data_dir()), f.loaded(dir.data_dir()));
      ASSERT_EQ(cache.loads(), 0u) << "the save is answered without reading it back";

      edit.apply(f, project, cache);
      EXPECT_EQ(f.cached(cache, dir.data_dir()), f.loaded(dir.data_dir()));
      EXPECT_EQ(cache.loads(), edit.loads ? 1u : 0u);
    }
  }
}

// A rule naming a device unit but no screen is completed from the screens by
// the loader, so saved as it stands it is not the answer: the file is read.
TEST(ProjectFileCache, SavedRulesTheLoaderCompletesAreReadBack) {
  halvane_test::TempDir dir;
  const ProjectDir project(dir.data_dir());
  project.screen(halvane_test::ScreenBuilder("s1").unit("u1", "泵", {"T1"}));
  auto rule = halvane_test::rule_on("r1", "T1");
  rule.device_unit_id = "u1";
  ProjectFileCache cache;
  ASSERT_TRUE(halvane::project::save_alarm_rules(dir.data_dir(), {rule}, cache));

  const auto rules = cache.alarm_rules(dir.data_dir(), 0);
  ASSERT_TRUE(rules) << rules.error().joined();
  ASSERT_EQ((*rules)->size(), 1u);
  EXPECT_EQ((**rules)[0].device_screen_id, std::optional<std::string>("s1"));
  EXPECT_EQ(cache.loads(), 1u);
}

TEST(ProjectFileCache, AnEditOfTheSameSizeRightAfterAReadIsSeen) {
  for (const File& f : files()) {
    SCOPED_TRACE(f.name);
    halvane_test::TempDir dir;
    const ProjectDir project(dir.data_dir());
    f.write(project, 1);
    ProjectFileCache cache;
    ASSERT_EQ(f.cached(cache, dir.data_dir()), f.loaded(dir.data_dir()));

    halvane_test::TempDir other;
    const ProjectDir scratch(other.data_dir());
    f.write(scratch, 5);
    overwrite_in_place(project.file(f.name), bytes_of(scratch.file(f.name)));
    EXPECT_EQ(f.cached(cache, dir.data_dir()), f.loaded(dir.data_dir()));
  }
}

TEST(ProjectFileCache, AnotherDataDirectoryIsReadAfresh) {
  for (const File& f : files()) {
    SCOPED_TRACE(f.name);
    halvane_test::TempDir a;
    halvane_test::TempDir b;
    f.write(ProjectDir(a.data_dir()), 1);
    f.write(ProjectDir(b.data_dir()), 6);
    ProjectFileCache cache(std::chrono::milliseconds(0));
    EXPECT_EQ(f.cached(cache, a.data_dir()), f.loaded(a.data_dir()));
    EXPECT_EQ(f.cached(cache, b.data_dir()), f.loaded(b.data_dir()));
    EXPECT_NE(f.loaded(a.data_dir()), f.loaded(b.data_dir()));
  }
}

}  // namespace
