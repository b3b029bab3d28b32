// Its own program: the trace counter is process-wide, so only a process that
// has sent nothing else shows where it starts.
#include <gtest/gtest.h>

#include "collect/ulto/driver.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/run_awaitable.hpp"

namespace {

TEST(UltoTraceId, FirstRequestOfTheProcessCarriesOne) {
  halvane_test::FakeUltoGateway gw;
  gw.set_default("/v1/ulto/base/heartbeat", halvane_test::ScriptedReply::json("{}"));
  auto driver =
      quarn_collect::ulto::UltoDriver::create(gw.base_url(), std::chrono::milliseconds(2000));
  ASSERT_TRUE(driver.has_value());
  const auto reply =
      halvane_test::run_awaitable(driver->post_json("/v1/ulto/base/heartbeat", std::nullopt));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto requests = gw.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("traceId"), "halvane_1");
}

}  // namespace
