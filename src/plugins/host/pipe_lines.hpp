#pragma once
// Capped lines read from a pipe on an event loop (see line_reader.hpp). Asio
// inside: included only by the sources that read plugin pipes.

#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <memory>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "plugins/host/line_reader.hpp"

namespace quarn_plugins::host {

class PipeLines {
 public:
  explicit PipeLines(std::size_t cap) : line_(cap) {}

  // The next line, the over-long verdict, or the end of the stream; a read
  // error as itself. One caller at a time.
  [[nodiscard]] quarn_core::Async<quarn_core::Result<PipeRead>> next(
      boost::asio::posix::stream_descriptor& pipe);

 private:
  std::unique_ptr<std::array<char, kPipeReadBuffer>> buffer_ =
      std::make_unique<std::array<char, kPipeReadBuffer>>();
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  CappedLine line_;
};

}  // namespace quarn_plugins::host
