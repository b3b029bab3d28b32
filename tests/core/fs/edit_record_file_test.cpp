/*
 * Exercises the load, change and save cycle of a file that holds one record, including its locking
 * and removal. The record is a plain counter, so a lost or unwanted write shows directly in the
 * file's text. An edit loads the record, hands it to a callback that changes it and decides
 * whether to write, and returns the record as changed. Edits of one file run one after another
 * under a lock that belongs to the path, or under one the file names itself.
 */
#include "core/fs/edit_record_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/write_file_atomic.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_core::ErrorKind;
using quarn_core::Result;
using quarn_core::fs::Edit;
using quarn_core::fs::RecordFile;

// Keeps a missing file apart from an empty one: the first gives no value, the second an empty
// string. Tests rely on this to show that no file was created.
std::optional<std::string> file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A record of one number kept as its decimal text; a missing or damaged file
// reads as 0. `fail_saves` makes every save fail without touching the file.
RecordFile<long> counter_file(const fs::path& path, const bool* fail_saves = nullptr) {
  // The flag is held by pointer and read at each save, so it must outlive the returned object.
  // With a null lock the edit uses the one kept for the path.
  return {.path = path,
          .load =
              [path] {
                const auto text = file_text(path);
                if (!text) return 0L;
                try {
                  // Text that is no number and a number too large for long both throw, and both
                  // count as damaged.
                  return std::stol(*text);
                } catch (...) {
                  return 0L;
                }
              },
          .save = [path, fail_saves](const long& n) -> quarn_core::Status {
            if (fail_saves != nullptr && *fail_saves)
              return quarn_core::fail(ErrorKind::internal, "写入失败");
            auto written = quarn_core::fs::write_file_atomic(path, std::to_string(n), true);
            // A successful write returns a value the status has no place for, so only the error is
            // passed on.
            if (!written) return std::unexpected(std::move(written.error()));
            return {};
          },
          .lock = nullptr};
}

TEST(EditRecordFile, LoadsChangesAndWritesOrLeavesTheFileAlone) {
  struct Row {
    const char* label;
    std::optional<std::string> before;  // none: no file
    bool fail_save;
    // The change: adds `add`, then refuses, keeps or writes.
    long add;
    // Write and keep both succeed and return the changed record; they differ only in whether the
    // file follows. With 40 stored and 2 added both answer 42, but after keep the file still says
    // 40.
    std::optional<Edit> decides;  // none: refuses with not_found
    std::optional<long> answer;   // none: the edit fails
    std::optional<std::string> after;
  };
  const Row rows[] = {
      {"a missing file starts from the default", std::nullopt, false, 5, Edit::write, 5, "5"},
      {"the stored record is changed", "40", false, 2, Edit::write, 42, "42"},
      {"a damaged file reads as its store says", "x", false, 1, Edit::write, 1, "1"},
      {"keep writes nothing, the record as changed comes back", "40", false, 2, Edit::keep, 42,
       "40"},
      {"keep over a missing file makes none", std::nullopt, false, 2, Edit::keep, 2, std::nullopt},
      {"a refused change leaves the file", "40", false, 2, std::nullopt, std::nullopt, "40"},
      {"a failed save leaves the file", "40", true, 2, Edit::write, std::nullopt, "40"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A fresh folder for each row, so a file left by one row cannot be loaded by the next.
    halvane_test::TempDir tmp;
    const fs::path path = tmp.root() / "counter.txt";
    if (row.before) tmp.write("counter.txt", *row.before);
    const bool fail = row.fail_save;
    const Result<long> got =
        quarn_core::fs::edit_record_file(counter_file(path, &fail), [&](long& n) -> Result<Edit> {
          // The change is made before the refusal, so the refused row proves that a record already
          // altered in memory does not reach the file.
          n += row.add;
          if (!row.decides) return quarn_core::fail(ErrorKind::not_found, "没有");
          return *row.decides;
        });
    ASSERT_EQ(got.has_value(), row.answer.has_value());
    if (got) {
      EXPECT_EQ(*got, *row.answer);
    } else {
      // The error comes back as it was made, kind included.
      EXPECT_EQ(got.error().kind(), row.decides ? ErrorKind::internal : ErrorKind::not_found);
    }
    // Comparing optionals also covers the rows where no file may exist afterwards.
    EXPECT_EQ(file_text(path), row.after);
  }
}

// Edits of one file from many threads lose nothing: each sees the one before.
TEST(EditRecordFile, ConcurrentEditsOfOneFileNeverLoseAnUpdate) {
  halvane_test::TempDir tmp;
  const fs::path path = tmp.root() / "counter.txt";
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Each edit builds its own RecordFile, so the lock has to be found through the path and not
      // through the object. A failed assertion leaves only this lambda and ends the edits of its
      // thread.
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(quarn_core::fs::edit_record_file(counter_file(path), [](long& n) {
          ++n;
          return Result<Edit>(Edit::write);
        }));
    });
  for (auto& thread : threads) thread.join();
  // Four threads with 25 edits each must give exactly 100; two edits that loaded the same number
  // would leave the total short.
  EXPECT_EQ(file_text(path), std::to_string(kThreads * kEach));
}

TEST(EditRecordFile, OneLockPerFileAndAFileMayNameAShared) {
  halvane_test::TempDir tmp;
  const fs::path a = tmp.root() / "a.json";
  EXPECT_EQ(&quarn_core::fs::record_file_lock(a), &quarn_core::fs::record_file_lock(a));
  // Another spelling of the same path must lead to the same lock, or two callers could edit one
  // file at once.
  EXPECT_EQ(&quarn_core::fs::record_file_lock(a),
            &quarn_core::fs::record_file_lock(tmp.root() / "." / "a.json"));
  EXPECT_NE(&quarn_core::fs::record_file_lock(a),
            &quarn_core::fs::record_file_lock(tmp.root() / "b.json"));

  // A file that names a lock is edited under it: held here, the edit of
  // another thread waits for it.
  std::mutex shared;
  RecordFile<long> file = counter_file(a);
  file.lock = &shared;
  // Taken before the thread starts; otherwise the edit could finish before there was anything to
  // wait for.
  std::unique_lock held(shared);
  std::thread editor([&] {
    ASSERT_TRUE(quarn_core::fs::edit_record_file(file, [](long& n) {
      n = 7;
      return Result<Edit>(Edit::write);
    }));
  });
  // Gives an edit that ignored the lock time to write. A slow machine cannot make a correct edit
  // fail here, since it stays blocked until the unlock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(file_text(a), std::nullopt);
  // Must come before the join, because the editor cannot end while the lock is held here.
  held.unlock();
  editor.join();
  EXPECT_EQ(file_text(a), "7");
}

TEST(EditRecordFile, RemovingAMissingFileIsSuccess) {
  halvane_test::TempDir tmp;
  const fs::path path = tmp.write("counter.txt", "3");
  EXPECT_TRUE(quarn_core::fs::remove_record_file(counter_file(path)));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(quarn_core::fs::remove_record_file(counter_file(path)));
  // Anything but a missing file is its errno's error.
  const fs::path folder = tmp.root() / "folder";
  // A folder with something in it cannot be removed like a file, which gives a failure other than
  // a missing file. Only a non-empty message is required, since its wording depends on the system.
  fs::create_directories(folder / "inside");
  const auto refused = quarn_core::fs::remove_record_file(counter_file(folder));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message().empty());
  EXPECT_TRUE(fs::exists(folder));
}

}  // namespace
