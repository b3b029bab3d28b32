/*
 * Checks URL handling with tables: splitting an absolute URL into normalized parts or refusing it,
 * telling loopback hosts from others, and percent-encoding text for use inside a URL. The parse
 * rows are built with a small helper and compared part by part. The other two tables map one
 * string to one result. The loopback rows accept the IPv6 host both bare and in brackets, the
 * bracketed form being the one the parser returns.
 */
#include "core/url/url.hpp"
#include "core/url/url_parts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using quarn_core::url::is_loopback_host;
using quarn_core::url::parse_absolute;
using quarn_core::url::percent_encode;
using quarn_core::url::Url;
using HostKind = Url::HostKind;

struct ParseRow {
  std::string text;
  std::optional<Url> want;  // none: refused
};

// Builds the expected parts. credentials comes last here, after the other defaulted parameters, so
// that most rows can leave it out.
Url url(std::string scheme, std::string host, HostKind kind, std::optional<std::uint16_t> port,
        std::string path, std::optional<std::string> query = std::nullopt,
        std::optional<std::string> fragment = std::nullopt, bool credentials = false) {
  // Positional initialization in the order of the members of Url, where credentials stands between
  // port and path. A new or moved member must be matched here.
  return {std::move(scheme), std::move(host), kind,     port,
          credentials,       std::move(path), std::move(query), std::move(fragment)};
}

// Compares member by member with EXPECT, so a failure names the part that differs and the
// remaining parts are still checked.
void expect_same(const Url& got, const Url& want) {
  EXPECT_EQ(got.scheme, want.scheme);
  EXPECT_EQ(got.host, want.host);
  EXPECT_EQ(got.host_kind, want.host_kind);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.has_credentials, want.has_credentials);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.query, want.query);
  EXPECT_EQ(got.fragment, want.fragment);
}

TEST(UrlParse, Table) {
  // The host is lowered and an IPv6 address shortened, but the path keeps its case and an absent
  // path stays "" instead of becoming "/". An https port of 443 is dropped, while 8443 is kept.
  // Ports end at 65535, so 65536 is refused. Escapes in a host are decoded first, which is why
  // "a%2Fb" fails: it would put a slash into the name. For query and fragment, nullopt means no
  // mark at all and "" a mark with nothing after it.
  const ParseRow rows[] = {
      {"https://api.example.com/v1?x=1",
       url("https", "api.example.com", HostKind::name, std::nullopt, "/v1", "x=1")},
      // Scheme and host in lower case; white space at the ends ignored.
      {" \tHTTPS://API.Example.COM:8443/V1 \n",
       url("https", "api.example.com", HostKind::name, 8443, "/V1")},
      // Escapes in a name are decoded before the checks.
      {"http://API%2Eexample.com/", url("http", "api.example.com", HostKind::name, std::nullopt, "/")},
      {"http://127.0.0.1:11434/v1", url("http", "127.0.0.1", HostKind::ipv4, 11434, "/v1")},
      {"http://[0:0:0:0:0:0:0:1]:8000", url("http", "[::1]", HostKind::ipv6, 8000, "")},
      // The scheme's own port is no port; an empty one neither.
      {"https://h:443/", url("https", "h", HostKind::name, std::nullopt, "/")},
      {"http://h:/", url("http", "h", HostKind::name, std::nullopt, "/")},
      {"http://h:65535", url("http", "h", HostKind::name, 65535, "")},
      // Bare "#" and "?" are an empty fragment and an empty query.
      {"https://h/v1#", url("https", "h", HostKind::name, std::nullopt, "/v1", std::nullopt, "")},
      {"https://h/v1?", url("https", "h", HostKind::name, std::nullopt, "/v1", "")},
      // User info counts only with a user name or a password.
      {"https://@h", url("https", "h", HostKind::name, std::nullopt, "")},
      {"https://:@h", url("https", "h", HostKind::name, std::nullopt, "")},
      {"https://u@h",
       url("https", "h", HostKind::name, std::nullopt, "", std::nullopt, std::nullopt, true)},
      {"https://:p@h",
       url("https", "h", HostKind::name, std::nullopt, "", std::nullopt, std::nullopt, true)},
      // A name that starts like an address is a name, port and path after it.
      {"http://127.0.0.1.evil.example:8080/v1?q",
       url("http", "127.0.0.1.evil.example", HostKind::name, 8080, "/v1", "q")},
      {"http://127.0.0.1x", url("http", "127.0.0.1x", HostKind::name, std::nullopt, "")},
      {"http://u@127.0.0.1.Evil#f",
       url("http", "127.0.0.1.evil", HostKind::name, std::nullopt, "", std::nullopt, "f", true)},
      {"http://127.0.0.1.evil:80x/", std::nullopt},
      {"http://127.0.0.1.a b/", std::nullopt},
      {"http://1.2.3.4:80x/", std::nullopt},
      {"http://h:80x/", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      // Other schemes parse; only web schemes need a host.
      {"ftp://x", url("ftp", "x", HostKind::name, std::nullopt, "")},
      {"mailto:a@b", url("mailto", "", HostKind::none, std::nullopt, "a@b")},
      {"file:///etc", url("file", "", HostKind::none, std::nullopt, "/etc")},
      // Refused.
      {"", std::nullopt},
      {"not a url", std::nullopt},
      {"/v1", std::nullopt},
      {"http://", std::nullopt},
      {"https:///v1", std::nullopt},
      {"ftp://", std::nullopt},
      {"http://h:65536", std::nullopt},
      {"http://h:99999999999999999999", std::nullopt},
      {"http://a b/", std::nullopt},
      {"http://a%20b/", std::nullopt},
      {"http://a%00b/", std::nullopt},
      {"http://a%2Fb/", std::nullopt},
      {"http://a%40b/", std::nullopt},
      {"http://%E4%BE%8B.com/", std::nullopt},  // would need IDNA
      {"http://[v1.x]/", std::nullopt},
      {"http://h/a b", std::nullopt},
      {"http:\\\\h\\v1", std::nullopt},
      {"https:host", std::nullopt},
      {"https://例子.com/", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = parse_absolute(row.text);
    // ASSERT, because the next line dereferences row.want whenever got has a value; the two must
    // agree first. A mismatch ends the whole table, and the trace names its row.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) expect_same(*got, *row.want);
  }
}

TEST(UrlLoopbackHost, OnlyNamesThatNeedNoLookup) {
  const std::pair<const char*, bool> rows[] = {
      {"localhost", true},
      {"::1", true},
      {"[::1]", true},
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.255", true},
      {"127.0.0.0", true},
      // Not this computer, or not without a lookup that may leave it.
      {"127.attacker.example", false},
      {"127.0.0.1.evil.example", false},
      {"127.0.0.1.", false},
      {"127.1", false},
      {"127.0.0.01", false},
      {"0177.0.0.1", false},
      {"127.0.0.256", false},
      {"127.0.0.1.1", false},
      {"127..0.1", false},
      {"128.0.0.1", false},
      {"192.168.1.9", false},
      {"LOCALHOST", false},
      {"localhost.", false},
      {"localhost.example", false},
      {"[::2]", false},
      {"", false},
  };
  for (const auto& [host, want] : rows) EXPECT_EQ(is_loopback_host(host), want) << host;
}

TEST(UrlPercentEncode, KeepsOnlyUnreservedBytes) {
  struct Row {
    const char* label;
    std::string text;
    std::string want;
  };
  // Bytes are encoded one by one, so a Chinese character of three UTF-8 bytes becomes three
  // escapes. The percent sign is encoded as well: "%41" turns into "%2541", and encoding a text
  // twice therefore changes it twice. The last row passes its length 3 because the text starts
  // with a zero byte, which would otherwise end it.
  const Row rows[] = {
      {"spaces and UTF-8", "Line 2 车间-A_b.c~", "Line%202%20%E8%BD%A6%E9%97%B4-A_b.c~"},
      {"nothing", "", ""},
      // A segment must not reach the path or the query as a separator.
      {"separators", "a/b?c#d&e=f", "a%2Fb%3Fc%23d%26e%3Df"},
      {"an escape stays text", "%41+", "%2541%2B"},
      {"control and high bytes", std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  // The label is printed instead of the text, which can hold control bytes.
  for (const Row& row : rows) EXPECT_EQ(percent_encode(row.text), row.want) << row.label;
}

}  // namespace
