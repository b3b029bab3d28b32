#pragma once
// A reply body produced piece by piece (an event stream): the connection pulls
// the next piece, sends it as one chunk, and stops at the end or when the peer
// is gone (the stream is then released without further pulls).

#include "server/http/async.hpp"

#include <optional>
#include <string>

namespace halvane::http {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece; none at the end. An empty piece is skipped.
  virtual Async<std::optional<std::string>> next() = 0;
};

}  // namespace halvane::http
