#pragma once
// A stand-in for a language-model service on 127.0.0.1, built on the fake
// gateway's server. Replies are raw scripts queued per path (status, headers,
// a whole or chunked body, delays, stalls, closes), or abstract model turns
// rendered in the wire form of the protocol the request path names: streamed
// when the request body asks for a stream, whole otherwise. Raw scripts of a
// path are used before model turns. Every request is recorded.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_ulto_gateway.hpp"

namespace halvane_test {

struct ScriptedToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, sent in two pieces when streamed
};

struct ScriptedUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t total = 0;
};

// One reply of the model, independent of the protocol.
struct ModelTurn {
  std::vector<std::string> text;  // answer text, one piece per stream event
  std::vector<ScriptedToolCall> tool_calls;
  std::string thinking;
  std::optional<ScriptedUsage> usage;
  // When set, a stream carries an error chunk after the pieces above, and a
  // whole reply is this status's error body.
  std::optional<std::string> error;
  unsigned error_status = 500;

  static ModelTurn say(std::vector<std::string> pieces) {
    ModelTurn t;
    t.text = std::move(pieces);
    return t;
  }
};

class FakeLlmServer {
 public:
  // The paths are below "/v1".
  static constexpr const char* kChatPath = "/v1/chat/completions";
  static constexpr const char* kResponsesPath = "/v1/responses";
  static constexpr const char* kMessagesPath = "/v1/messages";

  FakeLlmServer();

  [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:<port>/v1"
  [[nodiscard]] unsigned short port() const { return gateway_.port(); }

  // A raw reply for a full path such as kChatPath.
  void enqueue_raw(const std::string& path, ScriptedReply reply);
  // The next model turn, for whichever protocol path is requested.
  void enqueue_turn(ModelTurn turn);

  [[nodiscard]] std::vector<RecordedRequest> requests() const { return gateway_.requests(); }
  [[nodiscard]] std::size_t request_count() const { return gateway_.request_count(); }
  FakeUltoGateway& gateway() { return gateway_; }

  // The wire form of a chat-completions turn, as a service writes it.
  [[nodiscard]] static ScriptedReply render_chat(const ModelTurn& turn, bool stream);
  // The same for the responses protocol: response.* events named by
  // "event:" lines, the finished response last.
  [[nodiscard]] static ScriptedReply render_responses(const ModelTurn& turn, bool stream);
  // The same for the messages protocol: message_start, a ping, the start,
  // deltas and stop of each block, message_delta and message_stop.
  [[nodiscard]] static ScriptedReply render_messages(const ModelTurn& turn, bool stream);

 private:
  struct Turns;
  FakeUltoGateway gateway_;
  std::shared_ptr<Turns> turns_;
};

// The events of a text/event-stream body, "data: <json>" each, ending with
// "data: [DONE]".
[[nodiscard]] std::string event_stream_body(const std::vector<std::string>& data);

}  // namespace halvane_test
