/*
 * Builds replies by setting a status and putting one body form into the payload variant. The text
 * and view factories also set Content-Type, while stream and upgrade leave the headers empty.
 * Bodies given as views are not copied, so their bytes must be kept alive by the caller or by the
 * owner stored with the reply.
 */
#include "server/http/response.hpp"

#include "server/http/sealed_body.hpp"

namespace halvane::http {
namespace {

// The two media types every handler uses are constants: viewed, not copied.
void add_content_type(HeaderMap& headers, std::string_view type) {
  // Compares addresses, not characters: the same text held elsewhere is copied, which is still
  // correct, whereas viewing it could outlive its storage.
  if (type.data() == kTextPlain.data() || type.data() == kApplicationJson.data()) {
    headers.add_view("Content-Type", type);
  } else {
    headers.add("Content-Type", type);
  }
}

}  // namespace

Response Response::text(unsigned status, std::string body, std::string_view content_type) {
  Response r(status);
  add_content_type(r.headers_, content_type);
  r.payload_ = std::move(body);
  return r;
}

Response Response::json(unsigned status, std::string body) {
  return text(status, std::move(body), kApplicationJson);
}

Response Response::view(unsigned status, std::span<const unsigned char> data,
                        std::string_view content_type) {
  Response r(status);
  add_content_type(r.headers_, content_type);
  r.payload_ = data;
  return r;
}

Response Response::view(unsigned status, std::span<const unsigned char> data,
                        std::string_view content_type, std::shared_ptr<const void> owner) {
  Response r = view(status, data, content_type);
  r.owner_ = std::move(owner);
  return r;
}

Response Response::view(unsigned status, std::span<const unsigned char> data,
                        std::string_view content_type, std::shared_ptr<const void> owner,
                        const SealedBody* file) {
  Response r = view(status, data, content_type, std::move(owner));
  // A file of another size cannot hold the same bytes, so it is ignored and the reply stays a
  // plain view.
  if (file && file->size() == data.size()) r.file_ = file;
  return r;
}

Response Response::stream(unsigned status, std::shared_ptr<BodyStream> stream) {
  Response r(status);
  r.payload_ = std::move(stream);
  return r;
}

Response Response::upgrade(std::shared_ptr<WebSocketSession> session) {
  Response r(101);
  r.payload_ = std::move(session);
  return r;
}

std::string_view Response::body_text() const {
  // The result points into the payload and is invalid once that is replaced or the response goes.
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  if (const auto* v = std::get_if<std::span<const unsigned char>>(&payload_)) {
    return {reinterpret_cast<const char*>(v->data()), v->size()};
  }
  return {};
}

const SealedBody* Response::body_file() const {
  const auto* v = std::get_if<std::span<const unsigned char>>(&payload_);
  // payload() lets callers swap the body after file_ was set, so the form and the size are checked
  // again here.
  if (!file_ || !v || v->size() != file_->size()) return nullptr;
  return file_;
}

}  // namespace halvane::http
