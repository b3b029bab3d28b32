/*
 * Tests the push settings, kept as two files in the data directory: the receive settings (switch,
 * pass phrase, event log) and the list of targets. The file tests put a file in place or save one,
 * act through a push function, and then reload it or compare its raw bytes. They share a fixture
 * that supplies a fresh directory, a manual clock and the PushEffects through which a test swaps
 * the random source or the sync calls. The remaining tests cover conversions that touch no file:
 * pass phrase forms, single records and the views.
 */
#include "server/push/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "server/logging/init.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace push = halvane::push;
namespace core_json = quarn_core::json;

const halvane::os::RandomBytes kBrokenRandom = [](std::span<unsigned char>) -> quarn_core::Status {
  return quarn_core::fail("no entropy");
};

// Returns the raw bytes. A file that cannot be opened also gives an empty string, so an empty
// result does not prove that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes in place, without the temporary file or the permissions of a real save. The stream closes
// on return, so the bytes can be read back straight away.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Accepts the stored form alone: a pass phrase with dashes fails on its length, before its symbols
// are looked at.
bool all_in_alphabet(std::string_view key) {
  return key.size() == push::kKeyLength &&
         key.find_first_not_of(push::kKeyAlphabet) == std::string_view::npos;
}

class PushSettings : public ::testing::Test {
 protected:
  PushSettings() {
    // Stores the address, so a later clock.advance() in a test changes the times that the push
    // functions write.
    effects.clock = &clock;
  }
  [[nodiscard]] fs::path dir() const { return tmp.data_dir(); }

  halvane_test::TempDir tmp;
  // 2026-01-01T00:00:00Z at +08:00.
  halvane_test::ManualClock clock{1'767'225'600'000, 8 * 3600};
  push::PushEffects effects;
};

TEST(PushPassPhrase, NormaliseAndFormat) {
  struct Case {
    std::string text, normalised, formatted;
  };
  const std::vector<Case> cases = {
      {"b4nw-8tcf-2ghz-6yea", "B4NW8TCF2GHZ6YEA", "B4NW-8TCF-2GHZ-6YEA"},
      {"ABCDEF", "ABCDEF", "ABCD-EF"},
      {"", "", ""},
      // Only ASCII letters and digits survive; the alphabet is not checked.
      {" o0-I1 é!", "O0I1", "O0I1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(push::normalize_receive_key(c.text), c.normalised);
    // Formatting takes the normalised text and puts a dash between groups of four. A short last
    // group is kept, and no dash follows the end: "ABCDEF" becomes "ABCD-EF".
    EXPECT_EQ(push::format_receive_key(c.normalised), c.formatted);
  }
}

TEST(PushPassPhrase, GeneratedFromTheLowFiveBitsOfEachByte) {
  const halvane::os::RandomBytes scripted = [](std::span<unsigned char> out) -> quarn_core::Status {
    // Only byte & 31 counts: 0 and 32 both give index 0, which is A, and 31 and 255 both give
    // index 31, which is 9. Hence "A9A9" at the start. The values 24 and 25 give the digits 2 and
    // 3, and 1 to 6 give B to G.
    const unsigned char bytes[16] = {0, 31, 32, 255, 8, 13, 22, 23, 24, 25, 1, 2, 3, 4, 5, 6};
    // One random byte is used per symbol, so the span passed in must have room for all 16.
    std::copy(std::begin(bytes), std::end(bytes), out.begin());
    return {};
  };
  const auto key = push::generate_receive_key(scripted);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "A9A9JPYZ23BCDEFG");

  // Without an argument the default random source is used. Its output cannot be predicted, so
  // length and alphabet are checked instead.
  for (int i = 0; i < 20; ++i) {
    const auto drawn = push::generate_receive_key();
    ASSERT_TRUE(drawn);
    EXPECT_TRUE(all_in_alphabet(*drawn)) << *drawn;
  }
  const auto failed = push::generate_receive_key(kBrokenRandom);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "系统安全随机数不可用：no entropy");
}

TEST_F(PushSettings, FailingRandomSourceChangesNothing) {
  // "SHORT" is no usable pass phrase, so switching on has to draw a new one and runs into the
  // failing source.
  const std::string before = "{\"enabled\": false, \"key\": \"SHORT\"}";
  write_file(push::receive_settings_path(dir()), before);
  effects.random = kBrokenRandom;

  const auto on = push::set_receive_enabled(dir(), true, effects);
  // Switching on fails as a whole: receiving is not turned on without a usable pass phrase.
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind(), quarn_core::ErrorKind::internal);
  const auto rotated = push::rotate_receive_key(dir(), effects);
  ASSERT_FALSE(rotated);
  // The text is laid out differently from what a save writes, so even a rewrite with the same
  // values would be noticed.
  EXPECT_EQ(read_file(push::receive_settings_path(dir())), before);
}

TEST_F(PushSettings, ReceiveSwitchAndPassPhrase) {
  // Capturing starts before the first call, because the checks at the end compare the complete
  // list of lines.
  halvane_test::LogCapture log(halvane::logging::logger(push::kLogTarget));
  // Collects the usable pass phrases met on the way for the search through the log at the end. A
  // step that brings in a new one should add it here.
  std::vector<std::string> keys;

  // No file: receiving off, nothing else.
  EXPECT_EQ(push::load_receive_settings(dir()), push::ReceiveSettings{});
  // With no pass phrase the view gives an empty string, not null or bare dashes.
  EXPECT_EQ(*push::receive_view(push::load_receive_settings(dir()), "box").as_object().find("key"), core_json::Value(""));

  // Switching on makes a pass phrase; off and on again keep it.
  const auto on = push::set_receive_enabled(dir(), true, effects);
  ASSERT_TRUE(on) << on.error().joined();
  EXPECT_TRUE(on->enabled);
  EXPECT_TRUE(all_in_alphabet(on->key)) << on->key;
  EXPECT_EQ(on->key_created_at, "2026-01-01 08:00:00");
  // What the call returned is also what reached the file.
  EXPECT_EQ(push::load_receive_settings(dir()), *on);
  keys.push_back(on->key);
  // Moves the time on, so the unchanged 08:00:00 below proves that the pass phrase was kept and
  // not made or stamped anew.
  clock.advance(std::chrono::minutes(5));
  const auto off = push::set_receive_enabled(dir(), false, effects);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->key, on->key);
  const auto again = push::set_receive_enabled(dir(), true, effects);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key, on->key);
  EXPECT_EQ(again->key_created_at, "2026-01-01 08:00:00");

  // A usable hand-written pass phrase stays as written; 15 symbols do not.
  write_file(push::receive_settings_path(dir()), R"({"key": "b4nw-8tcf-2ghz-6yea"})");
  const auto hand = push::set_receive_enabled(dir(), true, effects);
  ASSERT_TRUE(hand);
  // The file keeps the lower case and the dashes; the view normalises and regroups on its way out.
  EXPECT_EQ(hand->key, "b4nw-8tcf-2ghz-6yea");
  EXPECT_EQ(*push::receive_view(*hand, "box").as_object().find("key"), core_json::Value("B4NW-8TCF-2GHZ-6YEA"));
  // Added in normalised form, because the final loop derives the dashed form from it.
  keys.emplace_back("B4NW8TCF2GHZ6YEA");
  // One symbol short of 16, so switching on replaces it and stamps it with the advanced clock,
  // 08:05:00.
  write_file(push::receive_settings_path(dir()), R"({"key": "B4NW8TCF2GHZ6YE"})");
  const auto short_key = push::set_receive_enabled(dir(), true, effects);
  ASSERT_TRUE(short_key);
  EXPECT_TRUE(all_in_alphabet(short_key->key));
  EXPECT_EQ(short_key->key_created_at, "2026-01-01 08:05:00");
  keys.push_back(short_key->key);

  // Rotating while off gives a new pass phrase and leaves receiving off.
  ASSERT_TRUE(push::set_receive_enabled(dir(), false, effects));
  const auto rotated = push::rotate_receive_key(dir(), effects);
  ASSERT_TRUE(rotated);
  EXPECT_FALSE(rotated->enabled);
  EXPECT_NE(rotated->key, short_key->key);
  EXPECT_TRUE(all_in_alphabet(rotated->key));
  keys.push_back(rotated->key);

  // The receive log, and its lines, with a pass phrase in force.
  const std::string from(80, 'f');
  const std::string detail = std::string(249, 'd') + "尾";
  push::record_receive_event(dir(), "10.0.0.9", from, "预检", false, detail, effects);
  const auto settings = push::load_receive_settings(dir());
  ASSERT_EQ(settings.events.size(), 1U);
  EXPECT_EQ(settings.events[0], (push::ReceiveEvent{.at = "2026-01-01 08:05:00",
                                                    .ip = "10.0.0.9",
                                                    .from = std::string(60, 'f'),
                                                    .action = "预检",
                                                    .ok = false,
                                                    .detail = std::string(200, 'd')}));
  // Recording an event rewrites the file that also holds the pass phrase, so the pass phrase must
  // come through unchanged.
  EXPECT_EQ(settings.key, rotated->key);
  // With an empty sender the log line leaves out the brackets after the address.
  push::record_receive_event(dir(), "10.0.0.9", "", "试连", true, "", effects);

  // One line per successful call, in order: on, off, on, on with the hand-written pass phrase, on
  // with the short one, off, rotated, and the successful event. The failed event goes to the
  // warnings instead.
  EXPECT_EQ(log.messages(spdlog::level::info),
            (std::vector<std::string>{"接收下发已打开", "接收下发已关闭", "接收下发已打开",
                                      "接收下发已打开", "接收下发已打开", "接收下发已关闭",
                                      "接收口令已更换", "下发接收：试连，对方 10.0.0.9，成功"}));
  EXPECT_EQ(log.messages(spdlog::level::warn),
            (std::vector<std::string>{"下发接收：预检，对方 10.0.0.9（" + from + "），失败：" +
                                      detail}));
  // No line at any level holds a pass phrase, in any of its forms.
  for (const auto& line : log.lines()) {
    for (const auto& k : keys) {
      EXPECT_EQ(line.message.find(k), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find(push::format_receive_key(k)), std::string::npos) << line.message;
    }
  }
}

TEST_F(PushSettings, ReceiveLogKeepsTheThirtyNewest) {
  // One more than the log holds. Newest come first, so 31 is at the front, 2 at the back, and 1
  // has dropped out.
  for (int i = 1; i <= 31; ++i)
    push::record_receive_event(dir(), "10.0.0.9", "", "试连", true, std::to_string(i), effects);
  const auto events = push::load_receive_settings(dir()).events;
  ASSERT_EQ(events.size(), 30U);
  EXPECT_EQ(events.front().detail, "31");
  EXPECT_EQ(events.back().detail, "2");
}

TEST_F(PushSettings, FileFormAndKeyOrder) {
  push::ReceiveSettings settings;
  settings.enabled = true;
  settings.key = "B4NW8TCF2GHZ6YEA";
  settings.events.push_back(push::ReceiveEvent{.at = "t", .ip = "::1", .from = "", .action = "试连",
                                               .ok = true, .detail = ""});
  ASSERT_TRUE(push::save_receive_settings(dir(), settings, effects));
  // Pins the layout byte for byte: two-space indent, fields in a fixed order, empty strings
  // written out and a newline at the end.
  EXPECT_EQ(read_file(push::receive_settings_path(dir())),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"key\": \"B4NW8TCF2GHZ6YEA\",\n"
            "  \"key_created_at\": \"\",\n"
            "  \"events\": [\n"
            "    {\n"
            "      \"at\": \"t\",\n"
            "      \"ip\": \"::1\",\n"
            "      \"from\": \"\",\n"
            "      \"action\": \"试连\",\n"
            "      \"ok\": true,\n"
            "      \"detail\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}\n");

  // last holds free-form JSON, whose object keys come out sorted: given as ok, action but written
  // as action, ok. The target's own fields keep their fixed order, which is not alphabetical.
  ASSERT_TRUE(push::save_targets(
      dir(), {push::Target{.id = "a1", .name = "n", .url = "http://h:8620", .key = "K", .added_at = "",
                           .last = core_json::Value(core_json::Object{{"ok", core_json::Value(true)},
                                                            {"action", core_json::Value("下发")}})}},
      effects));
  EXPECT_EQ(read_file(push::targets_path(dir())),
            "{\n"
            "  \"targets\": [\n"
            "    {\n"
            "      \"id\": \"a1\",\n"
            "      \"name\": \"n\",\n"
            "      \"url\": \"http://h:8620\",\n"
            "      \"key\": \"K\",\n"
            "      \"added_at\": \"\",\n"
            "      \"last\": {\n"
            "        \"action\": \"下发\",\n"
            "        \"ok\": true\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(PushRecords, TargetReadAndWrittenBack) {
  struct Case {
    std::string text;        // one target
    std::string written;     // its compact form after reading, or the error
    bool ok;
  };
  // The four fields a target must have. added_at and last may be missing and are then written as
  // "" and null.
  const std::string base = R"("id":"a","name":"n","url":"u","key":"k")";
  // Unknown keys are dropped, and last takes any JSON value. An array fills the fields by position
  // and may stop after the fourth. A repeated key is an error, and so is null for a text field.
  const std::vector<Case> cases = {
      {"{" + base + "}", "{" + base + R"(,"added_at":"","last":null})", true},
      {"{" + base + R"(,"last":null,"extra":1})", "{" + base + R"(,"added_at":"","last":null})", true},
      {"{" + base + R"(,"last":7})", "{" + base + R"(,"added_at":"","last":7})", true},
      {"{" + base + R"(,"last":[1,"x",{"b":1,"a":2}]})",
       "{" + base + R"(,"added_at":"","last":[1,"x",{"a":2,"b":1}]})", true},
      {R"(["a","n","u","k"])", "{" + base + R"(,"added_at":"","last":null})", true},
      {R"(["a","n","u","k","t"])", "{" + base + R"(,"added_at":"t","last":null})", true},
      {R"({"id":"a","name":"n","url":"u"})", "missing field `key`", false},
      {"{" + base + R"(,"key":"k2"})", "duplicate field `key`", false},
      {R"({"id":"a","name":"n","url":"u","key":null})", "invalid type", false},
      {R"(["a","n","u"])", "invalid length 3, expected struct Target with 6 elements", false},
      {R"("a")", "expected struct Target", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = quarn_core::record::from_text<push::Target>(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << (t ? "" : t.error().text());
    if (c.ok) {
      EXPECT_EQ(quarn_core::record::to_compact(*t), c.written);
    } else {
      // Looks for a part of the message, so wording around the expected piece does not matter.
      EXPECT_NE(t.error().message().find(c.written), std::string::npos) << t.error().message();
    }
  }
}

TEST(PushRecords, ReceiveEventArrayForm) {
  struct Case {
    std::string text;
    std::string want;  // compact form, or the error
    bool ok;
  };
  // The reported length is the index of the first required field without a value. Two elements
  // still give 3, because from, the third field, has a default and action is the next one needed.
  // Leaving from out altogether is possible just in the object form.
  const std::vector<Case> cases = {
      {R"(["t","ip"])", "invalid length 3", false},
      {R"(["t","ip","me"])", "invalid length 3", false},
      {R"(["t","ip","me","试连"])", "invalid length 4", false},
      {R"(["t","ip","me","试连",true])",
       R"({"at":"t","ip":"ip","from":"me","action":"试连","ok":true,"detail":""})", true},
      {R"({"at":"t","ip":"ip","action":"预检","ok":false})",
       R"({"at":"t","ip":"ip","from":"","action":"预检","ok":false,"detail":""})", true},
      {R"({"at":"t","ip":"ip","action":"预检","ok":"yes"})", "invalid type", false},
      {R"({"ip":"ip","action":"预检","ok":false})", "missing field `at`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto e = quarn_core::record::from_text<push::ReceiveEvent>(c.text);
    ASSERT_EQ(e.has_value(), c.ok) << (e ? "" : e.error().text());
    if (c.ok) {
      EXPECT_EQ(quarn_core::record::to_compact(*e), c.want);
    } else {
      EXPECT_NE(e.error().message().find(c.want), std::string::npos) << e.error().message();
    }
  }
}

TEST_F(PushSettings, UndecodableFilesReadAsDefaultsAndAreKeptBeforeASave) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::string good = R"({"id":"a","name":"n","url":"u","key":"k"})";
  // One faulty record is enough to lose the whole file: the first row has a good target beside one
  // without a key. The others have text after the value, an event without its time, and bytes that
  // are not UTF-8.
  const std::vector<Case> cases = {
      {push::kTargetsFileName.data(), R"({"targets":[)" + good + R"(,{"id":"b","name":"m","url":"u"}]})"},
      {push::kTargetsFileName.data(), R"({"targets":[)" + good + "]} trailing"},
      {push::kReceiveFileName.data(), R"({"enabled":true,"events":[{"ip":"x","action":"a","ok":true}]})"},
      {push::kReceiveFileName.data(), "\xff\xfe"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.text);
    // A new capture per row, so the warning counts below start from zero.
    halvane_test::LogCapture log(halvane::logging::logger(push::kLogTarget));
    const fs::path file = dir() / c.name;
    write_file(file, c.text);
    const bool targets = c.name == push::kTargetsFileName;
    if (targets) {
      EXPECT_TRUE(push::load_targets(dir()).empty());
    } else {
      EXPECT_EQ(push::load_receive_settings(dir()), push::ReceiveSettings{});
    }
    EXPECT_TRUE(log.lines().empty());  // reading logs nothing

    // The backup is named after the time in seconds, so moving the clock gives each row a name of
    // its own.
    clock.advance(std::chrono::seconds(1));
    const auto saved = targets ? push::save_targets(dir(), {}, effects)
                               : push::save_receive_settings(dir(), {}, effects);
    ASSERT_TRUE(saved) << saved.error().joined();
    // The clock has moved i + 1 seconds since 08:00:00, so the first copy ends in "080001" and the
    // fourth in "080004". The sum holds for fewer than 60 rows.
    const fs::path copy =
        dir() / (c.name + ".bad-20260101-0800" + (i + 1 < 10 ? "0" : "") + std::to_string(i + 1));
    EXPECT_EQ(read_file(copy), c.text);
    const auto warns = log.messages(spdlog::level::warn);
    // The one warning has to name both the file that was replaced and the copy that holds its old
    // bytes.
    ASSERT_EQ(warns.size(), 1U);
    EXPECT_NE(warns[0].find(file.string()), std::string::npos) << warns[0];
    EXPECT_NE(warns[0].find(copy.string()), std::string::npos) << warns[0];

    // A file that decodes is replaced without a copy.
    ASSERT_TRUE(targets ? push::save_targets(dir(), {}, effects)
                        : push::save_receive_settings(dir(), {}, effects));
    EXPECT_EQ(log.messages(spdlog::level::warn).size(), 1U);
  }
}

TEST_F(PushSettings, SaveErrorsNameTheFileAndRecordersIgnoreThem) {
  // A folder where the file belongs: every write fails, as root too.
  fs::create_directories(push::receive_settings_path(dir()) / "x");
  fs::create_directories(push::targets_path(dir()) / "x");
  const auto saved = push::save_receive_settings(dir(), {}, effects);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "写入 " + push::receive_settings_path(dir()).string() + " 失败");
  const auto on = push::set_receive_enabled(dir(), true, effects);
  ASSERT_FALSE(on);
  // The failed save comes back with the same message as a direct one, without a further prefix.
  EXPECT_EQ(on.error().message(), saved.error().message());
  const auto targets = push::save_targets(dir(), {}, effects);
  ASSERT_FALSE(targets);
  EXPECT_EQ(targets.error().message(), "写入 " + push::targets_path(dir()).string() + " 失败");

  // Nothing is compared here: both calls just have to return normally although neither file can be
  // read or written.
  push::record_receive_event(dir(), "10.0.0.9", "", "试连", false, "x", effects);
  push::record_target_result(dir(), "a", "预检", true, "", effects);
}

// Masks to the twelve permission bits, so a set-user-id or sticky bit would fail a comparison too.
// If stat fails, the test records it and the result is 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(PushSettings, FilesAreOwnerOnlyAlsoOverAWiderFile) {
  const std::vector<fs::path> files = {push::receive_settings_path(dir()), push::targets_path(dir())};
  // Index 0 is the receive settings and anything else the targets, which must match the order of
  // files above.
  const auto save = [&](std::size_t i) {
    return i == 0 ? push::save_receive_settings(dir(), {}, effects)
                  : push::save_targets(dir(), {}, effects);
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].filename().string());
    write_file(files[i], "{}");
    // Sets the wider mode explicitly, so the starting point does not depend on the umask.
    ASSERT_EQ(::chmod(files[i].c_str(), 0644), 0);
    ASSERT_TRUE(save(i));
    EXPECT_EQ(mode_of(files[i]), 0600U);

    // A save that fails once the temporary file is written: the temporary
    // file was never wider either, and the old file stays as it was.
    std::vector<mode_t> seen;
    // The first function stands in for syncing the file: it notes the mode of the open file and
    // then reports EIO, which makes the save fail at that point. The second, for the folder, does
    // nothing.
    const quarn_core::fs::SyncCalls failing{
        [&](int fd) {
          struct stat st {};
          ::fstat(fd, &st);
          seen.push_back(st.st_mode & 07777);
          return EIO;
        },
        [](const fs::path&) {}};
    effects.sync = &failing;
    const std::string before = read_file(files[i]);
    ASSERT_FALSE(save(i));
    // failing lives on the stack of this round, so the pointer must be cleared before the round
    // ends. The next round's first save also has to succeed.
    effects.sync = nullptr;
    // Exactly one entry: the failed sync is not tried again.
    EXPECT_EQ(seen, std::vector<mode_t>{0600U});
    EXPECT_EQ(read_file(files[i]), before);
  }
}

TEST_F(PushSettings, TargetResultGoesToTheExactIdOnly) {
  // The ids differ in case alone, so a comparison that ignores case would hit the first target.
  const std::vector<push::Target> targets = {
      {.id = "ab12", .name = "A", .url = "http://10.0.0.1:8620", .key = "K", .added_at = "", .last = {}},
      {.id = "AB12", .name = "B", .url = "http://10.0.0.2:8620", .key = "K", .added_at = "", .last = {}},
  };
  ASSERT_TRUE(push::save_targets(dir(), targets, effects));
  const std::string detail(300, 'x');  // stored whole
  push::record_target_result(dir(), "AB12", "下发", false, detail, effects);
  const auto after = push::load_targets(dir());
  ASSERT_EQ(after.size(), 2U);
  EXPECT_FALSE(after[0].last);
  ASSERT_TRUE(after[1].last);
  EXPECT_EQ(*after[1].last,
            core_json::Value(core_json::Object{{"action", core_json::Value("下发")},
                                     {"at", core_json::Value("2026-01-01 08:00:00")},
                                     {"detail", core_json::Value(detail)},
                                     {"ok", core_json::Value(false)}}));

  // An id no longer there writes nothing (the file keeps its time and bytes).
  const std::string before = read_file(push::targets_path(dir()));
  // The time is compared as well, because a rewrite with equal content would leave the bytes the
  // same.
  const auto stamp = fs::last_write_time(push::targets_path(dir()));
  // "ab1" is the beginning of a stored id, so this also rules out matching by prefix.
  push::record_target_result(dir(), "ab1", "预检", true, "", effects);
  EXPECT_EQ(read_file(push::targets_path(dir())), before);
  EXPECT_EQ(fs::last_write_time(push::targets_path(dir())), stamp);
}

TEST_F(PushSettings, FindTarget) {
  const auto target = [](std::string id, std::string name, std::string url) {
    return push::Target{.id = std::move(id), .name = std::move(name), .url = std::move(url),
                        .key = "K", .added_at = "", .last = {}};
  };
  // Both addresses contain "18", which makes that query ambiguous, while "1.18" occurs in the
  // first alone.
  const std::vector<push::Target> two_18 = {target("t1", "Line One", "http://192.168.1.18:8620"),
                                            target("t2", "Line Two", "http://10.0.0.18:8620")};
  const std::vector<push::Target> ports = {target("p1", "A", "http://10.0.0.1:8620"),
                                           target("p2", "B", "https://10.0.0.2:443"),
                                           target("p3", "C", "http://10.0.0.3:9000")};
  struct Case {
    std::vector<push::Target> stored;
    std::string query;
    std::optional<std::string> want;  // the id found
  };
  const std::vector<Case> cases = {
      {two_18, "18", std::nullopt},
      {two_18, "1.18", "t1"},
      {two_18, "  line two\t", "t2"},
      {two_18, "t2", "t2"},
      {two_18, "T2", std::nullopt},  // ids are matched exactly
      {two_18, "192.168.1.18", "t1"},
      {two_18, "http://10.0.0.18/", "t2"},
      {two_18, "10.0.0.18:8620", "t2"},
      {two_18, "", std::nullopt},
      {{two_18[0]}, "", "t1"},
      {{two_18[0]}, "  ", "t1"},
      {ports, "9000", "p3"},
      {ports, "443", "p2"},
      {{ports[0], two_18[0]}, "8620", std::nullopt},
      {ports, "nowhere", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("query '" + c.query + "'");
    // Replaces the list left by the previous row, so rows do not affect one another.
    ASSERT_TRUE(push::save_targets(dir(), c.stored, effects));
    const auto found = push::find_target(dir(), c.query);
    ASSERT_EQ(found.has_value(), c.want.has_value());
    if (found) {
      EXPECT_EQ(found->id, *c.want);
    }
  }
}

TEST(PushViews, TargetAndReceiveViews) {
  const push::Target t{.id = "a1", .name = "Line", .url = "http://h:8620",
                       .key = "b4nw-8tcf-2ghz-6yea", .added_at = "2026-01-01 08:00:00", .last = {}};
  // The view shows the last four symbols of the pass phrase, normalised, in place of the whole:
  // "b4nw-8tcf-2ghz-6yea" gives "6YEA". Its keys come out sorted.
  EXPECT_EQ(core_json::to_compact(push::target_view(t)),
            R"({"added_at":"2026-01-01 08:00:00","id":"a1","key_tail":"6YEA","last":null,"name":"Line","url":"http://h:8620"})");
  push::Target short_key = t;
  // Normalises to "AB", which is shorter than four symbols, so the tail is all of it.
  short_key.key = "a-b";
  short_key.last = core_json::Value(3);
  const auto view = push::target_view(short_key);
  EXPECT_EQ(*view.as_object().find("key_tail"), core_json::Value("AB"));
  EXPECT_EQ(*view.as_object().find("last"), core_json::Value(3));

  push::ReceiveSettings s;
  s.enabled = true;
  s.key = "b4nw8tcf2ghz6yea";
  s.key_created_at = "c";
  s.events.push_back({.at = "t", .ip = "ip", .from = "f", .action = "试连", .ok = true, .detail = "d"});
  // Unlike a target's view, this one carries the full pass phrase, in capitals and groups of four
  // whatever form is stored. The machine name comes from the argument, not from the settings.
  EXPECT_EQ(core_json::to_compact(push::receive_view(s, "box")),
            R"({"enabled":true,"events":[{"action":"试连","at":"t","detail":"d","from":"f","ip":"ip","ok":true}],"key":"B4NW-8TCF-2GHZ-6YEA","key_created_at":"c","local":true,"machine":"box"})");
}

}  // namespace
