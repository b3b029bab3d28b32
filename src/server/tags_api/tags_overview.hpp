#pragma once
// GET /api/tags: every row of the tag table with its live value, uses and
// collection entry, the system tags, the channels a tag can name, the groups
// and the counts of the page header. Every call marks the tag list as viewed
// for a short while, which makes the collection read what the list shows.

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include "core/channel/words.hpp"
#include "core/error.hpp"
#include "core/json/emitter.hpp"
#include "core/record/fields.hpp"
#include "server/http/async.hpp"
#include "server/tags_api/tag_view.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http
namespace halvane::runtime {
struct CollectRuntime;
}

namespace halvane::tags_api {

// How long one call keeps the list counted as viewed.
inline constexpr std::chrono::seconds kTagViewWindow{15};

// A channel a tag can be bound to, with the address form its protocol wants
// ("" when it has none).
struct TagChannelItem {
  std::string id{};
  std::string name{};
  quarn_core::channel::ChannelKind kind = quarn_core::channel::ChannelKind::sim;
  std::string protocol{};
  bool enabled = false;
  bool online = false;
  std::string address_hint{};

  friend bool operator==(const TagChannelItem&, const TagChannelItem&) = default;
};

constexpr auto record_table(std::type_identity<TagChannelItem>) {
  namespace r = quarn_core::record;
  using R = TagChannelItem;
  return r::table<R>("TagChannelItem", r::required("id", &R::id), r::required("name", &R::name),
                     r::required("kind", &R::kind), r::required("protocol", &R::protocol),
                     r::required("enabled", &R::enabled), r::required("online", &R::online),
                     r::required("address_hint", &R::address_hint));
}

struct TagsOverview {
  std::vector<TagView> tags{};         // table order
  std::vector<TagView> system_tags{};  // the runtime's order
  std::vector<TagChannelItem> channels{};
  std::string default_channel_id{};
  std::vector<std::string> groups{};  // of the table's rows, distinct, byte order
  TagUsageSummary summary{};
  bool read_only = true;
};

// The keys in the order above, with the allowed poll intervals between
// `summary` and `read_only`.
[[nodiscard]] quarn_core::Status write_reply_body(quarn_core::json::Emitter& e,
                                                  const TagsOverview& overview);

// Renews the viewing deadline under its lock; true when the list was already
// being viewed (the deadline lay ahead of the runtime's monotonic now).
bool renew_tag_view(runtime::CollectRuntime& runtime);

// The whole reply: 200 with the overview, 500 with the store's message when
// the tags, screens or alarm rules do not load. `state` must outlive the await.
[[nodiscard]] quarn_core::Async<http::Response> tags_overview(const AppState& state);

[[nodiscard]] quarn_core::Async<http::Response> list_tags(const AppState& state,
                                                          http::Request& request);

}  // namespace halvane::tags_api
