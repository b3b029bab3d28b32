#pragma once
// A reply body produced piece by piece (an event stream): the connection pulls
// the next piece, sends it as one chunk, and stops at the end or when the peer
// is gone (the stream is then released without further pulls). A stream that
// knows its length up front (a file download) declares it: the reply then
// carries that Content-Length and no chunking (see detail/sized_writer.hpp).

#include "server/http/async.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace halvane::http {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece; none at the end. An empty piece is skipped.
  virtual Async<std::optional<std::string>> next() = 0;
  // The exact number of bytes the pieces add up to; none: sent chunked.
  [[nodiscard]] virtual std::optional<std::uint64_t> declared_length() const {
    return std::nullopt;
  }
};

}  // namespace halvane::http
