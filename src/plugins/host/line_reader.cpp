#include "plugins/host/line_reader.hpp"

#include <algorithm>
#include <utility>

namespace quarn_plugins::host {

namespace {
constexpr std::size_t kWholeRoomFrom = 64 * 1024;
}  // namespace

std::size_t CappedLine::take(std::string_view bytes) {
  const std::size_t lf = bytes.find('\n');
  const std::size_t body = lf == std::string_view::npos ? bytes.size() : lf;
  if (length_ + body <= cap_) {
    // Short lines grow by doubling; a long one gets room for the cap at once.
    // Every doubling would leave its freed block resident in the heap, so the
    // peak would be near twice the cap; pages of the room are only taken as
    // the line fills them.
    if (kept_.size() + body > kept_.capacity()) {
      const std::size_t doubled = std::max(kept_.capacity() * 2, kept_.size() + body);
      kept_.reserve(doubled > kWholeRoomFrom ? cap_ : std::min(cap_, doubled));
    }
    kept_.append(bytes.substr(0, body));
  } else if (length_ <= cap_) {
    // Passing the cap: what was kept goes, the rest is only counted.
    std::string().swap(kept_);
  }
  length_ += body;
  if (lf == std::string_view::npos) return bytes.size();
  complete_ = true;
  return lf + 1;
}

PipeRead CappedLine::finish() {
  const bool begun = complete_ || length_ > 0;
  const std::size_t length = std::exchange(length_, 0);
  complete_ = false;
  std::string kept = std::exchange(kept_, {});
  if (!begun) return PipeEnded{};
  if (length > cap_) return PipeLineTooLong{length};
  return PipeLine{std::move(kept)};
}

}  // namespace quarn_plugins::host
