/*
 * Answers the four signed steps and the three calls on this machine's receive settings. A signed
 * step runs one path: check_head with the step's own action word, the body check, the work, then
 * signed_reply; what fails before both checks have passed is answered unsigned. The steps are
 * linked by a token: in_precheck returns it in its reply, and a later in_apply sends it back to
 * have the import carried out. in_undo makes both moves in one request and ends in the same
 * apply_token. Disk and signing work is handed to the blocking pool, so the event loop is not held
 * up.
 */
#include "server/push_api/receive_endpoints.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/json/value.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/app_state.hpp"
#include "server/backup/backup_name.hpp"
#include "server/backup/precheck.hpp"
#include "server/backup/project_file_set.hpp"
#include "server/changes/import_changes.hpp"
#include "server/http/body.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/extract/query.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/typed_reply.hpp"
#include "server/os/read_file.hpp"
#include "server/peer/local_request.hpp"
#include "server/push/primitives.hpp"
#include "server/push/settings.hpp"
#include "server/push/signing.hpp"
#include "server/push/verify.hpp"

namespace halvane::push_api {

namespace {

namespace asio = boost::asio;
using quarn_core::Error;
using quarn_core::ErrorKind;
using quarn_core::Result;
namespace json = quarn_core::json;

// The action words do double duty: verify_head is given the word of the step being run, and the
// receive log records the same word. Changing one changes what the head is checked against as well
// as what the log shows.
constexpr std::string_view kHello = "试连";
constexpr std::string_view kPrecheck = "预检";
constexpr std::string_view kApply = "下发";
constexpr std::string_view kUndo = "撤销";
// The answers for a signed body that verified but did not decode; in_apply and in_undo send them
// in place of the decoder's own error.
constexpr std::string_view kTokenBodyText = "请求体要 {\"token\": …}";
constexpr std::string_view kUndoBodyText = "请求体要 {\"snapshot\": …}";

// Owns its data_dir because it runs detached: the request that started it, and the references that
// request held, are normally gone when the timer fires.
quarn_core::Async<void> flush_log_later(std::filesystem::path data_dir,
                                        std::chrono::milliseconds due) {
  asio::steady_timer timer(co_await asio::this_coro::executor, due);
  // as_tuple hands the wait's error back as a value instead of throwing, so a cancelled timer
  // takes the plain early return below.
  const auto [ended] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ended) co_return;  // the loop is stopping: the stop writes what waits
  co_await quarn_core::run_blocking([&data_dir] { push::flush_receive_log(data_dir); });
}

// A refusal's entry in the receive log may wait in memory for a while (see
// record_receive_refusal); the first refusal that leaves entries waiting
// arranges their write for when it is due.
quarn_core::Async<http::Response> refusal_reply(const AppState& state,
                                                const push::Refusal& refusal) {
  if (const auto due = push::claim_receive_log_flush(state.data_dir)) {
    const auto executor = co_await asio::this_coro::executor;
    // Spawned detached so that the refusal goes out at once and does not wait for the log's timer.
    asio::co_spawn(executor, flush_log_later(state.data_dir, *due), asio::detached);
  }
  co_return http::error_reply(refusal.error());
}

// The reply of a verified request, signed over the request's nonce.
// Takes the reply by reference: a temporary passed by value into a co_awaited
// call is mishandled by g++ 12.
quarn_core::Async<http::Response> signed_reply(const push::SignedHead& head,
                                               http::Response&& answer) {
  // Moved into this coroutine's frame before the first suspension, so the status and body that get
  // signed belong to the very object returned below.
  http::Response reply = std::move(answer);
  // The signature covers the nonce, the status and the body text, so none of these may change
  // after this point. The header added next is not part of the signed input.
  const std::string sig = co_await quarn_core::run_blocking(
      [&] { return push::sign_reply(head.key, head.nonce, reply.status(), reply.body_text()); });
  reply.headers().add(std::string(push::kReplySignatureHeader), sig);
  co_return reply;
}

// The head stage on the blocking pool; a refused request's body is never read.
quarn_core::Async<push::Checked<push::SignedHead>> check_head(const AppState& state,
                                                              http::Request& request,
                                                              std::string_view action) {
  // Target and method are held in this frame while the pool thread reads them by reference. The
  // coroutine stays suspended until verify_head is done, which keeps the captured references
  // valid.
  const std::string target(request.target());
  const std::string method(request.method_text());
  auto head = co_await quarn_core::run_blocking([&] {
    return push::verify_head(state.data_dir, request.headers(), target, method, action);
  });
  if (!head) request.body().give_up();
  co_return head;
}

// Runs on the calling thread, so call it from pool work, as in_hello does, or go through
// record_off_loop.
void record(const AppState& state, const push::SignedHead& head, std::string_view from,
            std::string_view action, bool ok, std::string_view detail) {
  push::record_receive_event(state.data_dir, head.peer_label, from, action, ok, detail);
}

// The sender name and detail are taken by value so they live in the frame across the hop to the
// pool. The action stays a view, which holds because callers pass the constants above.
quarn_core::Async<void> record_off_loop(const AppState& state, const push::SignedHead& head,
                                        std::string from, std::string_view action, bool ok,
                                        std::string detail) {
  co_await quarn_core::run_blocking([&] { record(state, head, from, action, ok, detail); });
}

// The name a sender gave in its source label, without the closing word.
std::string sender_name(std::string_view source) {
  // Undoes the end of source_label. "PC-7 下发" loses the suffix and becomes "PC-7 ", and the second
  // trim leaves "PC-7". A label without the closing word comes back merely trimmed.
  std::string_view s = quarn_core::text::trim(source);
  constexpr std::string_view kSuffix = "下发";
  if (s.ends_with(kSuffix)) s.remove_suffix(kSuffix.size());
  return std::string(quarn_core::text::trim(s));
}

// The counts of the current project when every file validates, else null.
json::Value strict_summary(const std::filesystem::path& data_dir) {
  // Null stands both for files that could not be read and for files that did not validate; the
  // collected problems are dropped, so a caller cannot tell the two apart.
  auto files = backup::read_project_files(data_dir);
  if (!files) return json::Value();
  std::vector<std::string> problems;
  auto validated = backup::validate_project_files(*files, true, problems);
  if (!validated) return json::Value();
  return backup::summary_value(backup::project_summary(*validated));
}

// The verified body of a small signed request, or the reply that refuses it.
quarn_core::Async<std::expected<std::string, http::Response>> verified_body(
    const AppState& state, const push::SignedHead& head, http::Request& request) {
  // Two failures leave here differently: a body that could not be read brings its own response,
  // while one that fails the check goes through refusal_reply, which also looks after the waiting
  // log entries.
  auto body = co_await request.body().read_all();
  if (!body) co_return std::unexpected(body.error().response());
  auto checked = co_await push::verify_body(head, *body);
  if (!checked) co_return std::unexpected(co_await refusal_reply(state, checked.error()));
  co_return std::move(*body);
}

// The shared tail of in_apply and in_undo. Success and failure alike are written to the receive
// log before the signed reply is made.
quarn_core::Async<http::Response> apply_token(const AppState& state, const push::SignedHead& head,
                                              std::string token, std::string_view action,
                                              std::string_view success_prefix) {
  changes::ImportRequest import{.token = std::move(token), .hooks = {}};
  auto applied = co_await changes::apply_prechecked_import(state, std::move(import));
  if (!applied) {
    // All causes are joined into one text that serves both the log and the peer, and the error's
    // kind is kept for the reply.
    const std::string text = applied.error().joined();
    co_await record_off_loop(state, head, "", action, false, text);
    co_return co_await signed_reply(head, http::error_reply(Error(applied.error().kind(), text)));
  }
  const auto& outcome = applied->outcome;
  // An apply request carries only a token, so the sender's name is recovered from the outcome's
  // source label. On failure there is no outcome, hence the empty name above.
  co_await record_off_loop(state, head, sender_name(outcome.source), action, true,
                           fmt::format("{}{}", success_prefix, outcome.preimport_snapshot));
  co_return co_await signed_reply(head, http::typed_reply(changes::applied_value(*applied)));
}

}  // namespace

std::string source_label(std::string_view from, std::string_view peer) {
  if (from.empty()) return fmt::format("{} 下发", peer);
  return fmt::format("{}（{}）下发", from, peer);
}

quarn_core::Async<http::Response> in_hello(const AppState& state, http::Request& request) {
  auto head = co_await check_head(state, request, kHello);
  if (!head) co_return co_await refusal_reply(state, head.error());
  auto body = co_await verified_body(state, *head, request);
  if (!body) co_return std::move(body.error());
  // The summary and the log entry share one trip to the pool. A project that does not validate
  // leaves the summary null and the hello still succeeds.
  json::Value summary = co_await quarn_core::run_blocking([&] {
    auto counts = strict_summary(state.data_dir);
    record(state, *head, "", kHello, true, "");
    return counts;
  });
  json::Object reply{
      {"name", json::Value(push::host_name())},
      {"ok", json::Value(true)},
      {"summary", std::move(summary)},
      {"version", json::Value(std::string(kPushVersion))},
  };
  co_return co_await signed_reply(*head, http::typed_reply(json::Value(std::move(reply))));
}

quarn_core::Async<http::Response> in_precheck(const AppState& state, http::Request& request) {
  auto query = http::extract_query<InPrecheckQuery>(request);
  // No head has been verified yet, so there is no key or nonce to sign with and this reply goes
  // out unsigned.
  if (!query) {
    request.body().give_up();
    co_return std::move(query.error());
  }
  auto head = co_await check_head(state, request, kPrecheck);
  if (!head) co_return co_await refusal_reply(state, head.error());
  // The package is spooled, not read into a string as the small bodies are; verify_body works on
  // the spooled form and the pool reads the file afterwards.
  auto spooled = co_await request.body().spool();
  if (!spooled) co_return spooled.error().response();
  auto checked = co_await push::verify_body(*head, *spooled);
  if (!checked) co_return co_await refusal_reply(state, checked.error());

  // Cut to kFromChars before it reaches the label or the log. A missing name becomes empty, and
  // the label then shows the peer alone.
  const std::string from(quarn_core::text::cut_chars(query->from.value_or(""), kFromChars));
  const std::string source = source_label(from, head->peer_label);
  // Only the value 1 turns this on; 0, 2 or a missing parameter all mean false.
  const bool keep_comm = query->keep_comm == std::uint8_t{1};
  const std::filesystem::path path = spooled->path();
  auto meta = co_await quarn_core::run_guarded("预检异常", [&]() -> Result<backup::BackupMeta> {
    auto bytes = os::read_file(path);
    if (!bytes)
      return quarn_core::fail(ErrorKind::internal,
                              fmt::format("预检异常：{}", bytes.error().joined()));
    return backup::precheck_upload(state.data_dir, *state.pending_imports, *bytes, source,
                                   keep_comm);
  });
  if (!meta) {
    // The kind decides whether the log hears of it. A spooled file that cannot be read is internal
    // and is only answered, whereas other kinds are also logged as a failed precheck.
    const std::string text = meta.error().joined();
    const Error answer(meta.error().kind(), text);
    // A precheck that broke off is this server's failure, not the package's.
    if (meta.error().kind() == ErrorKind::internal)
      co_return co_await signed_reply(*head, http::error_reply(answer));
    co_await record_off_loop(state, *head, from, kPrecheck, false, text);
    co_return co_await signed_reply(*head, http::error_reply(answer));
  }
  co_await record_off_loop(state, *head, from, kPrecheck, true, "");
  // The reply is the package's metadata, including the token that in_apply expects.
  co_return co_await signed_reply(*head, http::typed_reply(*meta));
}

quarn_core::Async<http::Response> in_apply(const AppState& state, http::Request& request) {
  auto head = co_await check_head(state, request, kApply);
  if (!head) co_return co_await refusal_reply(state, head.error());
  auto body = co_await verified_body(state, *head, request);
  if (!body) co_return std::move(body.error());
  // Whatever is wrong with the body, the peer is told its one shape.
  auto token = http::decode_json_body<TokenBody>(*body);
  // This reply is signed because the request itself verified; the step ends here without a log
  // entry of its own.
  if (!token)
    co_return co_await signed_reply(
        *head, http::error_reply(Error(ErrorKind::invalid_input, std::string(kTokenBodyText))));
  co_return co_await apply_token(state, *head, std::move(token->token), kApply, "下发前备份 ");
}

quarn_core::Async<http::Response> in_undo(const AppState& state, http::Request& request) {
  auto head = co_await check_head(state, request, kUndo);
  if (!head) co_return co_await refusal_reply(state, head.error());
  auto body = co_await verified_body(state, *head, request);
  if (!body) co_return std::move(body.error());
  auto undo = http::decode_json_body<UndoBody>(*body);
  if (!undo)
    co_return co_await signed_reply(
        *head, http::error_reply(Error(ErrorKind::invalid_input, std::string(kUndoBodyText))));

  const auto name = backup::parse_backup_name(undo->snapshot);
  // The empty case is tested first, so the kind is read only from a name that parsed. A
  // well-formed name of another kind of backup is refused just like an unreadable one.
  if (!name || name->kind != quarn_core::backup::BackupKind::preimport) {
    co_await record_off_loop(state, *head, "", kUndo, false, "备份名不对");
    co_return co_await signed_reply(*head, http::error_reply(Error(ErrorKind::invalid_input, "只能用下发前的自动备份撤销")));
  }
  const std::string snapshot = undo->snapshot;
  // The snapshot goes through a precheck like an uploaded package, which yields the token needed
  // to apply it.
  auto meta = co_await quarn_core::run_guarded("撤销异常", [&] {
    return backup::precheck_snapshot(state.data_dir, *state.pending_imports, snapshot);
  });
  // Unlike in_precheck, every failure here is logged, internal ones included.
  if (!meta) {
    const std::string text = meta.error().joined();
    co_await record_off_loop(state, *head, "", kUndo, false, text);
    co_return co_await signed_reply(*head, http::error_reply(Error(meta.error().kind(), text)));
  }
  // The token passes straight from precheck to apply, so an undo has no separate confirming
  // request.
  co_return co_await apply_token(state, *head, meta->token, kUndo, "还原到 ");
}

quarn_core::Async<http::Response> get_receive(const AppState& state, http::Request& request) {
  // Decided from the headers before the hop to the pool. A remote caller gets just the switch, the
  // local flag and the machine name; the full settings view is built for a local one.
  const bool local = peer::is_local_request(request.headers());
  json::Value view = co_await quarn_core::run_blocking([&] {
    const push::ReceiveSettings settings = push::load_receive_settings(state.data_dir);
    if (local) return push::receive_view(settings);
    json::Object remote{
        {"enabled", json::Value(settings.enabled)},
        {"local", json::Value(false)},
        {"machine", json::Value(push::host_name())},
    };
    return json::Value(std::move(remote));
  });
  co_return http::typed_reply(view);
}

quarn_core::Async<http::Response> put_receive(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<EnabledBody>(request);
  if (!body) co_return std::move(body.error());
  const bool on = body->enabled;
  auto saved = co_await quarn_core::run_blocking(
      [&] { return push::set_receive_enabled(state.data_dir, on); });
  if (!saved) co_return http::error_reply(saved.error().flattened());
  // Built from the settings the save returned, so the console shows what was stored and not what
  // it asked for.
  co_return http::typed_reply(push::receive_view(*saved));
}

// Needs nothing from the request. It answers with the same view as put_receive, taken from the
// settings after the rotation.
quarn_core::Async<http::Response> rotate_receive(const AppState& state, http::Request&) {
  auto saved = co_await quarn_core::run_blocking(
      [&] { return push::rotate_receive_key(state.data_dir); });
  if (!saved) co_return http::error_reply(saved.error().flattened());
  co_return http::typed_reply(push::receive_view(*saved));
}

}  // namespace halvane::push_api
