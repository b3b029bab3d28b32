#include "collect/ulto/base_url.hpp"

#include <gtest/gtest.h>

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
  };
  for (const auto& r : rows) {
    const auto got = normalize_base_url(r.in);
    ASSERT_TRUE(got.has_value()) << r.in << ": " << got.error();
    EXPECT_EQ(*got, r.out) << r.in;
  }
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
  };
  for (const auto& r : rows) {
    const auto got = normalize_base_url(r.in);
    ASSERT_FALSE(got.has_value()) << r.in << " -> " << *got;
    EXPECT_EQ(got.error().text(), r.text) << r.in;
  }
}

}  // namespace
