/*
 * Replies are built directly, without a server, and checked for status, content type and exact
 * body text. A type takes part either through a record table that lists its fields or through a
 * write_reply_body overload that drives the emitter by hand; both are defined here next to the
 * types they serve. Error replies go through the same table of cases. When a writer reports
 * failure, the reply turns into a plain-text 500 that carries the failure message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/history/group.hpp"
#include "core/record/fields.hpp"
#include "server/history_api/groups_member.hpp"
#include "server/http/error_body.hpp"
#include "server/http/typed_reply.hpp"

namespace {

using halvane::http::Response;
namespace core_json = quarn_core::json;

// One field that must be written and one that may be absent, the two cases a record table tells
// apart.
struct Pump {
  std::string id;
  std::optional<double> speed;
};
// The argument carries no data. It makes Pump's namespace an associated one, so an unqualified
// call can find this overload even though it lives in an unnamed namespace.
constexpr auto record_table(std::type_identity<Pump>) {
  namespace r = quarn_core::record;
  // An empty optional leaves its key out instead of writing null: Pump{long_id, {}} is expected as
  // an object with only "id".
  return r::table<Pump>("Pump", r::required("id", &Pump::id), r::optional("speed", &Pump::speed));
}

// A hand-assembled body whose second member cannot be written.
struct Broken {};
// Fails after the brace and the first member are already in the emitter, and leaves the object
// open. The expected body is the failure text alone, so this shows that half-written JSON does not
// leak into the reply.
quarn_core::Status write_reply_body(core_json::Emitter& e, const Broken&) {
  e.begin_object();
  e.member("ok", true);
  return quarn_core::fail("序列化失败：第二项无法写出");
}

std::string content_type(const Response& r) {
  return std::string(r.headers().first("Content-Type").value_or("<none>"));
}

struct Case {
  const char* what;
  Response reply;
  unsigned status;
  const char* type;
  std::string body;
};

// A body of several members, assembled by its handler.
struct GroupList {
  std::vector<quarn_core::history::HistoryGroup> groups;
};
quarn_core::Status write_reply_body(core_json::Emitter& e, const GroupList& body) {
  e.begin_object();
  halvane::history_api::write_groups_member(e, body.groups);
  e.end_object();
  return {};
}

TEST(TypedReply, StatusTypeAndBody) {
  const std::string long_id(300, 'x');  // past the first buffer
  // Only four fields are set. The others in group_text, such as interval_sec 60 and retention_days
  // 90, are the defaults of HistoryGroup, so changing a default there means changing this text
  // too.
  quarn_core::history::HistoryGroup group;
  group.id = "g1";
  group.name = "温度";
  group.mode = quarn_core::history::HistoryMode::periodic;
  group.tags = {"TI_101", "TI_102"};
  const std::string group_text =
      R"({"id":"g1","name":"温度","enabled":true,"mode":"periodic","interval_sec":60,)"
      R"("deadband":0.1,"min_interval_sec":5,"heartbeat_sec":300,"retention_days":90,)"
      R"("tags":["TI_101","TI_102"]})";
  // Passing details, even an empty list, adds the "details" key, while the call without them
  // leaves it out. For an error value the inner cause "no file" must not show up in the body. The
  // last row asks for 404 and still gets 500, because the failed write overrides the handler's
  // status.
  const Case cases[] = {
      {"record", halvane::http::typed_reply(Pump{"泵/1", 2.5}), 200, "application/json",
       R"({"id":"泵/1","speed":2.5})"},
      {"record grown past the first buffer", halvane::http::typed_reply(Pump{long_id, {}}), 200,
       "application/json", R"({"id":")" + long_id + R"("})"},
      {"history group as created", halvane::http::typed_reply(group), 200, "application/json",
       group_text},
      {"history group list member", halvane::http::typed_reply(GroupList{{group, group}}), 200,
       "application/json", R"({"groups":[)" + group_text + "," + group_text + "]}"},
      {"error with the handler's status", halvane::http::error_reply(404, "找不到画面：p1"), 404,
       "application/json", R"({"error":"找不到画面：p1"})"},
      {"error with empty details", halvane::http::error_reply(400, "bad", {}), 400,
       "application/json", R"({"error":"bad","details":[]})"},
      {"error with details",
       halvane::http::error_reply(400, "报警规则参数校验失败", {"阈值无效", "延时过长"}), 400,
       "application/json", R"({"error":"报警规则参数校验失败","details":["阈值无效","延时过长"]})"},
      {"error value: its kind's status, its outermost message only",
       halvane::http::error_reply(quarn_core::Error(quarn_core::ErrorKind::not_found, "no file")
                                      .context("找不到画面：p1")),
       404, "application/json", R"({"error":"找不到画面：p1"})"},
      {"error value with details",
       halvane::http::error_reply(quarn_core::Error(quarn_core::ErrorKind::invalid_input, "bad"),
                                  {"阈值无效"}),
       400, "application/json", R"({"error":"bad","details":["阈值无效"]})"},
      {"unwritable body", halvane::http::typed_reply(Broken{}), 500, "text/plain; charset=utf-8",
       "序列化失败：第二项无法写出"},
      {"unwritable body stays 500 whatever the handler asked",
       halvane::http::typed_reply(404, Broken{}), 500, "text/plain; charset=utf-8",
       "序列化失败：第二项无法写出"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reply.status(), c.status);
    EXPECT_EQ(content_type(c.reply), c.type);
    // Looking up the first header would hide a second one, so the count is checked separately.
    EXPECT_EQ(c.reply.headers().all("Content-Type").size(), 1u);
    EXPECT_EQ(c.reply.body_text(), c.body);
  }
}

}  // namespace
