// The frame's text as a sealed file, apart from the channel: only the live
// endpoint sends from it.

#include "server/runtime/live_channel.hpp"

namespace halvane::runtime {

const http::SealedBody* LiveFrame::text_file() const {
  std::call_once(filed_, [this] { file_ = http::SealedBody::of(text()); });
  return file_.get();
}

}  // namespace halvane::runtime
