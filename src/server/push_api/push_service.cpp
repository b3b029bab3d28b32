/*
 * Connects the plan layer's push interface to the outgoing push steps, keeping only the data
 * directory as state. Each call first obtains the peer client, then awaits one step and passes
 * errors on unchanged.
 */
#include "server/push_api/push_service.hpp"

#include <string>
#include <utility>

#include "server/push/sender.hpp"
#include "server/push/settings.hpp"
#include "server/push_api/push_out.hpp"

namespace halvane::push_api {

namespace {

using quarn_core::Async;
using quarn_core::ErrorKind;
using quarn_core::Result;
namespace json = quarn_core::json;

class PushService final : public plans::PushApplier {
 public:
  explicit PushService(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  Async<Result<json::Value>> precheck(const push::Target& target, bool keep_comm) override {
    // A client that could not be set up ends the call here, before the target is contacted or its
    // record touched.
    const auto& client = push::peer_client();
    if (!client) co_return std::unexpected(client.error());
    co_return co_await push_precheck(*client, data_dir_, target, keep_comm);
  }

  Async<Result<plans::PushApplied>> apply(const plans::PushPlan& plan) override {
    // The pointer form of the cast gives null for another kind of plan, which is refused before
    // anything is sent.
    const auto* push = dynamic_cast<const plans::PushProjectPlan*>(&plan);
    if (push == nullptr) co_return quarn_core::fail(ErrorKind::internal, "下发计划的内容不对");
    const auto& client = push::peer_client();
    if (!client) co_return std::unexpected(client.error());
    auto reply = co_await push_apply(*client, data_dir_, push->target, push->token);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The plan is read again after the await, so the caller must keep it alive until this
    // coroutine finishes.
    co_return plans::PushApplied{.target_name = push->target.name,
                                 .target_address = push->target.url,
                                 .target = push::target_view(push->target),
                                 .reply = std::move(*reply)};
  }

 private:
  std::filesystem::path data_dir_;
};

}  // namespace

std::shared_ptr<plans::PushApplier> push_service(std::filesystem::path data_dir) {
  return std::make_shared<PushService>(std::move(data_dir));
}

}  // namespace halvane::push_api
