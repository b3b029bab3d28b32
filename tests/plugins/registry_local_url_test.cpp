// Finding the local page address in a tool's result: which texts are
// searched, where an address in running text ends, and which hosts count as
// this machine.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "plugins/registry/local_url.hpp"
#include "support/plugins/plugin_folders.hpp"

namespace {

using quarn_plugins::registry::extract_local_url;

// Parses each row's JSON as a tool result and compares the address extract_local_url finds with
// the one wanted, or with nullopt where none qualifies. The texts in `content` are tried in order,
// and structuredContent counts after them. Within a text, an address whose host is not this
// machine, or which carries a user name or password, is passed over and the search goes on behind
// it.
TEST(RegistryLocalUrl, FindsTheFirstLocalAddress) {
  struct Row {
    const char* name;
    const char* result;  // JSON
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"a full-width comma right after",
       R"({"content":[{"type":"text","text":"页面在 http://127.0.0.1:8765/ui，请打开"}]})",
       "http://127.0.0.1:8765/ui"},
      {"a public host first, the loopback one later",
       R"({"content":[{"type":"text","text":"see https://example.com/docs then http://localhost:9000/app"}]})",
       "http://localhost:9000/app"},
      {"a later content text",
       R"({"content":[{"type":"image","data":"x"},{"text":5},{"text":"none here"},)"
       R"x({"text":"(http://127.0.0.1:1/p)"}]})x",
       "http://127.0.0.1:1/p"},
      {"trailing dots and semicolons dropped",
       R"({"content":[{"text":"at http://127.0.0.1:8080/a.;,."}]})", "http://127.0.0.1:8080/a"},
      {"full-width closing marks",
       R"({"content":[{"text":"「http://127.0.0.1:8080/x」与（http://127.0.0.1:8080/y）。"}]})",
       "http://127.0.0.1:8080/x"},
      {"the serialisation is the browser's",
       R"({"content":[{"text":"http://LOCALHOST:80/a/../b"}]})", "http://localhost/b"},
      {"any address of 127.0.0.0/8", R"({"content":[{"text":"https://127.9.8.7/"}]})",
       "https://127.9.8.7/"},
      {"the IPv6 loopback", R"({"content":[{"text":"http://[::1]:3000/"}]})", "http://[::1]:3000/"},
      {"a LAN host", R"({"content":[{"text":"http://192.168.1.5:8765/ui"}]})", std::nullopt},
      {"a user name", R"({"content":[{"text":"http://me@127.0.0.1:8765/ui"}]})", std::nullopt},
      {"a password", R"({"content":[{"text":"http://:pw@localhost/"}]})", std::nullopt},
      {"another scheme", R"({"content":[{"text":"httpx://127.0.0.1/ ftp://127.0.0.1/"}]})",
       std::nullopt},
      {"a name that only begins with localhost",
       R"({"content":[{"text":"http://localhost.evil.example/"}]})", std::nullopt},
      {"only structuredContent", R"({"structuredContent":{"page":"http://127.0.0.1:8765/ui"}})",
       "http://127.0.0.1:8765/ui"},
      {"content before structuredContent",
       R"({"content":[{"text":"http://127.0.0.1:1/a"}],"structuredContent":"http://127.0.0.1:2/b"})",
       "http://127.0.0.1:1/a"},
      {"content that is not an array", R"({"content":{"text":"http://127.0.0.1:1/a"}})",
       std::nullopt},
      {"not an object", R"(["http://127.0.0.1:8765/ui"])", std::nullopt},
      {"a text", R"("http://127.0.0.1:8765/ui")", std::nullopt},
  };
  // The row's name is added to the failure message because all rows share this one check.
  for (const Row& row : rows)
    EXPECT_EQ(extract_local_url(halvane_test::json_of(row.result)), row.want) << row.name;
}

}  // namespace
