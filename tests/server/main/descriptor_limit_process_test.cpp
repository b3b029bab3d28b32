// The real halvane-bin started with a low descriptor limit: it raises the soft
// limit to the hard one, caps connections below it, closes sockets past the
// cap at once and keeps answering health.

#include "server/support/raw_conn.hpp"

#include "server/main/descriptor_limit.hpp"
#include "support/child_process.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <charconv>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using halvane::main::connection_cap;

TEST(DescriptorLimit, ConnectionCapLeavesTheReserve) {
  const struct {
    std::uint64_t soft;
    std::size_t cap;
  } rows[] = {
      {1024, 768},     {640, 384},          {4352, 4096}, {4353, 4096},
      {1 << 20, 4096}, {272, 16},           {273, 17},    {100, 16},
      {0, 16},         {4096 + 256 - 1, 4095},
  };
  for (const auto& row : rows) EXPECT_EQ(connection_cap(row.soft), row.cap) << row.soft;
}

// The number after `label` on the first line holding it, 0 when none.
std::size_t number_after(const std::string& text, std::string_view label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return 0;
  std::size_t n = 0;
  const char* from = text.data() + at + label.size();
  std::from_chars(from, text.data() + text.size(), n);
  return n;
}

TEST(DescriptorLimitProcess, IdleSocketsPastTheStartLimitAreServedAndHealthAnswers) {
  constexpr std::uint64_t kSoft = 200;
  constexpr std::uint64_t kHard = 640;
  const std::size_t cap = connection_cap(kHard);
  // This side holds every socket too.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < cap + 256 && own.rlim_max > own.rlim_cur) {
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
  }

  halvane_test::TempDir tmp;
  auto spec = halvane_test::served_program(tmp);
  spec.descriptor_limit = halvane_test::ProcessSpec::DescriptorLimit{kSoft, kHard};
  halvane_test::RunningProcess server(spec);
  ASSERT_TRUE(server.wait_for_err("连接上限", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  ASSERT_NE(port, 0);
  EXPECT_NE(server.err().find("文件描述符上限 640（启动时 200，硬上限 640）"), std::string::npos)
      << server.err();
  EXPECT_EQ(number_after(server.err(), "连接上限 "), cap) << server.err();

  const std::string health =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // Up to the cap every connection is served and stays open; past it each
  // is closed at once, unanswered.
  std::vector<std::unique_ptr<halvane_test::RawConn>> idle;
  for (std::size_t k = 1; k <= cap + 20; ++k) {
    auto conn = std::make_unique<halvane_test::RawConn>(port);
    conn->send(health);
    std::string got;
    const bool open = conn->read_until("\r\n\r\n", 10s, got);
    if (k <= cap) {
      ASSERT_EQ(halvane_test::first_status(got), 200u) << "connection " << k;
      ASSERT_TRUE(open) << "connection " << k;
      idle.push_back(std::move(conn));
    } else {
      ASSERT_FALSE(open) << "connection " << k << " past the cap stayed open";
      ASSERT_EQ(got, "") << "connection " << k;
    }
  }
  // One idle client leaves: health is answered again on a new connection.
  idle.front().reset();
  unsigned status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    halvane_test::RawConn probe(port);
    probe.send(health);
    std::string got;
    probe.read_until("\r\n\r\n", 10s, got);
    status = halvane_test::first_status(got);
  }
  EXPECT_EQ(status, 200u);

  idle.clear();
  server.send_signal(SIGTERM);
  EXPECT_EQ(server.wait(10s).exit_code, 0);
}

}  // namespace
