/*
 * Runs tables of literal addresses through the address check, the joining of a reference onto an
 * index address, and the redirect rule, and compares the outcome with exact urls, flags and
 * message texts. The rows are independent of one another, and a trace carrying the input tells
 * which one failed. Refusals are compared by their full message, so a change of wording has to be
 * made here too. Two of the tests also put the same text to a browser's URL reading through node:
 * without node the first of them skips, while the second drops just that comparison, because it
 * has literal urls as well.
 */
#include "plugins/registry/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text/white_space.hpp"
#include "support/browser_url.hpp"

namespace {

using quarn_plugins::registry::check_redirect;
using quarn_plugins::registry::check_url;
using quarn_plugins::registry::resolve;

// Shared by the check and the resolve tables, so a public plain-http address must be refused with
// the same words on both paths.
constexpr const char* kPublicHttp =
    "公网地址必须用 https；只有本机或内网地址（如 192.168.x.x、10.x.x.x）才允许 http";
constexpr const char* kAccount = "地址里不能带账号密码";

// In these rows the flag is true for the http addresses and false for the https ones: it reports
// plain transport to a local host, not a refusal.
struct Accepted {
  const char* text;
  bool insecure;
};

TEST(RegistryCheckUrl, AcceptsHttpsEverywhereAndHttpOnlyForLocalHosts) {
  const std::vector<Accepted> rows = {
      {"http://nas/", true},
      {"http://NAS.Lan/x", true},
      {"http://printer.local/", true},
      {"http://box.home.arpa/", true},
      {"http://localhost:8080/", true},
      {"http://10.1.2.3/", true},
      {"http://127.0.0.1/", true},
      {"http://169.254.10.1/", true},
      {"http://172.31.255.255/", true},
      {"http://172.16.0.1/", true},
      {"http://192.168.1.20/", true},
      {"http://[::1]/", true},
      {"http://[fd12::1]/", true},
      {"http://[fc00::5]/", true},
      {"https://a.example.com/index.json", false},
      {"https://8.8.8.8/", false},
      {"https://[fe80::1]/", false},
      {"https://printer.local./", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto checked = check_url(row.text);
    // An assertion rather than an expectation, because the next line reads the result; the first
    // row refused here ends the test.
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(checked->insecure, row.insecure);
  }
}

struct Refused {
  const char* text;
  std::string message;
};

TEST(RegistryCheckUrl, RefusalsInTheirOrder) {
  const std::vector<Refused> rows = {
      {"http://printer.local./", kPublicHttp},
      {"http://a.example.com/", kPublicHttp},
      {"http://172.32.0.1/", kPublicHttp},
      {"http://172.15.255.255/", kPublicHttp},
      {"http://100.64.0.1/", kPublicHttp},
      {"http://0.0.0.0/", kPublicHttp},
      {"http://[fe80::1]/", kPublicHttp},
      {"http://[fe00::1]/", kPublicHttp},
      {"http://nas.example/", kPublicHttp},
      // An account is refused before the host and scheme are looked at.
      {"https://user@a.example.com/", kAccount},
      {"https://:secret@a.example.com/", kAccount},
      {"ftp://user@a.example.com/", kAccount},
      {"ftp://files.example.com/", "只支持 https（内网可 http），不支持 ftp://"},
      {"FTP://files.example.com/", "只支持 https（内网可 http），不支持 ftp://"},
      {"file:///x", "地址里缺主机名：file:///x"},
      {"mailto:someone@example.com", "地址里缺主机名：mailto:someone@example.com"},
      {"http://", "地址写得不对：http://"},
      {"nas/index.json", "地址写得不对：nas/index.json"},
      {"https://exa mple.com/", "地址写得不对：https://exa mple.com/"},
      {"http://256.0.0.1/", "地址写得不对：http://256.0.0.1/"},
      {"http://h:65536/", "地址写得不对：http://h:65536/"},
      // Messages quote the text with its blanks.
      {"  ftp://x/ ", "只支持 https（内网可 http），不支持 ftp://"},
      {" http:// ", "地址写得不对： http:// "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto checked = check_url(row.text);
    ASSERT_FALSE(checked) << checked->url;
    EXPECT_EQ(checked.error().message(), row.message);
    // The refusals share one error kind, so the message is what tells them apart.
    EXPECT_EQ(checked.error().kind(), quarn_core::ErrorKind::invalid_input);
  }
}

// Every serialisation is compared with a browser's reading of the same text.
TEST(RegistryCheckUrl, SerialisesAsABrowserDoes) {
  const std::vector<const char*> rows = {
      "HTTPS://Example.COM:443/a/./b/../c",
      "http://127.1/",
      "http://0x7f.0.0.1:80/",
      "http://0177.0.0.01/x",
      "https://bücher.example/",
      "https://BÜCHER.example/paß",
      "http://[FD12:0:0::1]/",
      "http://[fd12:0:0:1:0:0:0:1]:8080",
      "http://@nas/",
      "http://:@nas/",
      "  https://example.com/a b?q=1 2#f g  ",
      "https://example.com\\a\\..\\b",
      "https://example.com/%2e/x/%2E%2E/y",
      "http://nas",
      "https://example.com/?",
      "https://example.com/#",
      "https://xn--bcher-kva.example/",
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    const auto checked = check_url(text);
    ASSERT_TRUE(checked) << checked.error().message();
    // The text goes to check_url with its outer blanks but to the browser trimmed, so the check
    // has to do the trimming itself for the two to agree.
    const auto browser = halvane_test::browser_href(std::string(quarn_core::text::trim(text)));
    // Skipping leaves the whole test, so without node just the first row gets as far as being
    // accepted.
    if (!browser.node_found) GTEST_SKIP() << "node is not on PATH";
    EXPECT_EQ(checked->url, browser.href);
  }
}

TEST(RegistryCheckUrl, NormalisedHostsKeepTheirMeaning) {
  // The local-host table reads the normalised host: 127.1 is loopback, and a
  // hex spelling of a public address stays public.
  EXPECT_TRUE(check_url("http://127.1/"));
  // Hex parts: 0xc0 is 192 and 0xa8 is 168, so this is the private address 192.168.1.1.
  EXPECT_TRUE(check_url("http://0xc0.0xa8.1.1/"));
  EXPECT_FALSE(check_url("http://0x08080808/"));
  EXPECT_EQ(check_url("http://0x7f.0.0.1:80/")->url, "http://127.0.0.1/");
}

// A row expects either a url with its flag or a message. For a refusal the flag is a filler that
// is not compared.
struct Resolved {
  const char* index;
  const char* reference;
  std::string url;  // empty: the message is expected instead
  bool insecure;
  std::string message;
};

TEST(RegistryResolve, JoinsOntoTheIndexAddressAndChecksTheResult) {
  // The reference replaces what follows the last slash of the index path, so pkgs/a.zip lands
  // below /plugins/. A reference starting with // keeps just the scheme, and ?v=2 keeps the path
  // but replaces the query. The last two rows show that an unusable index address is refused even
  // when the reference is absolute and acceptable on its own.
  const std::vector<Resolved> rows = {
      {"https://h.example/plugins/index.json", "pkgs/a.zip",
       "https://h.example/plugins/pkgs/a.zip", false, ""},
      {"https://h.example/plugins/index.json", " a.zip ", "https://h.example/plugins/a.zip", false,
       ""},
      {"https://h.example/plugins/index.json", "../b/c.zip", "https://h.example/b/c.zip", false, ""},
      {"https://h.example/plugins/index.json", "/root.zip", "https://h.example/root.zip", false, ""},
      {"https://h.example/plugins/index.json", "//cdn.example/x.zip", "https://cdn.example/x.zip",
       false, ""},
      {"https://h.example/plugins/index.json?v=1", "?v=2", "https://h.example/plugins/index.json?v=2",
       false, ""},
      {"https://h.example/plugins/index.json", "http://192.168.1.5/p.zip",
       "http://192.168.1.5/p.zip", true, ""},
      {"http://nas/plugins/index.json", "a.zip", "http://nas/plugins/a.zip", true, ""},
      {"https://h.example/plugins/index.json", "http://cdn.example/a.zip", "", false, kPublicHttp},
      {"https://h.example/plugins/index.json", "ftp://cdn.example/a.zip", "", false,
       "只支持 https（内网可 http），不支持 ftp://"},
      {"https://h.example/plugins/index.json", "https://u:p@cdn.example/a.zip", "", false, kAccount},
      {"https://h.example/plugins/index.json", "https://exa mple/a.zip", "", false,
       "地址写得不对：https://exa mple/a.zip"},
      {"plugins/index.json", "a.zip", "", false, "订阅源地址不对"},
      {"", "https://h.example/a.zip", "", false, "订阅源地址不对"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.index) + " + " + row.reference);
    const auto resolved = resolve(row.index, row.reference);
    if (row.url.empty()) {
      ASSERT_FALSE(resolved) << resolved->url;
      EXPECT_EQ(resolved.error().message(), row.message);
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(resolved->url, row.url);
    EXPECT_EQ(resolved->insecure, row.insecure);
    const auto browser =
        halvane_test::browser_href(std::string(quarn_core::text::trim(row.reference)), row.index);
    // No skip here: the literal url above has already been compared, so a machine without node
    // still gets a full run of the table.
    if (browser.node_found) {
      EXPECT_EQ(resolved->url, browser.href);
    }
  }
}

TEST(RegistryRedirectRule, CountsTheChainThenChecksTheTarget) {
  // Four earlier addresses still allow another hop and five do not. The target is the same
  // acceptable address in both cases, so the refusal can come from the count alone.
  const std::vector<std::string> four(4, "https://a.example/");
  const std::vector<std::string> five(5, "https://a.example/");
  EXPECT_TRUE(check_redirect("https://b.example/", four));
  EXPECT_TRUE(check_redirect("http://10.0.0.1/", {"https://a.example/"}));

  const auto too_many = check_redirect("https://b.example/", five);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "重定向太多次");

  // A public http host, an unsupported scheme and an account each have their own message in
  // check_url; as redirect targets they must end in one common message.
  for (const char* target : {"http://198.51.100.1/", "ftp://b.example/", "https://u@b.example/"}) {
    SCOPED_TRACE(target);
    const auto refused = check_redirect(target, {"https://a.example/"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "重定向到了不允许的地址（公网要 https）");
  }
}

}  // namespace
