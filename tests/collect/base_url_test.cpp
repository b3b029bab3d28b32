#include "collect/ulto/base_url.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quarn_collect::ulto::normalize_base_url;

TEST(NormalizeBaseUrl, AcceptedAddresses) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"  192.168.1.20:6700/  ", "http://192.168.1.20:6700"},
      {"https://gw.plant:443/", "https://gw.plant"},
      {"HTTP://GW.Plant:6700/Api/", "http://gw.plant:6700/Api"},
      {"http://gw:80", "http://gw"},
      {"https://gw:80", "https://gw:80"},
      {"http://gw:0080/", "http://gw"},
      {"http://gw:", "http://gw"},
      {"gw///", "http://gw"},
      {"\u3000http://gw/a/b\u3000", "http://gw/a/b"},
      {"http://G%57", "http://gw"},
      {"http://[::1]:6700", "http://[::1]:6700"},
      {"gw?x=1", "http://gw/?x=1"},
      // As a browser reads them: IPv4 shorthand, octal and hex parts.
      {"http://127.1", "http://127.0.0.1"},
      {"0x7f.0.0.1", "http://127.0.0.1"},
      {"http://0177.0.0.1:6700/", "http://127.0.0.1:6700"},
      {"http://2130706433", "http://127.0.0.1"},
      {"http://G%57.1a", "http://gw.1a"},  // a last label that is no number: a name
      // IPv6 compressed, in lower case, never with a dotted tail.
      {"http://[0:0::1]", "http://[::1]"},
      {"http://[::FFFF:1.2.3.4]:6700", "http://[::ffff:102:304]:6700"},
      {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]"},
      // Dot segments, also encoded, removed.
      {"gw/./b/../c", "http://gw/c"},
      {"http://gw/a/%2e%2E/b/.", "http://gw/b"},
      {"http://gw/../..", "http://gw"},
      // A backslash is a slash before the query.
      {"http://gw\\a\\b?c\\d", "http://gw/a/b?c%5Cd"},
      {"http://\\\\gw", "http://gw"},  // slashes of either kind after the scheme
      {"http:\\\\gw", "http://http//gw"},  // no "://": the prefix makes "http:" the authority
      // Bytes a browser percent-encodes, line feeds and tabs dropped.
      {"a?b c", "http://a/?b%20c"},
      {"http://gw/a b?q='x'#f g", "http://gw/a%20b?q=%27x%27#f%20g"},
      {"http://gw/\u6CF5?\u6CF5", "http://gw/%E6%B3%B5?%E6%B3%B5"},
      {"http://g\tw/a\nb", "http://gw/ab"},
      {"http://gw/100%", "http://gw/100%25"},
  };
  for (const auto& r : rows) {
    const auto got = normalize_base_url(r.in);
    ASSERT_TRUE(got.has_value()) << r.in << ": " << got.error();
    EXPECT_EQ(*got, r.out) << r.in;
    // The normal form is a fixed point.
    EXPECT_EQ(normalize_base_url(*got), *got) << r.in;
  }
}

// Whatever is accepted normalises to itself: every byte, raw and
// percent-encoded, in the host, the path, the query and the fragment.
TEST(NormalizeBaseUrl, EveryAcceptedFormIsAFixedPoint) {
  std::vector<std::string> inputs;
  for (unsigned b = 0; b < 256; ++b) {
    const std::string raw(1, static_cast<char>(b));
    const std::string escaped = fmt::format("%{:02X}", b);
    for (const std::string& c : {raw, escaped}) {
      inputs.push_back("http://g" + c + "w");
      inputs.push_back("http://gw/a" + c + "b");
      inputs.push_back("http://gw/?a" + c + "b");
      inputs.push_back("http://gw/#a" + c + "b");
      inputs.push_back("g" + c + "w:6700/x");
      inputs.push_back("http://1" + c + "2");
    }
  }
  for (const char* extra : {"http://0x", "http://1.2.3.0x10", "http://[::]", "http://gw/..%2e",
                            "http://gw/.%2E/x/", "http://a@gw", "http://a:b@gw:1/"})
    inputs.emplace_back(extra);
  std::size_t accepted = 0;
  for (const std::string& in : inputs) {
    const auto once = normalize_base_url(in);
    if (!once) continue;
    ++accepted;
    const auto twice = normalize_base_url(*once);
    ASSERT_TRUE(twice.has_value()) << in << " -> " << *once << ": " << twice.error();
    EXPECT_EQ(*twice, *once) << in;
  }
  EXPECT_GT(accepted, inputs.size() / 2);  // the table is not refused wholesale
}

TEST(NormalizeBaseUrl, RefusedAddressesNameTheTrimmedInput) {
  const std::string format = "驱动配置无效：ULTO 地址格式无效：";
  const std::string scheme = "驱动配置无效：ULTO 地址必须为有效的 http/https 地址：";
  struct Row {
    const char* in;
    std::string text;
  };
  const Row rows[] = {
      {"   ", "驱动配置无效：ULTO 地址不能为空（示例：http://192.168.1.100:6700）"},
      {"", "驱动配置无效：ULTO 地址不能为空（示例：http://192.168.1.100:6700）"},
      {"ftp://gw", scheme + "ftp://gw"},
      {" mqtt://gw:1883 ", scheme + "mqtt://gw:1883"},
      {"foo://", scheme + "foo://"},
      {"http://", format + "http://"},
      {"https://:443", format + "https://:443"},
      {"http://gw:99999", format + "http://gw:99999"},
      {"gw:65536", format + "gw:65536"},
      {"gw:abc", format + "gw:abc"},
      {"http://gw:1a/x", format + "http://gw:1a/x"},
      {"http://g w", format + "http://g w"},
      {"http://g%20w", format + "http://g%20w"},
      {"http://g<w", format + "http://g<w"},
      // Hosts whose decoding holds a code point no host may hold.
      {"%7B", format + "%7B"},
      {"http://g%7Dw", format + "http://g%7Dw"},
      {"http://g%22w", format + "http://g%22w"},
      {"http://g%60w", format + "http://g%60w"},
      {"http://g%5Ew", format + "http://g%5Ew"},
      {"http://g%7Cw", format + "http://g%7Cw"},
      {"http://g%00w", format + "http://g%00w"},
      {"http://g%7Fw", format + "http://g%7Fw"},
      // A last label that is a number makes the host an IPv4 address.
      {"http://1.2.3.256", format + "http://1.2.3.256"},
      {"http://1.2.3.4.5", format + "http://1.2.3.4.5"},
      {"http://4294967296", format + "http://4294967296"},
      {"http://gw.08", format + "http://gw.08"},
      {"http://[v1.x]", format + "http://[v1.x]"},
  };
  for (const auto& r : rows) {
    const auto got = normalize_base_url(r.in);
    ASSERT_FALSE(got.has_value()) << r.in << " -> " << *got;
    EXPECT_EQ(got.error().text(), r.text) << r.in;
  }
}

}  // namespace
