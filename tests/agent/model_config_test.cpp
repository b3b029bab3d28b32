/*
 * Checks how the agent's model configuration is kept in agent-model.json and how it is shown to a
 * viewer. Save, load and clear run against a temporary data directory, with failures produced by
 * real obstacles such as a folder in the file's place, or by a replaced sync call. Besides the
 * values, the tests look at file mode, leftover files and error texts, since the file holds the
 * model key. The view tests need no files: they turn a configuration, or none, into the public
 * record, from which the key and the private parts of the URL must be missing.
 */
#include "agent/store/model_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/model/validate.hpp"
#include "core/record/write.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_agent::model::AgentModelConfig;
using quarn_agent::model::Model;
using quarn_agent::store::clear_model_config;
using quarn_agent::store::load_model_config;
using quarn_agent::store::save_model_config;
using quarn_agent::store::view_model_config;

// The characters outside ASCII are there on purpose: the key would look different once
// percent-encoded, so the secrecy checks search for the plain start and for %E7%A7%98, the encoded
// form of the first such character.
constexpr const char* kKey = "sk-test-秘密-123";

// Values differ from the load defaults where those are pinned below, for example enabled is false
// and supports_tools is true. A field lost on the way to disk and back would therefore break the
// comparison instead of being hidden by its default.
AgentModelConfig full_config() {
  AgentModelConfig c;
  c.model.id = "default";
  c.model.name = "主力";
  c.model.api = "anthropic";
  c.model.base_url = "https://api.example.com/v1?tenant=7";
  c.model.key = kKey;
  c.model.model_id = "claude-opus-4-6";
  c.model.enabled = false;
  c.model.context_tokens = 400000;
  c.model.context_tiers = {200000, 400000};
  c.model.supports_tools = true;
  c.model.supports_images = true;
  c.model.reasoning = {"high", "on"};
  c.model.thinking = "claude-budget";
  c.model.timeout_ms = 30000;
  c.allow_http = true;
  c.updated_at = "2024-05-06 07:08:09";
  c.last_probe_ok = false;
  c.last_probe_msg = "连接失败";
  return c;
}

AgentModelConfig small_config() {
  AgentModelConfig c;
  c.model.base_url = "https://api.example.com/v1";
  c.model.model_id = "m";
  c.model.key = kKey;
  return c;
}

// Includes names that start with a dot, so a temporary file left behind by a save shows up. A set
// makes the comparison independent of directory order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Uses lstat so that a link is measured itself and not through its target, and masks away the file
// type bits to leave plain permissions. The struct starts zeroed, so a failed call yields mode 0
// next to the reported failure.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Walks the whole error chain, because a secret could just as well sit in a cause as in the top
// message.
void expect_no_secret(const quarn_core::Error& e) {
  for (const auto& text : e.chain()) {
    EXPECT_EQ(text.find("sk-test"), std::string::npos) << text;
    EXPECT_EQ(text.find("%E7%A7%98"), std::string::npos) << text;
  }
}

TEST(ModelConfigFile, SaveThenLoadKeepsEveryField) {
  for (const auto& config : {full_config(), small_config()}) {
    // A fresh directory for each configuration, so the second load cannot pick up anything from
    // the first save.
    halvane_test::TempDir tmp;
    ASSERT_TRUE(save_model_config(tmp.data_dir(), config));
    const auto loaded = load_model_config(tmp.data_dir());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, config);
  }
}

TEST(ModelConfigFile, TextIsPrettyInFieldOrder) {
  halvane_test::TempDir tmp;
  AgentModelConfig c = full_config();
  // The two unset optionals are written differently: timeout_ms stays in the text as null, while
  // last_probe_ok is left out altogether.
  c.model.timeout_ms.reset();
  c.last_probe_ok.reset();
  ASSERT_TRUE(save_model_config(tmp.data_dir(), c));
  EXPECT_EQ(tmp.read("data/agent-model.json"), R"({
  "model": {
    "id": "default",
    "name": "主力",
    "api": "anthropic",
    "base_url": "https://api.example.com/v1?tenant=7",
    "key": "sk-test-秘密-123",
    "model_id": "claude-opus-4-6",
    "enabled": false,
    "context_tokens": 400000,
    "context_tiers": [
      200000,
      400000
    ],
    "supports_tools": true,
    "supports_images": true,
    "reasoning": [
      "high",
      "on"
    ],
    "thinking": "claude-budget",
    "timeout_ms": null
  },
  "allow_http": true,
  "updated_at": "2024-05-06 07:08:09",
  "last_probe_msg": "连接失败"
})");
}

// Owner-only from the first byte: whatever the mask, over an older wider
// file, and with nothing left beside it.
TEST(ModelConfigFile, FileIsOwnerOnlyAndAlone) {
  halvane_test::TempDir tmp;
  // With an empty mask the system removes no permission bits, so the 0600 seen below must come
  // from the writer itself.
  const mode_t old_mask = ::umask(0);
  const fs::path dir = tmp.data_dir() / "nested" / "deeper";
  // Neither "nested" nor "deeper" exists yet; saving has to create the directories on the way.
  ASSERT_TRUE(save_model_config(dir, small_config()));
  EXPECT_EQ(mode_of(dir / "agent-model.json"), 0600u);
  ::chmod((dir / "agent-model.json").c_str(), 0644);
  ASSERT_TRUE(save_model_config(dir, full_config()));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "agent-model.json"), 0600u);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"agent-model.json"});
}

TEST(ModelConfigFile, LoadTable) {
  struct Row {
    const char* name;
    std::optional<std::string> text;  // none: agent-model.json is a folder
    bool loads;
  };
  // The reader is strict about form: trailing commas, repeated keys, bad UTF-8 and text after the
  // value are refused, though blank lines there are fine. As for content, one of base_url and
  // model_id must be non-blank, and U+3000 counts as blank. Unknown keys are ignored.
  const Row rows[] = {
      {"trailing comma", R"({"model":{"base_url":"https://h","model_id":"m",}})", false},
      {"trailing comma at the top", R"({"model":{"base_url":"https://h"},})", false},
      {"duplicate model",
       R"({"model":{"base_url":"https://h","model_id":"m"},"model":{"model_id":"n"}})", false},
      {"duplicate inner key", R"({"model":{"model_id":"m","model_id":"m"}})", false},
      {"blank base_url and model_id", "{\"model\":{\"base_url\":\" \",\"model_id\":\"\\u3000\"}}",
       false},
      {"no model", R"({"allow_http":true})", false},
      {"invalid UTF-8", "{\"model\":{\"model_id\":\"m\xff\"}}", false},
      {"text after the value", R"({"model":{"model_id":"m"}} x)", false},
      {"two values", R"({"model":{"model_id":"m"}}{})", false},
      {"wrong type", R"({"model":{"model_id":"m","enabled":"yes"}})", false},
      {"empty file", "", false},
      {"a folder", std::nullopt, false},
      {"model id only", R"({"model":{"model_id":"m"}})", true},
      {"blank lines after the value", "{\"model\":{\"base_url\":\"https://h\"}}\n\n", true},
      {"unknown keys", R"({"model":{"model_id":"m","extra":[1]},"later":null})", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir tmp;
    if (row.text) {
      tmp.write("data/agent-model.json", *row.text);
    } else {
      // The inner "x" makes the folder non-empty, and reading it as a file has to fail like any
      // other bad content.
      fs::create_directories(tmp.data_dir() / "agent-model.json" / "x");
    }
    EXPECT_EQ(load_model_config(tmp.data_dir()).has_value(), row.loads);
  }
  halvane_test::TempDir none;
  EXPECT_FALSE(load_model_config(none.data_dir()));
}

TEST(ModelConfigFile, AbsentKeysTakeTheirDefaults) {
  halvane_test::TempDir tmp;
  tmp.write("data/agent-model.json",
            R"({"model":{"model_id":"m","timeout_ms":null},"last_probe_msg":"ok"})");
  const auto loaded = load_model_config(tmp.data_dir());
  ASSERT_TRUE(loaded);
  AgentModelConfig want;
  want.model.model_id = "m";
  want.last_probe_msg = "ok";
  EXPECT_EQ(*loaded, want);
  // Literal values are checked as well, because the comparison above would still pass if a default
  // changed, both sides being built from the same type.
  EXPECT_EQ(loaded->model.api, "chat-completions");
  EXPECT_TRUE(loaded->model.enabled);
  EXPECT_EQ(loaded->model.context_tokens, 200000u);
  EXPECT_FALSE(loaded->model.supports_tools);
  EXPECT_FALSE(loaded->last_probe_ok);
}

// The fixed temporary name of older versions may hold a planted link; the
// writer's own unique name never goes through it.
TEST(ModelConfigFile, LinkAtTheOldTemporaryNameIsUntouched) {
  halvane_test::TempDir tmp;
  fs::create_directories(tmp.data_dir());
  tmp.write("victim", "keep");
  ::chmod((tmp.root() / "victim").c_str(), 0644);
  // The link leads out of the data directory to "victim". A writer that opened this name would
  // change the content or mode of that file, which is what the next checks look for.
  fs::create_symlink(tmp.root() / "victim", tmp.data_dir() / ".agent-model.json.tmp");
  ASSERT_TRUE(save_model_config(tmp.data_dir(), small_config()));
  EXPECT_EQ(tmp.read("victim"), "keep");
  EXPECT_EQ(mode_of(tmp.root() / "victim"), 0644u);
  EXPECT_EQ(fs::read_symlink(tmp.data_dir() / ".agent-model.json.tmp"), tmp.root() / "victim");
  EXPECT_EQ(mode_of(tmp.data_dir() / "agent-model.json"), 0600u);
  EXPECT_EQ(names_in(tmp.data_dir()),
            (std::set<std::string>{".agent-model.json.tmp", "agent-model.json"}));
}

TEST(ModelConfigFile, FailedTemporaryWriteKeepsTheOldFile) {
  halvane_test::TempDir tmp;
  ASSERT_TRUE(save_model_config(tmp.data_dir(), small_config()));
  const std::string before = tmp.read("data/agent-model.json");
  // Only the file sync is replaced, and it reports failure by returning the error number. The save
  // thus breaks off while the new content is still under its temporary name, before the old file
  // is replaced.
  const quarn_core::fs::SyncCalls failing{
      .sync_file = [](int) { return EIO; },
      .sync_folder = quarn_core::fs::system_sync_calls().sync_folder};
  const auto got = save_model_config(tmp.data_dir(), full_config(), failing);
  ASSERT_FALSE(got);
  // The temporary name ends in a part that is not known beforehand, so just the beginning of the
  // message can be compared.
  const std::string prefix = "写入临时模型配置失败：" + (tmp.data_dir() / ".agent-model.json.").string();
  EXPECT_TRUE(got.error().message().starts_with(prefix)) << got.error().message();
  EXPECT_EQ(got.error().causes(), std::vector<std::string>{std::strerror(EIO)});
  EXPECT_EQ(got.error().kind(), quarn_core::ErrorKind::internal);
  expect_no_secret(got.error());
  EXPECT_EQ(tmp.read("data/agent-model.json"), before);
  EXPECT_EQ(names_in(tmp.data_dir()), std::set<std::string>{"agent-model.json"});
}

TEST(ModelConfigFile, FolderAtTheFileNameFailsTheRename) {
  halvane_test::TempDir tmp;
  // A file cannot be renamed over a directory, so the save gets as far as its last step. The error
  // then names the final path, not the temporary one, and the temporary file must be gone.
  fs::create_directories(tmp.data_dir() / "agent-model.json" / "inner");
  const auto got = save_model_config(tmp.data_dir(), full_config());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "保存模型配置失败：" + (tmp.data_dir() / "agent-model.json").string());
  EXPECT_EQ(got.error().causes().size(), 1u);
  expect_no_secret(got.error());
  EXPECT_EQ(names_in(tmp.data_dir()), std::set<std::string>{"agent-model.json"});
}

TEST(ModelConfigFile, DataDirectoryThatCannotBeMade) {
  halvane_test::TempDir tmp;
  tmp.write("plain", "x");
  // "plain" is a regular file, so no directory can be made beneath it. Here the chain is the
  // system's text alone, without a message of the store's own in front.
  const auto got = save_model_config(tmp.root() / "plain" / "data", small_config());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(), std::vector<std::string>{std::strerror(ENOTDIR)});
}

TEST(ModelConfigFile, Clear) {
  halvane_test::TempDir tmp;
  // Clearing when nothing was saved counts as success, so callers need not check for the file
  // first.
  EXPECT_TRUE(clear_model_config(tmp.data_dir()));
  ASSERT_TRUE(save_model_config(tmp.data_dir(), small_config()));
  EXPECT_TRUE(clear_model_config(tmp.data_dir()));
  EXPECT_FALSE(fs::exists(tmp.data_dir() / "agent-model.json"));
  EXPECT_FALSE(load_model_config(tmp.data_dir()));

  // A non-empty folder cannot be removed as a file would be, which makes clearing fail; this error
  // carries its message without a separate cause.
  fs::create_directories(tmp.data_dir() / "agent-model.json" / "x");
  const auto blocked = clear_model_config(tmp.data_dir());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().causes().size(), 0u);
}

TEST(ModelView, NoConfiguration) {
  // These placeholder values are not the load defaults: the view shows 128000 context tokens and
  // tool support, where a loaded file lacking those keys gets 200000 and none. Unset optionals
  // appear as null here.
  EXPECT_EQ(quarn_core::record::to_compact(view_model_config(std::nullopt)),
            R"({"configured":false,"name":"","api":"chat-completions","target":"","model_id":"",)"
            R"("has_key":false,"allow_http":false,"supports_tools":true,"context_tokens":128000,)"
            R"("timeout_ms":null,"updated_at":"","last_probe_ok":null,"last_probe_msg":"",)"
            R"("can_edit":false,"can_apply_plan":false})");
}

TEST(ModelView, OfAConfiguration) {
  AgentModelConfig c = full_config();
  c.model.enabled = true;
  // User info, query and fragment must vanish from "target", while the port, the path and its
  // final slash stay.
  c.model.base_url = "https://u:p@api.example.com:8443/v1/?tenant=7#x";
  c.model.context_tokens = 128000;  // not among its tiers: the largest tier shows
  EXPECT_EQ(quarn_core::record::to_compact(view_model_config(c)),
            R"({"configured":true,"name":"主力","api":"anthropic",)"
            R"("target":"https://api.example.com:8443/v1/","model_id":"claude-opus-4-6",)"
            R"("has_key":true,"allow_http":true,"supports_tools":true,"context_tokens":400000,)"
            R"("timeout_ms":30000,"updated_at":"2024-05-06 07:08:09","last_probe_ok":false,)"
            R"("last_probe_msg":"连接失败","can_edit":false,"can_apply_plan":false})");
}

TEST(ModelView, ConfiguredNeedsEnabledUrlAndId) {
  struct Row {
    const char* name;
    bool enabled;
    const char* base_url;
    const char* model_id;
    bool want;
  };
  // A key is not required: the "complete" row sets none and still counts as configured.
  const Row rows[] = {
      {"complete", true, "https://h", "m", true},
      {"disabled", false, "https://h", "m", false},
      {"blank url", true, " \t", "m", false},
      {"blank id", true, "https://h", "\u3000", false},
  };
  for (const auto& r : rows) {
    AgentModelConfig c;
    c.model.enabled = r.enabled;
    c.model.base_url = r.base_url;
    c.model.model_id = r.model_id;
    EXPECT_EQ(c.is_configured(), r.want) << r.name;
    EXPECT_EQ(view_model_config(c).configured, r.want) << r.name;
  }
}

TEST(ModelView, KeyIsOnlyEverHasKey) {
  AgentModelConfig c = small_config();
  // Puts the key into the URL's query too, so the view has to drop it from the target as well as
  // from its own field.
  c.model.base_url = std::string("https://api.example.com/v1?key=") + kKey;
  const std::string view = quarn_core::record::to_compact(view_model_config(c));
  EXPECT_EQ(view.find("sk-test"), std::string::npos) << view;
  EXPECT_EQ(view.find("%E7%A7%98"), std::string::npos) << view;
  EXPECT_TRUE(view_model_config(c).has_key);

  c.model.key = " ";  // a blank key is still a key
  EXPECT_TRUE(view_model_config(c).has_key);
  c.model.key.clear();
  EXPECT_FALSE(view_model_config(c).has_key);
}

TEST(DisplayUrl, Table) {
  // Cuts at whichever of "?" and "#" comes first, so "a#b?c" becomes "a". User info runs to the
  // last "@" before the host, which turns a@b@h into h. Text without a scheme, or empty text, goes
  // through the same way.
  const std::pair<const char*, const char*> rows[] = {
      {"https://u:p@h:8443/v1/?k=1#f", "https://h:8443/v1/"},
      {"https://h/v1", "https://h/v1"},
      {"http://a@b@h/v1", "http://h/v1"},
      {"https://h/v1#x?y", "https://h/v1"},
      {"api.example.com/v1?k=1#f", "api.example.com/v1"},
      {"a#b?c", "a"},
      {"", ""},
  };
  for (const auto& [url, want] : rows) EXPECT_EQ(quarn_agent::model::display_url(url), want) << url;
}

}  // namespace
