/*
 * Moves bytes from the stream through one flat buffer into a Beast parser, first until the header
 * is complete and then one caller-sized piece of body at a time. Both stages share the buffer, the
 * parser and the deadline, so body bytes that arrived behind the header wait in the buffer and are
 * parsed before the socket is read again. The body source holds only references, so all of these
 * and the rules must outlive it.
 */
#include "server/http/detail/body_source.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <string_view>

#include "server/http/detail/as_tuple.hpp"
namespace halvane::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::size_t kReadSize = 16 * 1024;

// Room for the next read within the buffer's limit.
std::size_t room(const beast::flat_buffer& buffer) {
  // With a limit of 65,536 and 60,000 bytes buffered this gives 5,536. Staying within the limit
  // keeps prepare() from throwing, and 0 means that no further read is possible.
  return std::min(kReadSize, buffer.max_size() - buffer.size());
}

// Feeds the buffered bytes to the parser. The parser's field store throws for
// a field it cannot hold (one past 65,533 bytes); that is a malformed request,
// not a fault of the connection.
std::size_t put(Parser& parser, beast::flat_buffer& buffer, beast::error_code& ec) {
  std::size_t used = 0;
  try {
    used = parser.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  } catch (const std::exception&) {
    ec = bhttp::error::bad_field;
  }
  // Drops what the parser took, even on an error. After an exception `used` is still 0, so nothing
  // is dropped.
  buffer.consume(used);
  return used;
}

// An unfinished chunk line or trailer: lines end with CR LF only, so a bare LF
// can never complete it.
bool has_bare_lf(std::string_view pending) {
  for (std::size_t i = pending.find('\n'); i != std::string_view::npos;
       i = pending.find('\n', i + 1)) {
    // "5\r\n" passes while "5\n" is bare; an LF at index 0 has no CR in view and counts as bare
    // too.
    if (i == 0 || pending[i - 1] != '\r') return true;
  }
  return false;
}

}  // namespace

Async<HeaderEnd> read_request_header(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     Parser& parser, Deadline& deadline, const ReadRules& rules) {
  // Bytes left over from a pipelined request skip the idle wait.
  if (buffer.size() == 0) {
    deadline.set_after(rules.idle_timeout);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room(buffer)), kTuple);
    deadline.clear();
    if (ec || n == 0) co_return HeaderEnd::closed;
    buffer.commit(n);
  }
  deadline.set_after(rules.header_timeout);  // from the first byte of the request
  for (;;) {
    beast::error_code ec;
    put(parser, buffer, ec);
    if (parser.is_header_done()) {
      deadline.clear();
      co_return HeaderEnd::ready;
    }
    if (ec == bhttp::error::header_limit) co_return HeaderEnd::too_large;
    if (ec && ec != bhttp::error::need_more) co_return HeaderEnd::malformed;
    if (room(buffer) == 0) co_return HeaderEnd::too_large;
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(room(buffer)), kTuple);
    // Checked before `rec`, because an expired deadline cancels the read and would otherwise look
    // like a closed connection, losing the 408.
    if (deadline.expired()) co_return HeaderEnd::timed_out;
    if (rec) co_return HeaderEnd::closed;
    buffer.commit(n);
  }
}

ParserBodySource::ParserBodySource(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   Parser& parser, Deadline& deadline, const ReadRules& rules,
                                   bool expect_continue)
    : stream_(stream),
      buffer_(buffer),
      parser_(parser),
      deadline_(deadline),
      rules_(rules),
      expect_continue_(expect_continue) {
  // From here one put() goes on past a chunk line into the data behind it instead of stopping
  // after each piece.
  parser_.eager(true);
}

std::optional<std::uint64_t> ParserBodySource::content_length() const {
  if (const auto cl = parser_.content_length()) return *cl;
  if (!parser_.chunked()) return 0;  // a request with neither has no body
  return std::nullopt;
}

void ParserBodySource::expect_at_most(std::uint64_t remaining) {
  // The parser checks each chunk size against what is left.
  if (parser_.chunked()) parser_.body_limit(remaining);
}

std::unexpected<BodyError> ParserBodySource::fail(BodyError::Kind kind, std::string cause) {
  failure_ = BodyError{kind, std::move(cause)};
  return std::unexpected(*failure_);
}

Async<std::expected<std::size_t, BodyError>> ParserBodySource::read_some(std::span<char> buf) {
  // A failure is final, as the parser may have stopped in the middle of a chunk.
  if (failure_) co_return std::unexpected(*failure_);
  if (awaiting_continue()) {
    // Sent on the first read only, so a handler that never reads the body never invites it.
    continued_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
    if (ec) co_return fail(BodyError::Kind::read_failed, ec.message());
  }
  auto& body = parser_.get().body();
  for (;;) {
    if (parser_.is_done()) co_return std::size_t{0};
    if (buffer_.size() > 0) {
      body.data = buf.data();
      body.size = buf.size();
      beast::error_code ec;
      const std::size_t used = put(parser_, buffer_, ec);
      // The parser lowers body.size by what it wrote: 4,096 offered and 1,096 left means 3,000
      // bytes received.
      const std::size_t got = buf.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      // A full caller buffer is the normal end of a piece; the rest stays buffered for the next
      // call.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::body_limit) {
        co_return fail(BodyError::Kind::too_large, "length limit exceeded");
      }
      if (ec == bhttp::error::header_limit) {
        co_return fail(BodyError::Kind::fields_too_large, "chunk trailer too large");
      }
      if (ec && ec != bhttp::error::need_more) {
        co_return fail(BodyError::Kind::read_failed, ec.message());
      }
      if (got > 0) co_return got;
      if (parser_.is_done()) co_return std::size_t{0};
      // The parser advanced without yielding data, for example over a chunk line, so the buffered
      // rest is tried before the socket.
      if (!ec && used > 0) continue;
      if (parser_.chunked()) {
        const auto* p = static_cast<const char*>(buffer_.data().data());
        // Without this check a line that can never complete would wait for more input until the
        // body time-out.
        if (has_bare_lf({p, buffer_.size()})) {
          co_return fail(BodyError::Kind::read_failed, "bad line ending");
        }
      }
    }
    if (room(buffer_) == 0) {
      co_return fail(BodyError::Kind::fields_too_large, "chunk line or trailer too large");
    }
    deadline_.set_after(rules_.body_timeout);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room(buffer_)), kTuple);
    // Saved first, since clear() also resets the expired flag.
    const bool late = deadline_.expired();
    deadline_.clear();
    if (late) co_return fail(BodyError::Kind::timed_out, "no data within the time-out");
    if (ec == asio::error::eof) {
      beast::error_code pe;
      // Lets the parser judge whether the message may end here; a body cut short is a failure, not
      // an end.
      parser_.put_eof(pe);
      if (!pe && parser_.is_done()) co_return std::size_t{0};
      co_return fail(BodyError::Kind::read_failed, "partial message");
    }
    if (ec) co_return fail(BodyError::Kind::read_failed, ec.message());
    buffer_.commit(n);
  }
}

}  // namespace halvane::http::detail
