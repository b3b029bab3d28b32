#pragma once
// A point's short trend as a snapshot holds it: a window into the storage of
// the ring that made it. A ring only appends past the windows already taken
// and moves to fresh storage when its own is full, so a window never changes
// once taken and a copy costs two counters; a snapshot and every frame of it
// share the ring's storage instead of a list per point and tick. Each stored
// point keeps its written text next to it, so a window's text is one slice.
//
// Threads: a window may be read on any thread while its ring appends under
// the store's lock; only the bytes past every window are written then.
// Editing a window (readers, fixtures) first gives it storage of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"
#include "core/record/types.hpp"

namespace quarn_collect::realtime {

// The time label of a trend point, held in place: labels are the clock's
// "%H:%M:%S"; a longer text keeps its first kRoom bytes.
class TimeText {
 public:
  static constexpr std::size_t kRoom = 23;

  TimeText() = default;
  TimeText(std::string_view s) noexcept { assign(s); }  // NOLINT: a text converts
  TimeText(const std::string& s) noexcept { assign(s); }  // NOLINT
  TimeText(const char* s) noexcept { assign(s); }  // NOLINT

  // The bytes past the text stay zero, so that equal texts are equal bytes.
  void assign(std::string_view s) noexcept {
    chars_.fill('\0');
    size_ = static_cast<std::uint8_t>(s.size() < kRoom ? s.size() : kRoom);
    for (std::size_t i = 0; i < size_; ++i) chars_[i] = s[i];
  }
  [[nodiscard]] std::string_view view() const noexcept { return {chars_.data(), size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  operator std::string() const { return std::string(view()); }  // NOLINT
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  friend bool operator==(const TimeText& a, const TimeText& b) noexcept {
    return a.size_ == b.size_ && a.chars_ == b.chars_;
  }

 private:
  std::array<char, kRoom> chars_{};
  std::uint8_t size_ = 0;
};

// Written and read as the text it holds.
const quarn_core::record::UntaggedTable<TimeText>& untagged_table(std::type_identity<TimeText>);

struct TrendPoint {
  TimeText t;  // local "%H:%M:%S" of the tick
  double v = 0.0;

  friend bool operator==(const TrendPoint&, const TrendPoint&) = default;
};

constexpr auto record_table(std::type_identity<TrendPoint>) {
  namespace r = quarn_core::record;
  using R = TrendPoint;
  return r::table<R>("TrendPoint", r::required("t", &R::t), r::required("v", &R::v));
}

// The written form of one point as a trend's element, after a comma:
// `,{"t":"08:00:01","v":1.5}`.
void append_trend_text(std::string& out, const TrendPoint& p);

// One tick's time as the points of every ring enter it: the label and the
// start of each element written at it, `,{"t":"08:00:01","v":`, made once
// per tick rather than per point.
struct TrendStamp {
  explicit TrendStamp(std::string_view t) { assign(t); }
  // Written over in place: the text keeps its room.
  void assign(std::string_view t);
  TimeText time;
  std::string head;
};

// Points with their texts, appended only. Fixed room: appending never moves
// what is stored, which windows on other threads may be reading.
class TrendLog {
 public:
  TrendLog(std::size_t points, std::size_t text_bytes);
  TrendLog(const TrendLog&) = delete;
  TrendLog& operator=(const TrendLog&) = delete;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] const TrendPoint& operator[](std::size_t i) const noexcept { return points_[i]; }
  [[nodiscard]] const TrendPoint* data() const noexcept { return points_; }
  // The text of points [from, from + n), or none when one of them has none.
  [[nodiscard]] std::optional<std::string_view> text(std::size_t from, std::size_t n) const;

  // Appends `p` with its element text (empty: none) when both fit.
  [[nodiscard]] bool append(const TrendPoint& p, std::string_view text) noexcept;
  // The last point, to change in place: its text goes.
  [[nodiscard]] TrendPoint& edit_last() noexcept;
  // Appends points [from, from + n) of `src` with their texts when they fit.
  [[nodiscard]] bool append_from(const TrendLog& src, std::size_t from, std::size_t n) noexcept;
  // Moves points [from, from + n) with their texts to the front; nothing
  // else may be reading this log.
  void keep_only(std::size_t from, std::size_t n) noexcept;

 private:
  std::size_t capacity_;
  std::size_t text_capacity_;
  std::size_t size_ = 0;
  std::size_t untexted_ = 0;  // points without their text: none as a rule
  // One block: a ring moves to fresh storage every few ticks, tens of
  // thousands of rings a tick.
  std::unique_ptr<std::byte[]> block_;
  TrendPoint* points_;
  std::uint32_t* starts_;  // capacity_ + 1 offsets into text_
  std::uint8_t* texted_;   // whether point i has its text
  char* text_;
};

class TrendWindow {
 public:
  using value_type = TrendPoint;
  using size_type = std::size_t;
  using const_iterator = const TrendPoint*;
  using iterator = const TrendPoint*;

  TrendWindow() = default;
  TrendWindow(std::initializer_list<TrendPoint> points);
  TrendWindow(const std::vector<TrendPoint>& points);  // NOLINT: a list converts
  // Points [from, from + n) of `log`.
  TrendWindow(std::shared_ptr<TrendLog> log, std::size_t from, std::size_t n) noexcept;
  // The same with their text already found (null: none), as the ring that
  // wrote them keeps it.
  TrendWindow(std::shared_ptr<TrendLog> log, std::size_t from, std::size_t n, const char* text,
              std::size_t text_size) noexcept
      : log_(std::move(log)), from_(static_cast<std::uint32_t>(from)),
        size_(static_cast<std::uint32_t>(n)), text_size_(static_cast<std::uint32_t>(text_size)),
        text_(text) {}

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] const TrendPoint* begin() const noexcept {
    return log_ ? log_->data() + from_ : nullptr;
  }
  [[nodiscard]] const TrendPoint* end() const noexcept { return begin() + size_; }
  [[nodiscard]] const TrendPoint& operator[](std::size_t i) const noexcept {
    return (*log_)[from_ + i];
  }
  [[nodiscard]] const TrendPoint& front() const noexcept { return (*this)[0]; }
  [[nodiscard]] const TrendPoint& back() const noexcept { return (*this)[size_ - 1]; }
  [[nodiscard]] std::vector<TrendPoint> to_list() const { return {begin(), end()}; }

  // The points' element texts joined, without the brackets; none when one of
  // them has no text (a point put in by hand).
  [[nodiscard]] std::optional<std::string_view> text() const noexcept {
    if (size_ == 0) return std::string_view();
    if (text_ == nullptr) return std::nullopt;
    return std::string_view(text_, text_size_);
  }

  // Editing, for readers and fixtures.
  void clear() noexcept { *this = TrendWindow(); }
  void reserve(std::size_t n);
  TrendPoint& emplace_back();
  void push_back(const TrendPoint& p) { emplace_back() = p; }
  void assign(std::size_t n, const TrendPoint& p);
  [[nodiscard]] TrendPoint& back();

  friend bool operator==(const TrendWindow& a, const TrendWindow& b) noexcept;
  friend bool operator==(const TrendWindow& a, const std::vector<TrendPoint>& b) noexcept;

 private:
  // Gives the window storage of its own with room for `more` points.
  void own(std::size_t more);

  // Sets the points' text taken with the window to none: an edit drops it.
  void drop_text() noexcept { text_ = nullptr; }

  std::shared_ptr<TrendLog> log_;
  std::uint32_t from_ = 0;
  std::uint32_t size_ = 0;
  // The points' text, found once when the window is taken: a frame reads
  // every window of a snapshot, by then mostly out of the cache, and the
  // bytes stay put while the window holds the log. Null: none.
  std::uint32_t text_size_ = 0;
  const char* text_ = nullptr;
};

}  // namespace quarn_collect::realtime

namespace quarn_core::record {

// Written and read as the list of its points.
template <>
struct is_list<quarn_collect::realtime::TrendWindow> : std::true_type {};

}  // namespace quarn_core::record
