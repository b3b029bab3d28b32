/*
 * Checks that a driver error reads as a fixed Chinese wording for its case followed by the detail,
 * if the case takes one, and that two errors are equal only when case and detail both agree.
 */
#include "collect/driver/driver_error.hpp"

#include <gtest/gtest.h>

namespace {

using quarn_collect::driver::DriverError;

TEST(DriverError, TextFormsPerCase) {
  struct Row {
    DriverError error;
    const char* text;
  };
  const Row rows[] = {
      {DriverError::ReadOnly(), "现阶段为只读模式，禁止向设备写入点位值（D02）"},
      {DriverError::InvalidConfig("ULTO 地址不能为空"), "驱动配置无效：ULTO 地址不能为空"},
      {DriverError::Communication("连接 ULTO（http://gw）超时"),
       "通讯断开或超时：连接 ULTO（http://gw）超时"},
      {DriverError::Protocol("x"), "协议解析失败：x"},
      {DriverError::Protocol(""), "协议解析失败："},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.error.text(), r.text);
    // Formatting must give the same text as text(), and an empty detail leaves the prefix ending
    // in its colon.
    EXPECT_EQ(fmt::format("{}", r.error), r.text);
  }
}

TEST(DriverError, EqualityComparesCaseAndDetail) {
  EXPECT_EQ(DriverError::Protocol("a"), DriverError::Protocol("a"));
  EXPECT_NE(DriverError::Protocol("a"), DriverError::Communication("a"));
  EXPECT_NE(DriverError::Protocol("a"), DriverError::Protocol("b"));
}

}  // namespace
