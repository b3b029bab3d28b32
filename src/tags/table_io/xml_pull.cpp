/*
 * Turns the bytes a Source delivers into start, end and text events, one for each call of next().
 * Bytes enter window_ through fill(), which may shift the window and reset pos_, so positions held
 * across a read are kept relative to pos_, and views into window_ are taken after the reads they
 * depend on. next() looks at the first bytes at pos_ and then skips, reads text, or hands over to
 * start_tag() or end_tag(). open_ holds the full names still waiting for their end tags. Names,
 * attributes and text are copied out of the window and last until a later event replaces them.
 */
#include "tags/table_io/xml_pull.hpp"

#include <algorithm>
#include <cstring>

namespace quarn_tags::table_io {

namespace {

constexpr std::size_t kRead = 64 * 1024;
constexpr std::size_t npos = std::string::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool ends_name(char c) { return is_space(c) || c == '/' || c == '>' || c == '='; }

std::string_view local_of(std::string_view s) {
  const auto colon = s.find(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

// Expects a code point that char_ref() has accepted. For example 0x4F60 takes the three-byte
// branch: 0xE0 | 0x4, 0x80 | 0x3D and 0x80 | 0x20, which gives E4 BD A0.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The code point of "#65" or "#x41", if it is one.
bool char_ref(std::string_view body, std::uint32_t& c) {
  if (body.size() < 2 || body[0] != '#') return false;
  const bool hex = body[1] == 'x';
  std::string_view digits = body.substr(hex ? 2 : 1);
  // Eight digits keep v within 32 bits in both bases, at most 0xFFFFFFFF or 99999999, so the loop
  // cannot wrap round before the range test below.
  if (digits.empty() || digits.size() > 8) return false;
  std::uint32_t v = 0;
  for (const char d : digits) {
    int n = -1;
    if (d >= '0' && d <= '9') n = d - '0';
    else if (hex && d >= 'a' && d <= 'f') n = d - 'a' + 10;
    else if (hex && d >= 'A' && d <= 'F') n = d - 'A' + 10;
    if (n < 0) return false;
    v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(n);
  }
  // Zero, surrogates and values past 0x10FFFF are no XML characters; the reference then stays in
  // the text as written.
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  c = v;
  return true;
}

}  // namespace

// Decodes in one pass: "&amp;lt;" gives "&lt;", because the scan resumes after the semicolon and
// does not read its own output again.
void append_xml_text(std::string& out, std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, amp - i));
    const auto semi = raw.find(';', amp + 1);
    // The semicolon must come within 12 bytes of the ampersand, enough for "#x" and eight digits.
    // Otherwise body is empty and no branch decodes it.
    const std::string_view body =
        semi == std::string_view::npos || semi - amp > 12 ? std::string_view{}
                                                          : raw.substr(amp + 1, semi - amp - 1);
    std::uint32_t c = 0;
    if (body == "lt") out.push_back('<');
    else if (body == "gt") out.push_back('>');
    else if (body == "amp") out.push_back('&');
    else if (body == "quot") out.push_back('"');
    else if (body == "apos") out.push_back('\'');
    else if (char_ref(body, c)) append_utf8(out, c);
    else {
      out.push_back('&');  // not one we expand: kept as written
      // Pass over the ampersand alone, so that a reference close behind a stray one is still
      // decoded: "& &lt;" gives "& <".
      i = amp + 1;
      continue;
    }
    i = semi + 1;
  }
}

XmlPull::XmlPull(Source source, std::size_t max_token)
    : source_(std::move(source)), max_token_(std::max<std::size_t>(max_token, 256)) {}

// Drops the bytes before pos_ and appends up to kRead new ones. Absolute indexes and views into
// window_ are void afterwards; distances from pos_ still hold. Once the source has ended or failed
// it is not called again.
bool XmlPull::fill() {
  if (at_end_ || source_failed_) return false;
  if (pos_ > 0) {
    window_.erase(0, pos_);
    consumed_ += pos_;
    pos_ = 0;
  }
  const std::size_t had = window_.size();
  window_.resize(had + kRead);
  const std::int64_t n = source_(window_.data() + had, kRead);
  if (n < 0) {
    source_failed_ = true;
    // Take back the room made for the read, or the zero bytes added by resize would pass for
    // input.
    window_.resize(had);
    return false;
  }
  window_.resize(had + static_cast<std::size_t>(n));
  if (n == 0) at_end_ = true;
  return n > 0;
}

bool XmlPull::ensure(std::size_t n) {
  while (window_.size() - pos_ < n) {
    if (!fill()) return false;
  }
  return true;
}

// npos means the end of input, a failed source or no match within max_token_; callers look at
// at_end_ to word the error. The limit is tested before each read, so the window holds at most
// max_token_ + kRead bytes.
std::size_t XmlPull::find(std::string_view s, std::size_t from) {
  // `from` is relative to pos_; the result too.
  for (;;) {
    const auto at = window_.find(s, pos_ + from);
    if (at != npos) {
      if (at - pos_ > max_token_) return npos;
      return at - pos_;
    }
    if (window_.size() - pos_ > max_token_) return npos;
    const std::size_t scanned = window_.size() - pos_;
    if (!fill()) return npos;
    // Step back s.size() - 1 bytes to catch a match split between two reads: after 100 bytes
    // searched for a three-byte s, the search resumes at 98.
    from = scanned >= s.size() ? scanned - s.size() + 1 : 0;
  }
}

XmlPull::Event XmlPull::fail(std::string why) {
  // When the source has failed, `why` is only a consequence of it, such as a tag cut short, and is
  // dropped.
  error_ = source_failed_ ? std::string() : std::move(why);
  error_offset_ = consumed_ + pos_;
  return Event::failed;
}

// The first attribute written wins when two share a local name. The view points into attributes_,
// which the next start tag clears.
std::string_view XmlPull::attribute(std::string_view local) const {
  for (const auto& [k, v] : attributes_) {
    if (local_of(k) == local) return v;
  }
  return {};
}

bool XmlPull::has_attribute(std::string_view local) const {
  return std::any_of(attributes_.begin(), attributes_.end(),
                     [&](const auto& a) { return local_of(a.first) == local; });
}

std::string_view XmlPull::open_name(std::size_t up) const {
  if (up >= open_.size()) return {};
  return open_[open_.size() - 1 - up];
}

// Passed bytes are dropped at each read, so a comment or processing instruction may be longer than
// max_token_.
bool XmlPull::skip_to(std::string_view end) {
  for (;;) {
    const auto at = window_.find(end, pos_);
    if (at != npos) {
      pos_ = at + end.size();
      return true;
    }
    // Keep the last bytes: the end may straddle two reads.
    const std::size_t keep = std::min(window_.size() - pos_, end.size() - 1);
    pos_ = window_.size() - keep;
    if (!fill()) return false;
  }
}

// depth and quote live outside the reading loop because the declaration may span several reads.
// Without depth, the '>' of an entity declaration in the internal subset would end the skip too
// early.
bool XmlPull::skip_doctype() {
  // Up to the '>' outside quotes and outside the internal subset.
  int depth = 0;
  char quote = 0;
  for (;;) {
    while (pos_ < window_.size()) {
      const char c = window_[pos_++];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        if (depth > 0) --depth;
      } else if (c == '>' && depth == 0) {
        return true;
      }
    }
    if (!fill()) return false;
  }
}

// find() brings the whole tag into the window first and nothing is read afterwards, so the view
// `tag` stays valid. pos_ moves only after the attributes are parsed; a syntax error in the tag is
// therefore reported at its '<'.
XmlPull::Event XmlPull::start_tag() {
  // pos_ is at '<'.
  const auto close = find(">", 1);
  if (close == npos) {
    return fail(at_end_ ? "文档意外结束" : "标签过长或未闭合");
  }
  // With c r="A1"/ between the angle brackets, close is 10 and tag is those nine bytes; without
  // the slash they give the name c and r = A1.
  std::string_view tag(window_.data() + pos_ + 1, close - 1);
  bool self_closing = false;
  if (!tag.empty() && tag.back() == '/') {
    self_closing = true;
    tag.remove_suffix(1);
  }
  std::size_t i = 0;
  while (i < tag.size() && !ends_name(tag[i])) ++i;
  if (i == 0) return fail("元素名无效");
  std::string full(tag.substr(0, i));
  attributes_.clear();
  while (i < tag.size()) {
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size()) break;
    const std::size_t name_at = i;
    while (i < tag.size() && !ends_name(tag[i])) ++i;
    if (i == name_at) return fail("属性无效");
    std::string key(tag.substr(name_at, i - name_at));
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') return fail("属性缺少值");
    ++i;
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return fail("属性值缺少引号");
    const char q = tag[i++];
    const auto end = tag.find(q, i);
    if (end == std::string_view::npos) return fail("属性值未闭合");
    std::string value;
    append_xml_text(value, tag.substr(i, end - i));
    attributes_.emplace_back(std::move(key), std::move(value));
    i = end + 1;
  }
  pos_ += close + 1;
  if (open_.empty() && seen_root_) return fail("文档有多个根元素");
  seen_root_ = true;
  ++elements_;
  // The local name must be copied before `full` is moved into open_, which keeps the prefix for
  // the comparison in end_tag().
  name_ = local_of(full);
  open_.push_back(std::move(full));
  // A self-closing element is pushed like any other, so depth() and open_name() include it at its
  // start event; the following next() pops it without reading.
  pending_end_ = self_closing;
  return Event::start;
}

XmlPull::Event XmlPull::end_tag() {
  const auto close = find(">", 2);
  if (close == npos) return fail(at_end_ ? "文档意外结束" : "标签过长或未闭合");
  std::string_view tag(window_.data() + pos_ + 2, close - 2);
  while (!tag.empty() && is_space(tag.back())) tag.remove_suffix(1);
  // Full names are compared: x:c closed by c is a mismatch although the local names agree.
  if (open_.empty() || tag != open_.back()) return fail("结束标签与开始标签不匹配");
  pos_ += close + 1;
  name_ = local_of(open_.back());
  open_.pop_back();
  return Event::end;
}

// The text of one element may arrive as several text events, since a comment, a processing
// instruction or a CDATA section splits the run. A caller that wants the whole text must join them
// until the end event.
XmlPull::Event XmlPull::next() {
  if (pending_end_) {
    pending_end_ = false;
    open_.pop_back();  // name_ still holds the self-closed element's name
    return Event::end;
  }
  for (;;) {
    if (!ensure(1)) {
      if (source_failed_) return fail({});
      if (!open_.empty()) return fail("文档意外结束");
      if (!seen_root_) return fail("没有根元素");
      return Event::done;
    }
    const char c = window_[pos_];
    if (c != '<') {
      // A text run up to the next tag.
      const auto lt = find("<", 0);
      std::size_t len = lt;
      if (lt == npos) {
        // Without a '<' the rest is accepted only at the end of input and within max_token_, as
        // with a newline after the root. Otherwise the run is too long, or the source failed and
        // fail() clears the reason.
        if (!at_end_ || window_.size() - pos_ > max_token_) return fail("文本过长");
        len = window_.size() - pos_;
      }
      const std::string_view raw(window_.data() + pos_, len);
      pos_ += len;
      if (open_.empty()) {
        if (std::all_of(raw.begin(), raw.end(), is_space)) continue;
        return fail("根元素之外有文本");
      }
      text_.clear();
      append_xml_text(text_, raw);
      return Event::text;
    }
    if (!ensure(2)) return fail("文档意外结束");
    const char d = window_[pos_ + 1];
    if (d == '/') return end_tag();
    if (d == '?') {
      pos_ += 2;
      if (!skip_to("?>")) return fail("文档意外结束");
      continue;
    }
    if (d == '!') {
      // Fewer than nine bytes is no error here: head is then shorter and does not match the CDATA
      // opening.
      ensure(9);
      const std::string_view head(window_.data() + pos_,
                                  std::min<std::size_t>(9, window_.size() - pos_));
      if (head.starts_with("<!--")) {
        pos_ += 4;
        if (!skip_to("-->")) return fail("注释未闭合");
        continue;
      }
      if (head == "<![CDATA[") {
        if (open_.empty()) return fail("根元素之外有 CDATA");
        const auto end = find("]]>", 9);
        if (end == npos) return fail("CDATA 过长或未闭合");
        // Copied without decoding: "&lt;" inside CDATA stays four characters.
        text_.assign(window_.data() + pos_ + 9, end - 9);
        pos_ += end + 3;
        return Event::text;
      }
      pos_ += 2;
      if (!skip_doctype()) return fail("文档意外结束");
      continue;
    }
    return start_tag();
  }
}

}  // namespace quarn_tags::table_io
