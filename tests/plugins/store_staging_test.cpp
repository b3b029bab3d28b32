// Turning install sources into a folder with plugin.json at its top: which
// sources are taken, where the root is found, and that no staging folder of
// a call outlives it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "plugins/store/staging.hpp"
#include "plugins/store/unzip.hpp"
#include "store_zip_fixture.hpp"
#include "support/manual_clock.hpp"
#include "support/raw_zip.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn_plugins::store;
using halvane_test::ZipItem;

// The error_code overload turns a missing folder into an empty list instead of an exception. That
// is needed because a refused source or a folder source may leave no .staging folder at all.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

// An empty `error` means the source must be accepted, and then exactly one of the two roots is
// set. With an `error`, both roots are empty optionals.
struct StageRow {
  const char* name;
  // Builds the source below `work` and answers its path.
  std::function<fs::path(const halvane_test::TempDir&, const fs::path& work)> make;
  // Where the root lies: below the source (a folder source), or below the
  // staging folder; empty for a refusal.
  std::optional<fs::path> root_in_source;
  // An optional holding an empty path differs from an empty optional: `fs::path{}` says the root
  // is the staging folder itself, while `{}` says the row expects no root there.
  std::optional<fs::path> root_in_staging;
  // The refusal's message; "{}" stands for the source, "{staging}" for the
  // staging folder of the call.
  std::string error;
  std::string cause;  // the first cause, when it matters
};

// Appending an empty path would add a trailing separator, and "p/" does not compare equal to "p",
// so an empty `rel` gives `dir` unchanged.
fs::path joined(const fs::path& dir, const fs::path& rel) { return rel.empty() ? dir : dir / rel; }

fs::path zip_at(const fs::path& p, const std::vector<ZipItem>& items) {
  fs::create_directories(p.parent_path());
  halvane_test::write_zip(p, items);
  return p;
}

TEST(StageSource, Sources) {
  // In the row named "only a leading dot", std::filesystem treats ".zip" as a name without an
  // extension, so a valid archive under that name is still refused.
  const std::vector<StageRow> rows = {
      {"upper-case zip extension",
       [](auto&, const fs::path& w) { return zip_at(w / "Plugin.ZIP", halvane_test::plugin_items()); },
       {}, fs::path{}, "", ""},
      {"zip then another extension",
       [](auto&, const fs::path& w) {
         // The content is a valid archive, so the refusal rests on the name alone: only the last
         // extension, ".txt", counts.
         return zip_at(w / "plugin.zip.txt", halvane_test::plugin_items());
       },
       {}, {}, std::string(kSourceNotFolderOrZip), ""},
      {"only a leading dot",
       [](auto&, const fs::path& w) { return zip_at(w / ".zip", halvane_test::plugin_items()); },
       {}, {}, std::string(kSourceNotFolderOrZip), ""},
      {"no extension",
       [](auto& t, const fs::path&) { return t.write("work/plugin", "{}"); },
       {}, {}, std::string(kSourceNotFolderOrZip), ""},
      {"link to a folder",
       [](auto& t, const fs::path& w) {
         // The folder behind the link would be accepted if given directly, so the link itself is
         // the only reason for the refusal.
         t.write("work/real/plugin.json", "{}");
         fs::create_directory_symlink(w / "real", w / "link");
         return w / "link";
       },
       {}, {}, std::string(kSourceIsLink), ""},
      {"link to a zip",
       [](auto&, const fs::path& w) {
         // Both the link and its target end in .zip and the archive is valid, so neither the
         // extension nor the content can explain the refusal.
         zip_at(w / "real.zip", halvane_test::plugin_items());
         fs::create_symlink(w / "real.zip", w / "link.zip");
         return w / "link.zip";
       },
       {}, {}, std::string(kSourceIsLink), ""},
      {"missing",
       [](auto&, const fs::path& w) { return w / "gone.zip"; },
       {}, {}, std::string(kSourceMissing), "No such file or directory"},
      {"folder with plugin.json",
       [](auto& t, const fs::path& w) {
         t.write("work/p/plugin.json", "{}");
         return w / "p";
       },
       fs::path{}, {}, "", ""},
      {"plugin.json in the only sub-folder",
       [](auto& t, const fs::path& w) {
         t.write("work/p/inner/plugin.json", "{}");
         t.write("work/p/readme.txt", "files beside it do not count");
         return w / "p";
       },
       fs::path("inner"), {}, "", ""},
      {"a second sub-folder",
       [](auto& t, const fs::path& w) {
         // Only one of the two sub-folders holds a plugin.json, yet the source is refused: the
         // descent needs a single candidate and does not search among several.
         t.write("work/p/inner/plugin.json", "{}");
         fs::create_directories(w / "p" / "other");
         return w / "p";
       },
       {}, {}, std::string(kNoManifest), ""},
      {"two levels down",
       [](auto& t, const fs::path& w) {
         // The search goes down one level and no further, so "a" is looked into but "a/b" is not.
         t.write("work/p/a/b/plugin.json", "{}");
         return w / "p";
       },
       {}, {}, std::string(kNoManifest), ""},
      {"hidden folders and __MACOSX beside the one folder",
       [](auto& t, const fs::path& w) {
         // If .git and __MACOSX counted as sub-folders there would be three candidates and the
         // source would be refused, as in the row with a second sub-folder.
         t.write("work/p/inner/plugin.json", "{}");
         t.write("work/p/.git/HEAD", "x");
         t.write("work/p/__MACOSX/inner/._plugin.json", "x");
         return w / "p";
       },
       fs::path("inner"), {}, "", ""},
      {"archive with one top folder and __MACOSX entries",
       [](auto&, const fs::path& w) {
         // The items are laid below "top/", so the root is expected one level inside the staging
         // folder. The added entry must neither be unpacked nor count as a second top folder.
         auto items = halvane_test::plugin_items("top/");
         items.push_back({"__MACOSX/top/._plugin.json", "resource fork"});
         return zip_at(w / "p.zip", items);
       },
       {}, fs::path("top"), "", ""},
      {"empty archive",
       [](auto& t, const fs::path&) { return t.write("work/empty.zip", halvane_test::raw_zip({})); },
       {}, {}, "{staging}", ""},
      {"text named .zip",
       [](auto& t, const fs::path&) { return t.write("work/x.zip", "not an archive"); },
       {}, {}, std::string(kArchiveDamaged), ""},
  };
  for (const StageRow& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir tmp;
    PluginPaths paths = PluginPaths::from_data_dir(tmp.data_dir());
    const fs::path staging_root = paths.plugins_dir / ".staging";
    const fs::path source = row.make(tmp, tmp.work());
    {
      // `staged` lives only in this block, so an accepted archive's staging folder must be gone by
      // the time the listing below it is checked.
      auto staged = stage_source(paths, source);
      if (row.error.empty()) {
        ASSERT_TRUE(staged) << staged.error().joined();
        if (row.root_in_source) {
          EXPECT_EQ(staged->root, joined(source, *row.root_in_source));
          // A folder source is used in place: its root lies inside the source and there is no
          // staging folder to remove.
          EXPECT_FALSE(staged->staging);
        } else {
          ASSERT_TRUE(staged->staging);
          EXPECT_EQ(staged->staging->parent_path(), staging_root);
          EXPECT_EQ(staged->root, joined(*staged->staging, *row.root_in_staging));
          EXPECT_TRUE(fs::is_regular_file(staged->root / "plugin.json"));
          EXPECT_FALSE(fs::exists(*staged->staging / "__MACOSX"));
        }
      } else {
        ASSERT_FALSE(staged);
        if (row.error == "{staging}") {
          // The not-found text names the staging folder the archive went to.
          const std::regex want(fmt::format("在 {}/unzip-[0-9]{{14}}-{}-[0-9]+ 里没找到 plugin.json",
                                            staging_root.string(), ::getpid()));
          EXPECT_TRUE(std::regex_match(staged.error().message(), want)) << staged.error().message();
        } else {
          // The expected text is known only at run time, hence fmt::runtime. Texts without a
          // placeholder simply ignore the extra argument.
          EXPECT_EQ(staged.error().message(), fmt::format(fmt::runtime(row.error), source.string()));
        }
        if (!row.cause.empty()) {
          ASSERT_FALSE(staged.error().causes().empty());
          EXPECT_EQ(staged.error().causes().front(), row.cause);
        }
      }
    }
    EXPECT_TRUE(entries(staging_root).empty()) << "a staging folder outlived its call";
    // The row with a cause is the one whose source does not exist, so it is left out here.
    // symlink_status looks at the link itself, so the link rows check that the link survived and
    // not merely its target.
    if (row.cause.empty()) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(source))) << "the source was removed";
    }
  }
}

TEST(StageSource, FolderSourceIsNeverRemoved) {
  halvane_test::TempDir tmp;
  const PluginPaths paths = PluginPaths::from_data_dir(tmp.data_dir());
  tmp.write("work/p/plugin.json", "{}");
  { auto staged = stage_source(paths, tmp.work() / "p"); ASSERT_TRUE(staged); }
  // The staged value has already been destroyed here, so this shows that its cleanup did not touch
  // the user's own folder.
  EXPECT_TRUE(fs::exists(tmp.work() / "p" / "plugin.json"));
}

// The staging folder belongs to whichever Staged value currently holds it. The test hands it
// through move construction and move assignment, and checks that only the last holder's end
// removes it.
TEST(StageSource, LastHolderRemovesTheStaging) {
  halvane_test::TempDir tmp;
  const PluginPaths paths = PluginPaths::from_data_dir(tmp.data_dir());
  halvane_test::write_zip(tmp.root() / "p.zip", halvane_test::plugin_items());
  std::optional<Staged> kept;
  fs::path staging;
  {
    auto staged = stage_source(paths, tmp.root() / "p.zip");
    ASSERT_TRUE(staged && staged->staging);
    // The path is copied out because the value that holds it is about to be moved from.
    staging = *staged->staging;
    // The moved-from `staged` is destroyed at the end of this block; if it still held the folder,
    // the file checked next would be gone.
    kept.emplace(std::move(*staged));
  }
  EXPECT_TRUE(fs::is_regular_file(kept->root / "plugin.json")) << "a moved-from value removed it";
  Staged other(tmp.root(), std::nullopt);
  // Ownership passes to `other`, so destroying the emptied `kept` on the next line must leave the
  // folder in place.
  other = std::move(*kept);
  kept.reset();
  EXPECT_TRUE(fs::exists(staging));
  other = Staged(tmp.root(), std::nullopt);  // the old value of `other` lets go here
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(tmp.root())) << "a value without staging removed its root";
}

TEST(StagingDir, NamesDifferWithinOneSecond) {
  // This clock does not advance between the two calls, so the time part of both names is equal and
  // only the counter can tell them apart.
  const halvane_test::ManualClock clock;  // 2026-01-01 08:00:00 local
  const fs::path a = staging_dir("/p", "unzip", clock);
  const fs::path b = staging_dir("/p", "unzip", clock);
  EXPECT_NE(a, b);
  const std::regex want(fmt::format("unzip-20260101080000-{}-([0-9]+)", ::getpid()));
  std::smatch ma;
  std::smatch mb;
  // The match results keep iterators into the searched string, so the names need variables that
  // live as long as `ma` and `mb`.
  const std::string na = a.filename().string();
  const std::string nb = b.filename().string();
  ASSERT_TRUE(std::regex_match(na, ma, want)) << a;
  ASSERT_TRUE(std::regex_match(nb, mb, want)) << b;
  // The counter goes up by one for each name, so two consecutive calls give neighbouring numbers.
  EXPECT_EQ(std::stoull(mb[1]), std::stoull(ma[1]) + 1);
  EXPECT_EQ(a.parent_path(), fs::path("/p/.staging"));
}

}  // namespace
