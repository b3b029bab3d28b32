// The entry's shapes and URL, and the replies about assistants as written.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json/emitter.hpp"
#include "server/assistants/entry.hpp"
#include "server/assistants/replies.hpp"
#include "server/http/typed_reply.hpp"

namespace {

namespace ca = halvane::assistants;
namespace core_json = quarn_core::json;
using ca::McpEntryStyle;

// Checks the exact text of the assistant entry and of the replies built from assistant data. The
// entry checks cover the JSON object written for a style, the keys a style reads its URL from, and
// how two URLs are compared. The reply checks turn result structs into response bodies and compare
// the text, so a renamed key, a changed order or an omitted null fails. No file is touched; the
// client data comes from one helper whose result is reused alone and nested in an action's reply.
TEST(McpEntry, WritesEachStyle) {
  struct Row {
    McpEntryStyle style;
    const char* text;
  };
  const Row rows[] = {
      {McpEntryStyle::TypeUrl, R"({"type":"http","url":"u"})"},
      {McpEntryStyle::TransportUrl, R"({"transport":"http","url":"u"})"},
      {McpEntryStyle::Url, R"({"url":"u"})"},
      {McpEntryStyle::HttpUrl, R"({"httpUrl":"u"})"},
      {McpEntryStyle::ServerUrl, R"({"serverUrl":"u"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(core_json::to_compact(ca::mcp_entry_json(row.style, "u")), row.text);
}

// Reading accepts more keys than writing produces: `TypeUrl` finds `httpUrl` and `TransportUrl`
// finds `serverUrl`, while `HttpUrl` does not fall back to `serverUrl`. A key with a non-string
// value is passed over, so `url` 5 with `httpUrl` `h` gives `h`. An empty string is a value and
// comes back as empty, not as nullopt.
TEST(McpEntry, ReadsTheUrlByTheStylesKeyOrder) {
  const core_json::Object number_and_http{{"url", 5}, {"httpUrl", "h"}};
  const core_json::Object all{{"url", "u"}, {"httpUrl", "h"}, {"serverUrl", "s"}};
  const core_json::Object server_only{{"serverUrl", "s"}};
  const core_json::Object empty_url{{"url", ""}};
  struct Row {
    const core_json::Object* entry;
    McpEntryStyle style;
    std::optional<std::string> url;
  };
  const Row rows[] = {
      {&number_and_http, McpEntryStyle::TypeUrl, "h"},
      {&number_and_http, McpEntryStyle::ServerUrl, std::nullopt},
      {&all, McpEntryStyle::Url, "u"},
      {&all, McpEntryStyle::HttpUrl, "h"},
      {&all, McpEntryStyle::ServerUrl, "s"},
      {&server_only, McpEntryStyle::TransportUrl, "s"},
      {&server_only, McpEntryStyle::HttpUrl, std::nullopt},
      {&empty_url, McpEntryStyle::TypeUrl, ""},
  };
  for (const auto& row : rows)
    EXPECT_EQ(ca::configured_url_of(*row.entry, row.style), row.url)
        << core_json::to_compact(core_json::Value(*row.entry)) << " " << static_cast<int>(row.style);
}

TEST(McpEntry, ComparesUrlsTrimmedWithoutTrailingSlashes) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  };
  const Row rows[] = {
      {" http://h/mcp// ", "http://h/mcp", true},
      {"", "  ", true},
      {"HTTP://h/mcp", "http://h/mcp", false},
      {"http://h/mcp", "http://h/mcp/x", false},
  };
  for (const auto& row : rows) EXPECT_EQ(ca::urls_equal(row.a, row.b), row.equal) << row.a << "|" << row.b;
}

// The members not set here keep their defaults, which is how the expected text comes to show
// false, 0, empty strings and a null URL.
ca::ClientInfo sample_client() {
  ca::ClientInfo c;
  c.id = "qwen";
  c.name = "Qwen Code";
  c.desc = "d";
  c.detected = true;
  c.skills_total = 2;
  c.config_path = "/h/.qwen/settings.json";
  c.copy_prompt = "p";
  return c;
}

TEST(ClientReplies, WriteEveryKeyInOrderWithNullsWhereNothingIs) {
  // Used again below for the elements of `clients`, so a nested client must be written exactly
  // like one sent alone.
  const std::string client_text =
      R"({"id":"qwen","name":"Qwen Code","recommended":false,"primary":false,"role_tag":"",)"
      R"("desc":"d","detected":true,"mcp_installed":false,"configured_url":null,)"
      R"("mcp_points_here":false,"skills_installed":0,"skills_up_to_date":0,"skills_total":2,)"
      R"("installed":false,"needs_update":false,"config_path":"/h/.qwen/settings.json",)"
      R"("copy_prompt":"p","can_launch":false,"launch_label":"","launch_hint":""})";
  EXPECT_EQ(halvane::http::typed_reply(sample_client()).body_text(), client_text);

  auto pointed = sample_client();
  pointed.configured_url = "http://h/mcp";
  const std::string pointed_text{halvane::http::typed_reply(pointed).body_text()};
  // The following key is part of the searched text, so the value must also stand in its usual
  // place, with no null left beside it.
  EXPECT_NE(pointed_text.find(R"("configured_url":"http://h/mcp","mcp_points_here")"),
            std::string::npos);

  ca::ClientActionResult action;
  action.ok = true;
  action.client = "qwen";
  action.client_name = "Qwen Code";
  action.action = "uninstall";
  action.mcp_url = "http://h/mcp";
  action.config_path = "/c";
  action.skills_touched = 3;
  action.message = "m";
  action.clients = {sample_client(), sample_client()};
  // `backup_path` has not been set at this point and must appear as null, not be left out.
  EXPECT_EQ(halvane::http::typed_reply(action).body_text(),
            R"({"ok":true,"client":"qwen","client_name":"Qwen Code","action":"uninstall",)"
            R"("mcp_url":"http://h/mcp","config_path":"/c","backup_path":null,"skills_touched":3,)"
            R"("message":"m","clients":[)" +
                client_text + "," + client_text + "]}");
  action.backup_path = "/c.quarn-bak-1";
  EXPECT_NE(std::string(halvane::http::typed_reply(action).body_text())
                .find(R"("backup_path":"/c.quarn-bak-1","skills_touched")"),
            std::string::npos);

  // The values are positional, and the two adjacent booleans are easy to swap: `launched` is false
  // and `clipboard_copied` is true. Such a result still answers with status 200.
  const ca::ClientLaunchResult launch{true, "trae", "Trae CN", false, true, "clipboard", "m"};
  const auto reply = halvane::http::typed_reply(launch);
  EXPECT_EQ(reply.status(), 200u);
  EXPECT_EQ(reply.body_text(),
            R"({"ok":true,"client":"trae","client_name":"Trae CN","launched":false,)"
            R"("clipboard_copied":true,"method":"clipboard","message":"m"})");

  const ca::SkillInfo skill{"halvane-modeling", "t"};
  EXPECT_EQ(halvane::http::typed_reply(skill).body_text(), R"({"name":"halvane-modeling","title":"t"})");
}

}  // namespace
