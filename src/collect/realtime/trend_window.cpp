/*
 * Keeps trend points beside their ready-made JSON text, so that a window over consecutive points
 * can be written as one slice. A log holds points, text offsets, flags and text bytes in one fixed
 * block, and its appends refuse what does not fit. Windows share a log by reference count. An edit
 * first goes through own, which keeps the log or copies the points to a new one, and then drops
 * the slice.
 */
#include "collect/realtime/trend_window.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/json/escape.hpp"
#include "core/json/number_format.hpp"
#include "core/json/reader.hpp"
#include "core/record/content.hpp"

namespace quarn_collect::realtime {

namespace json = quarn_core::json;

void append_trend_text(std::string& out, const TrendPoint& p) {
  // Every ring of a tick enters the same time: its quoted text is kept.
  thread_local TimeText last_time;
  // Starts out matching the empty last_time, so a first call with an empty label already finds the
  // right head.
  thread_local std::string head = R"(,{"t":"","v":)";
  if (!(p.t == last_time)) {
    last_time = p.t;
    head = R"(,{"t":)";
    json::append_quoted(head, p.t.view());
    head += R"(,"v":)";
  }
  out += head;
  json::append_double(out, p.v);
  out += '}';
}

void TrendStamp::assign(std::string_view t) {
  time = TimeText(t);
  head.assign(R"(,{"t":)");
  // Quotes the stored label, not t, so a label cut at 23 bytes reads the same in the point and its
  // text.
  json::append_quoted(head, time.view());
  head += R"(,"v":)";
}

namespace {

std::optional<TimeText> time_from_content(const quarn_core::record::Content& c) {
  if (c.kind() != json::Kind::string) return std::nullopt;
  return TimeText(c.as_string());
}

std::optional<TimeText> time_from_scalar(const json::Scalar& s) {
  if (s.kind != json::Next::string) return std::nullopt;
  return TimeText(s.text.view);
}

json::Value time_value(const TimeText& t) { return json::Value(std::string(t.view())); }

}  // namespace

const quarn_core::record::UntaggedTable<TimeText>& untagged_table(std::type_identity<TimeText>) {
  static constexpr quarn_core::record::UntaggedTable<TimeText> table{
      "TimeText", &time_from_content, &time_value, &time_from_scalar};
  return table;
}

// Points are freed with their block of raw bytes, without a destructor call.
static_assert(std::is_trivially_copyable_v<TrendPoint> && std::is_trivially_destructible_v<TrendPoint>);

TrendLog::TrendLog(std::size_t points, std::size_t text_bytes)
    : capacity_(points), text_capacity_(text_bytes) {
  const std::size_t point_bytes = points * sizeof(TrendPoint);
  const std::size_t start_bytes = (points + 1) * sizeof(std::uint32_t);
  // The parts follow in falling order of alignment, so none needs padding: 48 points take 49
  // four-byte offsets, then 48 flag bytes, then the text.
  block_ = std::make_unique_for_overwrite<std::byte[]>(point_bytes + start_bytes + points +
                                                       text_bytes);
  std::byte* at = block_.get();
  points_ = new (at) TrendPoint[points];
  at += point_bytes;
  starts_ = reinterpret_cast<std::uint32_t*>(at);
  at += start_bytes;
  texted_ = reinterpret_cast<std::uint8_t*>(at);
  at += points;
  text_ = reinterpret_cast<char*>(at);
  starts_[0] = 0;
}

std::optional<std::string_view> TrendLog::text(std::size_t from, std::size_t n) const {
  if (n == 0) return std::string_view();
  if (untexted_ > 0)
    for (std::size_t i = from; i < from + n; ++i)
      if (texted_[i] == 0) return std::nullopt;
  // Every element text starts with its comma; the first one's is not written.
  const std::uint32_t begin = starts_[from] + 1;
  // Two 26-byte elements from offset 0 give begin 1 and a length of 51.
  return std::string_view(text_ + begin, starts_[from + n] - begin);
}

bool TrendLog::append(const TrendPoint& p, std::string_view text) noexcept {
  const std::uint32_t at = starts_[size_];
  // Checked before anything is written, so a refused point leaves the log unchanged.
  if (size_ == capacity_ || at + text.size() > text_capacity_) return false;
  points_[size_] = p;
  if (!text.empty()) std::memcpy(text_ + at, text.data(), text.size());
  texted_[size_] = text.empty() ? 0 : 1;
  if (text.empty()) ++untexted_;
  starts_[size_ + 1] = static_cast<std::uint32_t>(at + text.size());
  ++size_;
  return true;
}

bool TrendLog::append_from(const TrendLog& src, std::size_t from, std::size_t n) noexcept {
  const std::uint32_t base = src.starts_[from];
  const std::uint32_t bytes = src.starts_[from + n] - base;
  const std::uint32_t at = starts_[size_];
  if (size_ + n > capacity_ || at + bytes > text_capacity_) return false;
  if (bytes > 0) std::memcpy(text_ + at, src.text_ + base, bytes);
  for (std::size_t i = 0; i < n; ++i) {
    points_[size_ + i] = src.points_[from + i];
    texted_[size_ + i] = src.texted_[from + i];
    if (texted_[size_ + i] == 0) ++untexted_;
    // Offsets shift by at - base: copying from base 52 into an empty log turns 78 into 26.
    starts_[size_ + i + 1] = src.starts_[from + i + 1] - base + at;
  }
  size_ += n;
  return true;
}

TrendPoint& TrendLog::edit_last() noexcept {
  // Counted before the flag is cleared, so that a point already without text is not counted twice.
  if (texted_[size_ - 1] != 0) ++untexted_;
  texted_[size_ - 1] = 0;
  // Gives the last text's bytes back, so the next append writes over them.
  starts_[size_] = starts_[size_ - 1];
  return points_[size_ - 1];
}

void TrendLog::keep_only(std::size_t from, std::size_t n) noexcept {
  const std::uint32_t base = starts_[from];
  const std::uint32_t bytes = starts_[from + n] - base;
  if (bytes > 0) std::memmove(text_, text_ + base, bytes);
  untexted_ = 0;
  // Going upwards reads each entry before it can be overwritten, as from + i is never below i.
  for (std::size_t i = 0; i < n; ++i) {
    points_[i] = points_[from + i];
    texted_[i] = texted_[from + i];
    if (texted_[i] == 0) ++untexted_;
    starts_[i] = starts_[from + i] - base;
  }
  starts_[n] = bytes;
  size_ = n;
}

TrendWindow::TrendWindow(std::shared_ptr<TrendLog> log, std::size_t from, std::size_t n) noexcept
    : log_(std::move(log)), from_(static_cast<std::uint32_t>(from)),
      size_(static_cast<std::uint32_t>(n)) {
  if (!log_ || n == 0) return;
  if (const std::optional<std::string_view> text = log_->text(from, n)) {
    text_ = text->data();
    text_size_ = static_cast<std::uint32_t>(text->size());
  }
}

TrendWindow::TrendWindow(std::initializer_list<TrendPoint> points) {
  reserve(points.size());
  for (const TrendPoint& p : points) push_back(p);
}

TrendWindow::TrendWindow(const std::vector<TrendPoint>& points) {
  reserve(points.size());
  for (const TrendPoint& p : points) push_back(p);
}

void TrendWindow::own(std::size_t more) {
  // Being the only holder is not enough: append and edit_last work at the log's end, so the window
  // must end there too.
  const bool alone = log_ && log_.use_count() == 1 && from_ + size_ == log_->size();
  if (alone && log_->size() + more <= log_->capacity()) return;
  // Points put in by hand carry no text: only the points need room, and a
  // copy drops the texts it had, which the writer then makes anew.
  drop_text();
  // Three points and one more get room for 8; no text bytes are needed, as an empty text still
  // fits.
  auto fresh = std::make_shared<TrendLog>(std::max<std::size_t>(4, (size_ + more) * 2), 0);
  for (std::size_t i = 0; i < size_; ++i) (void)fresh->append((*this)[i], {});
  log_ = std::move(fresh);
  from_ = 0;
}

void TrendWindow::reserve(std::size_t n) {
  if (n > size_) own(n - size_);
}

TrendPoint& TrendWindow::emplace_back() {
  own(1);
  // own may have kept the log, and with it a slice that lacks the new point.
  drop_text();
  (void)log_->append(TrendPoint{}, {});
  ++size_;
  return log_->edit_last();
}

void TrendWindow::assign(std::size_t n, const TrendPoint& p) {
  clear();
  reserve(n);
  for (std::size_t i = 0; i < n; ++i) push_back(p);
}

TrendPoint& TrendWindow::back() {
  // Asks for no extra room, only that the window's last point be the log's last; the window must
  // not be empty.
  own(0);
  drop_text();
  return log_->edit_last();
}

bool operator==(const TrendWindow& a, const TrendWindow& b) noexcept {
  // Only the points count: a window without text can equal one with it.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool operator==(const TrendWindow& a, const std::vector<TrendPoint>& b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace quarn_collect::realtime
