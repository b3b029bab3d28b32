// The kind of an error decides its status, through every layer of context.

#include "server/http/status_of.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collect/driver/driver_error.hpp"
#include "core/error.hpp"

namespace {

using halvane::http::status_of;
using quarn_collect::driver::DriverError;
using quarn_core::Error;
using quarn_core::ErrorKind;

// Each row goes through both overloads, the one taking a bare kind and the one taking an Error
// made with that kind, so the two cannot drift apart. Nothing here walks the enum itself: a new
// kind is checked only once it has a row.
TEST(StatusOf, EachKindHasItsStatus) {
  struct Row {
    ErrorKind kind;
    unsigned status;
  };
  const Row rows[] = {
      {ErrorKind::internal, 500},  {ErrorKind::invalid_input, 400}, {ErrorKind::forbidden, 403},
      {ErrorKind::not_found, 404}, {ErrorKind::conflict, 409},      {ErrorKind::gone, 410},
      {ErrorKind::too_large, 413}, {ErrorKind::unavailable, 503},
      {ErrorKind::unauthenticated, 401}, {ErrorKind::rate_limited, 429},
      {ErrorKind::upstream, 502},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(status_of(r.kind), r.status) << static_cast<int>(r.kind);
    EXPECT_EQ(status_of(Error(r.kind, "x")), r.status) << static_cast<int>(r.kind);
  }
}

TEST(StatusOf, TheKindIsSetWhereTheErrorIsMadeAndKeptByContext) {
  // Kept as an lvalue on purpose. Rows that call missing.context(...) wrap an error somebody still
  // holds, while rows with Error(missing) wrap a temporary copy, and the checks after the loop
  // show that neither way altered it.
  const Error missing(ErrorKind::not_found, "找不到画面：p1");
  struct Row {
    const char* what;
    Error error;
    unsigned status;
    std::vector<std::string> chain;
  };
  // A chain lists the outermost message first. In the row with "mid" and "outer" neither context
  // names a kind, so not_found survives two layers and the status stays 404; where a context does
  // name one, the newest named kind wins.
  const Row rows[] = {
      {"no kind given", Error("读取失败"), 500, {"读取失败"}},
      {"an empty error", Error(), 500, {}},
      {"fail without a kind", quarn_core::fail("x").error(), 500, {"x"}},
      {"fail with a kind", quarn_core::fail(ErrorKind::conflict, "重复").error(), 409, {"重复"}},
      {"context keeps the cause's kind",
       Error(missing).context("mid").context("outer"),
       404,
       {"outer", "mid", "找不到画面：p1"}},
      {"context of a kept error keeps it too",
       missing.context("outer"),
       404,
       {"outer", "找不到画面：p1"}},
      {"a new kind overrides the cause's",
       Error(missing).context(ErrorKind::invalid_input, "拒绝"),
       400,
       {"拒绝", "找不到画面：p1"}},
      {"a new kind on a kept error",
       missing.context(ErrorKind::gone, "已过期"),
       410,
       {"已过期", "找不到画面：p1"}},
      {"a later context keeps the overriding kind",
       Error("io").context(ErrorKind::unavailable, "忙").context("outer"),
       503,
       {"outer", "忙", "io"}},
      {"with_context keeps the kind",
       quarn_core::with_context(
           quarn_core::Result<int>(quarn_core::fail(ErrorKind::too_large, "大")), "outer")
           .error(),
       413,
       {"outer", "大"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(status_of(r.error), r.status);
    EXPECT_EQ(r.error.chain(), r.chain);
  }
  // The copy that was wrapped is left as it was.
  EXPECT_EQ(status_of(missing), 404u);
  EXPECT_EQ(missing.chain(), std::vector<std::string>{"找不到画面：p1"});
}

// The expected message is the complete text, a fixed phrase with the caller's detail after a
// full-width colon, so rewording a driver error breaks its row. Of the two failures met while
// talking to a device, a lost connection gives 503 and an unparsable answer 500.
TEST(StatusOf, DriverFailuresKeepTheirTextsAndBringTheirKinds) {
  struct Row {
    DriverError error;
    ErrorKind kind;
    unsigned status;
    std::string message;
  };
  const Row rows[] = {
      {DriverError::ReadOnly(), ErrorKind::forbidden, 403,
       "现阶段为只读模式，禁止向设备写入点位值（D02）"},
      {DriverError::InvalidConfig("缺少地址"), ErrorKind::invalid_input, 400,
       "驱动配置无效：缺少地址"},
      {DriverError::Communication("连接超时"), ErrorKind::unavailable, 503,
       "通讯断开或超时：连接超时"},
      {DriverError::Protocol("不是 JSON"), ErrorKind::internal, 500, "协议解析失败：不是 JSON"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    const Error e = r.error.to_error();
    EXPECT_EQ(e.kind(), r.kind);
    EXPECT_EQ(status_of(e), r.status);
    // A chain of exactly one entry: the conversion must not split the detail off as a separate
    // cause.
    EXPECT_EQ(e.chain(), std::vector<std::string>{r.message});
    EXPECT_EQ(e.message(), r.error.text());
  }
}

}  // namespace
