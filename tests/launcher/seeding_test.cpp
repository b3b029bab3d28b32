/*
 * Checks when the sample screens are copied into a project's screens folder. The fixture prepares
 * a seed folder, and each test shapes the project folder, runs the seeding and looks at the copies
 * and at the .seeded marker. ListingMisses wraps the real file system to stage a name that exists
 * but isn't listed.
 */
#include "launcher/core/seeding.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/core/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Two visible seeds and a hidden one; the data folder is left for the test to set up.
class Seeding : public ::testing::Test {
 protected:
  Seeding() {
    tmp.write("seed/boiler/screen.json", "{\"seed\":true}");
    tmp.write("seed/pump/screen.json", "{\"seed\":true}");
    tmp.write("seed/.hidden/x", "");
  }
  void seed() {
    quarn_launcher::seed_screens_if_empty(quarn_launcher::system_files(), tmp.root() / "data",
                                          tmp.root() / "seed");
  }
  [[nodiscard]] bool has(const char* rel) const { return fs::exists(screens / rel); }
  halvane_test::TempDir tmp;
  // Initialised from tmp, so it has to stay declared after it.
  fs::path screens = tmp.root() / "data" / "project" / "screens";
};

TEST_F(Seeding, AnEmptyOrHiddenOnlyProjectGetsTheSeedsAndTheMarker) {
  // A hidden file such as this doesn't count as content, so the project still gets its seeds.
  tmp.write("data/project/screens/.DS_Store", "");
  seed();
  EXPECT_TRUE(has("boiler/screen.json"));
  EXPECT_TRUE(has("pump/screen.json"));
  // Hidden names are skipped on the seed side as well.
  EXPECT_FALSE(has(".hidden"));
  EXPECT_EQ(tmp.read("data/project/screens/.seeded"), "1\n");
}

TEST_F(Seeding, AVisibleEntryMeansTheMarkerAndNoCopies) {
  tmp.write("data/project/screens/mine/screen.json", "{}");
  seed();
  EXPECT_FALSE(has("boiler"));
  // The marker is written even though nothing was copied, so deleting this screen later won't
  // bring the seeds in.
  EXPECT_EQ(tmp.read("data/project/screens/.seeded"), "1\n");
}

// The real file system, except that listing the screens folder misses one
// entry: as when it appears between the listing and the copies.
class ListingMisses final : public quarn_launcher::Files {
 public:
  ListingMisses(fs::path folder, std::string missed) : folder_(std::move(folder)), missed_(std::move(missed)) {}
  bool exists(const fs::path& p) override { return real().exists(p); }
  bool is_directory(const fs::path& p) override { return real().is_directory(p); }
  bool is_executable(const fs::path& p) override { return real().is_executable(p); }
  // Only the one folder is altered. The paths are compared as written, not resolved, so the folder
  // given here must be spelled as the seeding code builds it.
  std::vector<std::string> list(const fs::path& folder) override {
    auto names = real().list(folder);
    if (folder == folder_) std::erase(names, missed_);
    return names;
  }
  quarn_core::Status create_directories(const fs::path& p) override { return real().create_directories(p); }
  quarn_core::Status write_atomic(const fs::path& p, std::string_view t) override {
    return real().write_atomic(p, t);
  }
  quarn_core::Result<std::string> read(const fs::path& p) override { return real().read(p); }
  quarn_core::Status copy_tree(const fs::path& a, const fs::path& b) override { return real().copy_tree(a, b); }

 private:
  static quarn_launcher::Files& real() { return quarn_launcher::system_files(); }
  fs::path folder_;
  std::string missed_;
};

TEST_F(Seeding, AnExistingNameIsNotOverwritten) {
  tmp.write("data/project/screens/pump/screen.json", "{\"mine\":true}");
  // With pump hidden the folder looks empty and copying begins. Only a check of each name just
  // before its copy can then save the user's file.
  ListingMisses files(screens, "pump");
  quarn_launcher::seed_screens_if_empty(files, tmp.root() / "data", tmp.root() / "seed");
  EXPECT_EQ(tmp.read("data/project/screens/pump/screen.json"), "{\"mine\":true}");
  // The clash skips that one seed; the other is still copied and the marker still written.
  EXPECT_TRUE(has("boiler/screen.json"));
  EXPECT_TRUE(has(".seeded"));
}

TEST_F(Seeding, NoSeedFolderWritesNoMarker) {
  fs::remove_all(tmp.root() / "seed");
  seed();
  // Without seeds nothing was done, so no marker may claim otherwise. A marker here would block
  // the second run, which finds a seed folder and must copy it.
  EXPECT_FALSE(has(".seeded"));
  tmp.write("seed/boiler/screen.json", "{}");
  seed();
  EXPECT_TRUE(has("boiler/screen.json"));
}

TEST_F(Seeding, TheMarkerStopsEverything) {
  // The marker is a hidden name, so the folder would otherwise pass as empty. It has to be looked
  // for by itself, before the listing decides.
  tmp.write("data/project/screens/.seeded", "1\n");
  seed();
  EXPECT_FALSE(has("boiler"));
}

}  // namespace
