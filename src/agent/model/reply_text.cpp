/*
 * Turns what a service sends into text fit to show, and into the error type of a model call.
 * service_error runs its text through redact_key and then clip_body, while error_message_of and
 * content_text dig the readable part out of parsed JSON and fall back to compact JSON for shapes
 * they do not know. Nothing here keeps state between calls.
 */
#include "agent/model/reply_text.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"

namespace quarn_agent::model {

namespace json = quarn_core::json;

namespace {

// An empty needle would match at the same place for ever, hence the early return. Replaced text is
// not scanned again, so a replacement that contains the needle cannot loop.
void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out.append(with);
    from = at + needle.size();
  }
  // A match moves `from` by at least one byte, so zero here means there was none and the text
  // stays as it is.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// Every byte outside the unreserved set as %XX, in upper or lower hex.
std::string percent_encoded(std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const char ch : s) {
    // Widened through unsigned char so that bytes from 0x80 up give an index of 0 to 15 below. "/"
    // is 0x2F and becomes "%2F", or "%2f" in lower case.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string clip_body(std::string_view text) {
  const std::string_view head = quarn_core::text::cut_chars(text, kClipChars);
  // An equal size means nothing was cut: 240 characters come back unchanged, 241 become 240 and
  // the ellipsis.
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "…";
}

std::string redact_key(std::string_view text, const Model& model) {
  std::string out(text);
  if (!model.key.empty()) {
    replace_all(out, model.key, "***");
    // An echo of the key as it would travel in a URL or a form.
    for (const bool upper : {true, false}) {
      // Services differ in the case of their hex digits, so both are tried: the key "a/b" is also
      // masked as "a%2Fb" and "a%2fb".
      const std::string encoded = percent_encoded(model.key, upper);
      if (encoded != model.key) replace_all(out, encoded, "***");
    }
  }
  const std::string_view base = model.base_url;
  if (const auto scheme = base.find("://"); scheme != std::string_view::npos) {
    if (const auto query = base.find('?', scheme + 3); query != std::string_view::npos)
      replace_all(out, base.substr(query), "***");
  }
  return out;
}

CallError service_error(std::optional<std::uint16_t> status, const Model& model,
                        std::string_view text) {
  // Masking must come before clipping: a cut through the middle of the key would leave a piece
  // that no longer matches it.
  return CallError{status, fmt::format("模型服务返回出错：{}", clip_body(redact_key(text, model))),
                   quarn_core::ErrorKind::upstream};
}

CallResult<json::Value> parse_json_reply(std::uint16_t status, std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(CallError{status, "模型服务返回的不是 JSON", quarn_core::ErrorKind::upstream});
  return std::move(*parsed);
}

std::optional<std::string> error_message_of(const json::Value& value) {
  const json::Object* o = value.if_object();
  if (o == nullptr) return std::nullopt;
  const json::Value* error = o->find("error");
  if (error == nullptr || error->is_null()) return std::nullopt;
  // {"error":{"message":"busy"}} gives busy; {"error":{"code":5}} has no message and gives
  // {"code":5}.
  if (const json::Object* e = error->if_object()) {
    if (const json::Value* m = e->find("message"); m != nullptr && m->is_string())
      return m->as_string();
  }
  return json::to_compact(*error);
}

std::string content_text(const json::Value& content) {
  if (content.is_null()) return {};
  if (const std::string* s = content.if_string()) return *s;
  if (const json::Array* parts = content.if_array()) {
    std::string out;
    for (const json::Value& part : *parts) {
      const json::Object* o = part.if_object();
      if (o == nullptr) continue;
      // "text" wins over "content" when a part has both, and a part with neither, such as an
      // image, adds nothing.
      if (const json::Value* t = o->find("text"); t != nullptr && t->is_string()) {
        out += t->as_string();
      } else if (const json::Value* c = o->find("content"); c != nullptr && c->is_string()) {
        out += c->as_string();
      }
    }
    return out;
  }
  return json::to_compact(content);
}


}  // namespace quarn_agent::model
