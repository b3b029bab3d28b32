#pragma once
// A pull parser for the XML of workbook parts too large to hold as a tree
// (worksheets, shared strings): it reads the part through a small window and
// hands out one start tag, end tag or text run at a time. Written for what
// those parts use: elements, attributes, text, CDATA, the predefined
// entities and character references. Comments, processing instructions and
// a DOCTYPE (with its internal subset) are skipped; declared entities are
// never expanded. Nesting is checked, names are handed out without their
// namespace prefix.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_tags::table_io {

class XmlPull {
 public:
  // Fills up to `size` bytes at `into`: the count, 0 at the end of the part,
  // or -1 after a failure of the source (whose message the source keeps).
  using Source = std::function<std::int64_t(char* into, std::size_t size)>;

  enum class Event { start, end, text, done, failed };

  // `max_token` bounds one tag or text run, so the window never grows past it.
  XmlPull(Source source, std::size_t max_token);

  Event next();

  // Of the last start or end tag: its local name.
  [[nodiscard]] std::string_view name() const { return name_; }
  // Of the last start tag: an attribute's decoded value by local name, empty
  // when absent; and whether it was there.
  [[nodiscard]] std::string_view attribute(std::string_view local) const;
  [[nodiscard]] bool has_attribute(std::string_view local) const;
  // Of the last text event: the decoded text.
  [[nodiscard]] std::string_view text() const { return text_; }
  // Elements open around the current position (the last start tag included).
  [[nodiscard]] std::size_t depth() const { return open_.size(); }
  // Local name of the open element `up` levels above the innermost (0: it).
  [[nodiscard]] std::string_view open_name(std::size_t up) const;
  [[nodiscard]] std::uint64_t elements() const { return elements_; }
  // After `failed`: why, and the byte offset in the part; an empty reason
  // means the source failed.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::uint64_t error_offset() const { return error_offset_; }

 private:
  bool fill();                                // false at the end or on failure
  bool ensure(std::size_t n);                 // at least n bytes from pos_
  std::size_t find(std::string_view s, std::size_t from);  // npos: not within max_token
  Event fail(std::string why);
  Event start_tag();
  Event end_tag();
  bool skip_to(std::string_view end);
  bool skip_doctype();

  Source source_;
  std::size_t max_token_;
  std::string window_;
  std::size_t pos_ = 0;
  std::uint64_t consumed_ = 0;  // bytes dropped from the front of the window
  bool at_end_ = false;
  bool source_failed_ = false;
  bool pending_end_ = false;  // a self-closing tag still owes its end
  bool seen_root_ = false;
  std::string name_;
  std::string text_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  std::vector<std::string> open_;
  std::uint64_t elements_ = 0;
  std::string error_;
  std::uint64_t error_offset_ = 0;
};

// Appends `raw` with the predefined entities and character references
// decoded; any other reference is kept as it stands.
void append_xml_text(std::string& out, std::string_view raw);

}  // namespace quarn_tags::table_io
