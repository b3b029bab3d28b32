#include "collect/realtime/trend_ring.hpp"

#include <algorithm>

#include "core/json/number_format.hpp"

namespace quarn_collect::realtime {

namespace {

// Room for half a ring more than it holds: a move to fresh storage every
// 16 appends, of the 31 points kept.
constexpr std::size_t kLogPoints = TrendRing::kCapacity + TrendRing::kCapacity / 2;
// A usual element is 26 bytes (`,{"t":"08:00:01","v":12.5}`); a longer one
// only moves the ring sooner.
constexpr std::size_t kLogText = kLogPoints * 36;

}  // namespace

TrendRing::TrendRing(const TrendRing& other) : size_(other.size_) {
  if (!other.log_) return;
  log_ = std::make_shared<TrendLog>(kLogPoints, kLogText);
  if (!log_->append_from(*other.log_, other.from_, other.size_))
    for (std::size_t i = 0; i < other.size_; ++i) (void)log_->append(other[i], {});
  note_text();
}

TrendRing& TrendRing::operator=(const TrendRing& other) {
  if (this != &other) *this = TrendRing(other);
  return *this;
}

void TrendRing::note_text() noexcept {
  text_ = nullptr;
  text_size_ = 0;
  if (!log_ || size_ == 0) return;
  if (const std::optional<std::string_view> text = log_->text(from_, size_)) {
    text_ = text->data();
    text_size_ = text->size();
  }
}

void TrendRing::push(std::string_view t, double v) {
  const TrendPoint point{.t = TimeText(t), .v = v};
  thread_local std::string text;
  text.clear();
  append_trend_text(text, point);
  enter(point, text);
}

void TrendRing::push(const TrendStamp& t, double v) {
  thread_local std::string text;
  text.assign(t.head);
  quarn_core::json::append_double(text, v);
  text += '}';
  enter(TrendPoint{.t = t.time, .v = v}, text);
}

void TrendRing::enter(const TrendPoint& point, std::string_view text) {
  if (log_ && log_->append(point, text)) {
    if (size_ < kCapacity)
      ++size_;
    else
      ++from_;
    note_text();
    return;
  }
  // Full: the newest points move to the front, in place when no window
  // reads this storage any more, else into fresh storage.
  const std::size_t kept = size_ < kCapacity ? size_ : kCapacity - 1;
  const std::size_t first = from_ + size_ - kept;
  if (log_ && log_.use_count() == 1) {
    log_->keep_only(first, kept);
  } else {
    auto fresh = std::make_shared<TrendLog>(kLogPoints, std::max(kLogText, text.size() * 2));
    if (log_ && !fresh->append_from(*log_, first, kept))
      for (std::size_t i = first; i < first + kept; ++i) (void)fresh->append((*log_)[i], {});
    log_ = std::move(fresh);
  }
  from_ = 0;
  size_ = kept;
  if (!log_->append(point, text)) (void)log_->append(point, {});
  ++size_;
  note_text();
}

void append_trend(ScreenTrends& trends, std::string_view point_id, std::string_view t, double v) {
  auto it = trends.lower_bound(point_id);
  if (it == trends.end() || it->first != point_id) {
    it = trends.emplace_hint(it, std::string(point_id), TrendRing{});
  }
  it->second.push(t, v);
}

void trend_lists(const ScreenTrends& trends, TrendLists& out) {
  // Both ordered by the bytes of the ids: the entries stay in order.
  auto& items = out.unsorted_tail();
  std::size_t i = 0;
  for (const auto& [id, ring] : trends) {
    if (i == items.size()) {
      items.emplace_back(id, ring.window());
    } else {
      items[i].first = id;
      items[i].second = ring.window();
    }
    ++i;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(i), items.end());
}

void trend_lists(std::span<const RingRef> rings, TrendLists& out) {
  auto& items = out.unsorted_tail();
  const std::size_t kept = std::min(items.size(), rings.size());
  for (std::size_t i = 0; i < kept; ++i) {
    items[i].first = *rings[i].id;
    items[i].second = rings[i].ring->window();
  }
  for (std::size_t i = kept; i < rings.size(); ++i)
    items.emplace_back(*rings[i].id, rings[i].ring->window());
  items.resize(rings.size());
}

TrendLists trend_lists(const ScreenTrends& trends) {
  TrendLists out;
  out.reserve(trends.size());
  for (const auto& [id, ring] : trends) out.emplace_hint(out.end(), id, ring.window());
  return out;
}

}  // namespace quarn_collect::realtime
