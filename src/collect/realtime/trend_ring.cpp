#include "collect/realtime/trend_ring.hpp"

namespace quarn_collect::realtime {

void TrendRing::push(std::string_view t, double v) {
  TrendPoint* slot = nullptr;
  if (size_ < kCapacity) {
    slot = &slots_[(head_ + size_) % kCapacity];
    ++size_;
  } else {
    slot = &slots_[head_];  // the oldest, overwritten in place
    head_ = (head_ + 1) % kCapacity;
  }
  slot->t.assign(t);  // in place: no allocation
  slot->v = v;
  slot->v_text = TrendValueText::of(v);
}

std::vector<TrendPoint> TrendRing::to_list() const {
  std::vector<TrendPoint> out;
  out.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
  return out;
}

void append_trend(ScreenTrends& trends, std::string_view point_id, std::string_view t, double v) {
  auto it = trends.lower_bound(point_id);
  if (it == trends.end() || it->first != point_id) {
    it = trends.emplace_hint(it, std::string(point_id), TrendRing{});
  }
  it->second.push(t, v);
}

TrendLists trend_lists(const ScreenTrends& trends) {
  TrendLists out;
  for (const auto& [id, ring] : trends) out.emplace_hint(out.end(), id, ring.to_list());
  return out;
}

}  // namespace quarn_collect::realtime
