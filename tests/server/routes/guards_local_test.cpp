// The peer-address readers and the local-request guard, as pure functions of
// the stamped headers.

#include "server/peer/local_request.hpp"
#include "server/http/request.hpp"
#include "server/peer/peer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using halvane::http::HeaderMap;

// Checks, without a server, how a request's peer address and Host decide whether its caller counts
// as local. stamped builds the headers the guards read; an argument left out leaves its header
// out, which is a different case from an empty value. A missing or unreadable address counts as
// remote, so doubt never makes a caller local. The guards believe the x-quarn-peer-ip header, so
// stamp_peer_ip has to overwrite whatever a client sent before they are asked, and one test covers
// that step.
HeaderMap stamped(std::optional<std::string> ip, std::optional<std::string> host = std::nullopt) {
  HeaderMap h;
  if (ip) h.add("x-quarn-peer-ip", *ip);
  if (host) h.add("Host", *host);
  return h;
}

TEST(PeerGuards, RemoteTestAndLabel) {
  struct Case {
    std::optional<std::string> header;
    bool remote;
    // The address in its normal form, or 未知 when the header is absent or does not parse.
    std::string label;
  };
  const Case cases[] = {
      {"127.8.9.10", false, "127.8.9.10"},
      {"127.0.0.1", false, "127.0.0.1"},
      {"::1", false, "::1"},
      {"::ffff:127.0.0.1", false, "::ffff:127.0.0.1"},
      {"0:0:0:0:0:0:0:1", false, "::1"},  // the label is the normal form
      {"0.0.0.0", true, "0.0.0.0"},
      {"::", true, "::"},
      {"::127.0.0.1", true, "::127.0.0.1"},
      {"fe80::1", true, "fe80::1"},
      {"FE80::0001", true, "fe80::1"},
      {"10.0.0.1", true, "10.0.0.1"},
      {"::ffff:10.0.0.5", true, "::ffff:10.0.0.5"},
      {"garbage", true, "未知"},
      {"127.0.0.1 ", true, "未知"},  // trailing characters fail the parse
      {"127.1", true, "未知"},       // not four parts
      {"[::1]", true, "未知"},
      {"127.0.0.1\x7f", true, "未知"},  // not visible text
      {std::nullopt, true, "未知"},
  };
  for (const auto& c : cases) {
    const auto h = stamped(c.header);
    EXPECT_EQ(halvane::peer::is_remote_peer(h), c.remote) << c.header.value_or("<absent>");
    EXPECT_EQ(halvane::peer::peer_ip_label(h), c.label) << c.header.value_or("<absent>");
  }
}

TEST(PeerGuards, StampReplacesEveryClientValue) {
  halvane::http::Request req("GET", "/", {});
  req.headers().add("X-Quarn-Peer-Ip", "127.0.0.1");
  req.headers().add("x-quarn-peer-ip", "10.0.0.1");
  req.set_peer(quarn_core::net::SocketAddress::parse("[::ffff:192.168.1.20]:50000"));
  halvane::peer::stamp_peer_ip(req);
  EXPECT_EQ(req.headers().all("x-quarn-peer-ip"), std::vector<std::string_view>{"192.168.1.20"});

  // Without connection information the forged values still go, and nothing comes in.
  halvane::http::Request bare("GET", "/", {});
  bare.headers().add("x-quarn-peer-ip", "127.0.0.1");
  halvane::peer::stamp_peer_ip(bare);
  EXPECT_FALSE(bare.headers().contains("x-quarn-peer-ip"));
  // With no header left, the caller counts as remote.
  EXPECT_TRUE(halvane::peer::is_remote_peer(bare.headers()));
}

TEST(LocalGuards, LoopbackHostIsStrict) {
  const std::pair<std::string, bool> cases[] = {
      {"LOCALHOST:8620", true},
      {"localhost", true},
      {"[::1]:8620", true},
      {"[::1]", true},
      {"127.0.0.1", true},
      {"127.5.6.7:80", true},
      {" localhost:8620\t", true},  // surrounding white space is trimmed
      {"127.1:8620", false},
      {"127.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"127.0.0.256", false},
      {"127.0.0.01", false},
      {"::1", false},
      {"[::ffff:127.0.0.1]", false},
      {"localhost.", false},
      {"myhost.lan:8620", false},
      {"10.0.0.1", false},
      {"localhost:abc", false},
      {"localhost:", false},
      {"localhost:99999", false},
      {"[::1]x", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(halvane::peer::is_loopback_host(host), loopback) << "'" << host << "'";
  }
}

// Managing needs three things: a mode other than the Windows service, a loopback peer and a
// loopback Host. The mode is judged first, since a remote peer under the service still gets the
// service's text.
TEST(LocalGuards, ManageCheckOverModePeerAndHost) {
  const std::string win =
      "当前服务运行在 Windows 系统服务模式下，无法直接写入你个人电脑上的 AI "
      "助手配置；请点击「复制指令」贴给 AI 助手，或在本机桌面版中填入此服务地址一键接入。";
  // The Host is quoted in the text. Where it is absent or not visible ASCII, the brackets stay
  // empty.
  const auto remote = [](const std::string& host) {
    return "当前正通过远程地址（" + host +
           "）访问，为保护安全不能直接修改远程主机上的助手配置；请点击「复制指令」贴给本机 AI "
           "助手，或在本机桌面版中填入该地址一键接入。";
  };
  struct Case {
    std::string mode;
    std::optional<std::string> peer;
    std::optional<std::string> host;
    std::optional<std::string> refusal;  // none: allowed
  };
  const Case cases[] = {
      {"console", "127.0.0.1", "localhost:8620", std::nullopt},
      {"console", "::1", "[::1]:8620", std::nullopt},
      {"console", "127.0.0.1", "myhost.lan:8620", remote("myhost.lan:8620")},
      {"console", "127.0.0.1", "127.1:8620", remote("127.1:8620")},
      {"console", "127.0.0.1", std::nullopt, remote("")},
      {"console", "127.0.0.1", "", remote("")},
      {"console", "127.0.0.1", "local\xe2\x80\x8bhost", remote("")},  // not visible ASCII
      {"console", "10.0.0.2", "localhost:8620", remote("localhost:8620")},
      {"console", "10.0.0.2", "evil.example", remote("evil.example")},
      {"console", "10.0.0.2", std::nullopt, remote("")},
      {"console", std::nullopt, "localhost", remote("localhost")},
      {"windows_service", "127.0.0.1", "localhost", win},
      {"windows_service", "10.0.0.2", std::nullopt, win},
      {"windows_servicex", "127.0.0.1", "localhost", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = halvane::peer::local_manage_check(c.mode, stamped(c.peer, c.host));
    const std::string what =
        c.mode + " / " + c.peer.value_or("<no peer>") + " / " + c.host.value_or("<no host>");
    if (c.refusal) {
      // Fatal, because error() may be read only when there is no value.
      ASSERT_FALSE(got.has_value()) << what;
      EXPECT_EQ(got.error().message(), *c.refusal) << what;
      EXPECT_EQ(got.error().kind(), quarn_core::ErrorKind::forbidden) << what;
    } else {
      // The condition keeps error() from being read on a success, where there is none.
      EXPECT_TRUE(got.has_value()) << what << ": " << (got ? "" : got.error().message());
    }
  }
}

}  // namespace
