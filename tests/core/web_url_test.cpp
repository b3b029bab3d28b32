/*
 * Feeds URL texts to parse_web_url and checks what comes back. The first test walks a table: it
 * parses the base if the row has one, resolves the input against it, and compares the resulting
 * href, or the failure, with the row. Where Node is found, browser_href gets the same two raw
 * texts and has to agree with the row as well. The second test reads the parsed host and port
 * fields directly.
 */
#include "core/url/web_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/browser_url.hpp"

namespace {

using quarn_core::url::parse_web_url;
using quarn_core::url::WebUrl;

struct UrlRow {
  // May itself be empty: against a base that yields the base without its fragment, as in the row
  // whose base ends in #f.
  std::string input;
  std::string base;  // empty: absolute
  std::string href;  // empty: the parse fails
};

// The expected text of each row is written out so that the table reads
// without Node; where Node is on PATH it must agree with every row.
const std::vector<UrlRow> kRows = {
    {"HTTPS://Example.COM:443/a/./b/../c", "", "https://example.com/a/c"},
    {"http://127.1/", "", "http://127.0.0.1/"},
    {"http://0x7f.0.0.1:80/", "", "http://127.0.0.1/"},
    {"http://0x7f000001/", "", "http://127.0.0.1/"},
    {"http://4294967295/", "", "http://255.255.255.255/"},
    {"http://4294967296/", "", ""},
    {"http://1.2.3.4.5/", "", ""},
    {"http://1.2.3.09/", "", ""},
    {"http://1.2.3.4./", "", "http://1.2.3.4/"},
    {"http://example.0x/", "", ""},
    {"http://example.09a/", "", "http://example.09a/"},
    {"https://bücher.example/", "", "https://xn--bcher-kva.example/"},
    {"https://EXAMPLE.xn--p1ai/", "", "https://example.xn--p1ai/"},
    {"https://ex%41mple.com/", "", "https://example.com/"},
    {"https://ex%2fmple.com/", "", ""},
    {"http://[FD12:0:0::1]/", "", "http://[fd12::1]/"},
    {"http://[1:0:0:2:0:0:0:3]/", "", "http://[1:0:0:2::3]/"},
    {"http://[::ffff:192.168.0.1]/", "", "http://[::ffff:c0a8:1]/"},
    {"http://[::1/", "", ""},
    {"http://@nas/", "", "http://nas/"},
    {"http://u:p@nas:8080", "", "http://u:p@nas:8080/"},
    {"http://a@b@nas/", "", "http://a%40b@nas/"},
    {"http://user@/", "", ""},
    {"http:\\\\nas\\a\\b", "", "http://nas/a/b"},
    {"http:nas/x", "", "http://nas/x"},
    {" \t http://nas/a\tb\n ", "", "http://nas/ab"},
    {"https://h/a b?c d#e f", "", "https://h/a%20b?c%20d#e%20f"},
    {"https://h/é?é#é", "", "https://h/%C3%A9?%C3%A9#%C3%A9"},
    {"https://h/?'", "", "https://h/?%27"},
    {"foo://h/?'", "", "foo://h/?'"},
    {"https://h/%2e%2E/x/.%2e/y", "", "https://h/y"},
    {"https://h:/x", "", "https://h/x"},
    {"https://h:0x/", "", ""},
    {"mailto:Someone@Example.com", "", "mailto:Someone@Example.com"},
    {"file:///x/../y", "", "file:///y"},
    {"file://localhost/x", "", "file:///x"},
    {"pkgs/a.zip", "https://h/plugins/index.json", "https://h/plugins/pkgs/a.zip"},
    {"../../../a.zip", "https://h/plugins/index.json", "https://h/a.zip"},
    {"/a.zip", "https://h:8443/plugins/index.json", "https://h:8443/a.zip"},
    {"//other/a.zip", "https://h/plugins/index.json", "https://other/a.zip"},
    {"?v=2", "https://h/plugins/index.json?v=1", "https://h/plugins/index.json?v=2"},
    {"#top", "https://h/plugins/index.json?v=1", "https://h/plugins/index.json?v=1#top"},
    {"", "https://h/plugins/index.json?v=1#f", "https://h/plugins/index.json?v=1"},
    {"https:a.zip", "https://h/plugins/index.json", "https://h/plugins/a.zip"},
    {"\\a.zip", "https://h/plugins/index.json", "https://h/a.zip"},
    {"http://other/x", "https://h/plugins/index.json", "http://other/x"},
    {"a.zip", "mailto:x", ""},
    {"a.zip", "", ""},
};

TEST(WebUrl, ReadsAndSerialisesAsABrowserDoes) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.input + " against " + row.base);
    // Lives outside the if below because the second parse takes its address.
    std::optional<WebUrl> base;
    if (!row.base.empty()) {
      // A base that does not parse ends the test here; going on would pass a null base and test
      // the row as an absolute URL.
      base = parse_web_url(row.base);
      ASSERT_TRUE(base);
    }
    const auto url = parse_web_url(row.input, base ? &*base : nullptr);
    if (row.href.empty()) {
      // The streamed href is evaluated only when the expectation fails, which is when url holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(url) << url->href();
    } else {
      ASSERT_TRUE(url);
      EXPECT_EQ(url->href(), row.href);
    }
    const auto browser = halvane_test::browser_href(row.input, row.base);
    if (browser.node_found) {
      // A browser failure becomes the empty string, the same mark the table uses. A mismatch here
      // speaks against the expected text, hence the message.
      EXPECT_EQ(browser.href.value_or(""), row.href) << "the row itself";
    }
  }
}

TEST(WebUrl, ExposesTheHostForAddressRules) {
  const auto v4 = parse_web_url("http://10.1/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host_kind, WebUrl::HostKind::ipv4);
  EXPECT_EQ(v4->ipv4, 0x0A000001u);

  const auto v6 = parse_web_url("http://[fd12::1]:81/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host_kind, WebUrl::HostKind::ipv6);
  // Groups are indexed from the left, and the "::" fills indexes 1 to 6 with zeros.
  EXPECT_EQ(v6->ipv6[0], 0xFD12);
  EXPECT_EQ(v6->ipv6[7], 1);
  EXPECT_EQ(v6->port, 81);

  const auto name = parse_web_url("https://NAS.Lan:443");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->host_kind, WebUrl::HostKind::domain);
  EXPECT_EQ(name->host, "nas.lan");
  // 443 is the default for https, so the port reads as absent; 81 above is not the default for
  // http and stays.
  EXPECT_FALSE(name->port);

  const auto file = parse_web_url("file:///x");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->host, "");
  // A URL without an authority has host kind none, which callers can tell from the empty host text
  // of a file URL.
  EXPECT_EQ(parse_web_url("mailto:x")->host_kind, WebUrl::HostKind::none);
}

}  // namespace
