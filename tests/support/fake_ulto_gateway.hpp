#pragma once
// A stand-in for the field gateway: an HTTP/1.1 server on 127.0.0.1 (port
// chosen by the system) with its own thread. Replies are scripted per request
// path: queued ones are used once each, in order; then a path's callback; then
// its standing default; an unscripted path gets 404. Every request is recorded.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, query included
  HeaderList headers;  // in the order sent
  std::string body;

  // The first header of that name (ASCII case-insensitive), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::size_t header_count(std::string_view name) const;
};

// One piece of a chunked body, sent after its delay.
struct ScriptedChunk {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

struct ScriptedReply {
  unsigned status = 200;
  HeaderList headers;  // Content-Length is added unless given here
  std::string body;
  std::chrono::milliseconds delay_before_head{0};
  // After the head and the first `body_bytes_before_stall` bytes of the body,
  // wait this long before sending the rest.
  std::chrono::milliseconds stall_after_head{0};
  std::size_t body_bytes_before_stall = 0;
  bool close_without_reply = false;
  // When not empty, the body is sent with the chunked coding, one chunk per
  // entry after its delay, and `body` and the stall are not used.
  std::vector<ScriptedChunk> chunks;
  // With chunks: close the connection after the last one instead of ending
  // the body.
  bool close_after_chunks = false;

  static ScriptedReply json(std::string body, unsigned status = 200);
  static ScriptedReply close_connection();
  // A chunked body: `pieces` in order, each after `every`.
  static ScriptedReply chunked(unsigned status, HeaderList headers,
                               const std::vector<std::string>& pieces,
                               std::chrono::milliseconds every = {});
};

class FakeUltoGateway {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  FakeUltoGateway();
  // Stops at once, also in the middle of a delay or stall.
  ~FakeUltoGateway();
  FakeUltoGateway(const FakeUltoGateway&) = delete;
  FakeUltoGateway& operator=(const FakeUltoGateway&) = delete;

  [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:<port>"
  [[nodiscard]] unsigned short port() const;

  // `path` is the request target without its query.
  void enqueue(std::string path, ScriptedReply reply);
  void set_default(std::string path, ScriptedReply reply);
  void set_handler(std::string path, Handler handler);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;
  // The most requests that were being answered at the same moment.
  [[nodiscard]] std::size_t max_in_flight() const;
  [[nodiscard]] std::size_t connection_count() const;

  // Closes the listener and every connection; recorded requests stay readable.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
unsigned short closed_local_port();

}  // namespace halvane_test
