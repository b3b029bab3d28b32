/*
 * Scripts a gateway so that one driver read succeeds but logs a warning on the way, then checks
 * which logger received it. Both captures are in place before the driver is created.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "collect/ulto/driver.hpp"
#include "server/logging/init.hpp"
#include "server/logging/warn_sink.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"

namespace {

using halvane_test::ScriptedReply;
using namespace std::chrono_literals;

// A driver's warning reaches the logger of its own target, at warning level.
TEST(LoggingWarnSink, DriverWarningsReachTheirTarget) {
  halvane_test::LogCapture ulto(halvane::logging::logger("quarn_collect::ulto"));
  halvane_test::LogCapture runtime(halvane::logging::logger("halvane::runtime"));

  halvane_test::FakeUltoGateway gw;
  // B comes back as an empty object, so the driver asks for it again through readext2, which
  // answers 500. That failure costs a warning and not the whole read.
  gw.set_default("/v1/cms/io/read", ScriptedReply::json(R"({"tagDatas":{"A":1,"B":{}}})"));
  gw.set_default("/v1/cms/io/readext2", ScriptedReply::json("{}", 500));
  auto driver = quarn_collect::ulto::UltoDriver::create(gw.base_url(), 2s,
                                                        {.warn = halvane::logging::warn_sink()});
  ASSERT_TRUE(driver.has_value());
  const std::vector<std::string> names{"A", "B"};
  const auto read = halvane_test::run_awaitable(driver->read(names));
  ASSERT_TRUE(read.has_value()) << read.error();

  EXPECT_EQ(ulto.messages(spdlog::level::warn),
            std::vector<std::string>{
                "ULTO 单点直读失败：通讯断开或超时：ULTO 返回 HTTP 500（/v1/cms/io/readext2）"});
  ASSERT_EQ(ulto.lines().size(), 1u);
  EXPECT_EQ(ulto.lines()[0].logger, "quarn_collect::ulto");
  // Watching a second logger shows that the sink does not also send the line to the server's own
  // target.
  EXPECT_TRUE(runtime.lines().empty());
}

}  // namespace
