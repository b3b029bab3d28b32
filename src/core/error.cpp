/*
 * Builds the chain of messages an error carries and renders it as text. New layers go in at the
 * front, so the first entry is the message and the rest are causes, nearest first; the accessors
 * and printers rely on that order.
 */
#include "core/error.hpp"

namespace quarn_core {

Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

Error Error::context(std::string message) const& {
  // The const overloads work on a copy, so the error they are called on keeps its chain and kind.
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

Error Error::context(ErrorKind kind, std::string message) && {
  kind_ = kind;
  return std::move(*this).context(std::move(message));
}

Error Error::context(ErrorKind kind, std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(kind, std::move(message));
}

Error Error::with_details(std::vector<std::string> details) && {
  details_ = std::move(details);
  return std::move(*this);
}

Error Error::flattened() const {
  Error out(kind_, joined());
  out.details_ = details_;
  return out;
}

Error refusal(std::vector<std::string> messages) {
  // Copied out before messages is moved into the details below.
  std::string first = messages.empty() ? std::string() : messages.front();
  return Error(ErrorKind::invalid_input, std::move(first)).with_details(std::move(messages));
}

const std::string& Error::message() const {
  // A default-constructed error has no chain; the static string gives the returned reference
  // something lasting to point to.
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

std::vector<std::string> Error::causes() const {
  if (chain_.size() <= 1) return {};
  return {chain_.begin() + 1, chain_.end()};
}

std::string Error::joined() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::report() const {
  std::string out = message();
  out += '\n';
  if (chain_.size() <= 1) return out;
  out += "\nCaused by:\n";
  // Chain a, b, c prints "0: b" and "1: c"; chain a, b prints b without a number.
  const bool numbered = chain_.size() > 2;
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += "    ";
    if (numbered) {
      out += std::to_string(i - 1);
      out += ": ";
    }
    out += chain_[i];
    out += '\n';
  }
  return out;
}

}  // namespace quarn_core
