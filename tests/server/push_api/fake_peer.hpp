#pragma once
// A push receiver scripted on loopback: it answers the four signed steps and
// signs every reply over the request's nonce with its pass phrase, as a real
// receiver does, unless told not to (an impostor).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <utility>

#include "server/push/signing.hpp"
#include "support/fake_ulto_gateway.hpp"

namespace halvane_test {

inline constexpr const char* kKey = "B4NWTCF82GHZ6YEA";

// A receiver holding `key`: every reply signed over the request's nonce.
struct FakePeer {
  explicit FakePeer(std::string name = "peer-b", std::string key = kKey)
      : name(std::move(name)), key(std::move(key)) {
    answer("/api/push/in/hello",
           [this] { return ScriptedReply::json(nlohmann::json{{"name", this->name}, {"ok", true}}.dump()); });
    answer("/api/push/in/precheck", [this] { return ScriptedReply::json(precheck); });
    answer("/api/push/in/apply", [] {
      return ScriptedReply::json(R"({"ok":true,"result":{"preimport_snapshot":"pre.zip"}})");
    });
    answer("/api/push/in/undo", [this] { return undo; });
  }
  template <class Fn>
  void answer(const std::string& path, Fn make) {
    gateway.set_handler(path, [this, make](const RecordedRequest& r) {
      ScriptedReply reply = make();
      if (sign) {
        const std::string nonce = r.header(halvane::push::kNonceHeader).value_or("");
        reply.headers.emplace_back(std::string(halvane::push::kReplySignatureHeader),
                                   halvane::push::sign_reply(key, nonce, reply.status, reply.body));
      }
      return reply;
    });
  }
  [[nodiscard]] std::size_t posts() const {
    std::size_t n = 0;
    for (const auto& r : gateway.requests()) n += r.method == "POST" ? 1 : 0;
    return n;
  }

  std::string name;
  std::string key;
  bool sign = true;
  std::string precheck = R"({"token":"tok-1","unchanged":false})";
  ScriptedReply undo = ScriptedReply::json(R"({"ok":true})");
  FakeUltoGateway gateway;
};

}  // namespace halvane_test
