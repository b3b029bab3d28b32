/*
 * Runs runtime::serve as a coroutine on event loops of its own and turns its progress into futures
 * that a test thread can wait on. The constructor hooks the ready callback, spawns the coroutine
 * and starts the loops; from then on one future carries the bound port and another the result of
 * serve. stop() fires the wake that the server awaits, and the destructor fires it too when serve
 * has not returned yet. serve_fake_oee works earlier, on the setup, by wrapping the function that
 * makes the service.
 */
#include "server/support/serve_harness.hpp"
#include "agent/model/call_limits.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "history/oee_store/oee_engine.hpp"
#include "server/routes/app_router.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/main/server_config.hpp"
#include "core/net/socket_address.hpp"

namespace halvane_test {

namespace asio = boost::asio;
using quarn_core::Async;

namespace {

// Shares its state with the test, which can still read the flush count after the runtime has
// destroyed the engine.
class FakeOeeEngine final : public quarn_history::oee_store::OeeEngine {
 public:
  explicit FakeOeeEngine(std::shared_ptr<FakeOee> state) : state_(std::move(state)) {}
  quarn_core::Status record_tick(const quarn_core::oee::OeeProjectConfig&,
                                 const quarn_history::oee_store::DeviceStatuses&,
                                 const quarn_history::oee_store::AlarmDevices&,
                                 const quarn_core::tag_table::LiveValues&, std::int64_t) override {
    return {};
  }
  quarn_core::Status flush_open_segments() override {
    // Counted before the error is looked at, so a flush that fails counts too.
    ++state_->flushes;
    if (state_->flush_error) return std::unexpected(*state_->flush_error);
    return {};
  }
  quarn_core::Result<quarn_history::oee_store::OeeSummary> query_dashboard(
      const quarn_core::oee::OeeProjectConfig&, const std::optional<std::string>&,
      const std::optional<std::string>&, const std::optional<std::string>&,
      std::int64_t) override {
    return quarn_history::oee_store::OeeSummary{};
  }

 private:
  std::shared_ptr<FakeOee> state_;
};

Async<void> wait_for(quarn_core::WakeReceiver stop) { co_await stop.changed(); }

}  // namespace

void serve_fake_oee(halvane::runtime::ServeSetup& setup, std::shared_ptr<FakeOee> oee) {
  // The function chosen so far is moved out first and then called by the wrapper; one set after
  // this call would replace the wrapper and the fake with it.
  auto service = std::move(setup.app.service);
  setup.app.service = [oee = std::move(oee), service = std::move(service)](
                          std::shared_ptr<const halvane::AppState> state) {
    // Has to come before the return below, which moves `state` away.
    state->runtime->oee.install(std::make_unique<FakeOeeEngine>(oee));
    return service ? service(std::move(state)) : halvane::routes::app_service(std::move(state));
  };
}

ServeRun::ServeRun(std::filesystem::path data_dir, halvane::runtime::ServeSetup setup,
                   std::string listen, std::size_t loops)
    : loops_(loops), ready_future_(ready_.get_future().share()) {
  halvane::main::ServerConfig config;
  config.listen = *quarn_core::net::SocketAddress::parse(listen);
  config.data_dir = std::move(data_dir);
  config.log_level = "info";
  config.log_retention_days = 14;
  auto user_ready = std::move(setup.on_ready);
  setup.on_ready = [this, user_ready](const quarn_core::net::SocketAddress& bound) {
    // The caller's callback runs before the promise is set, so port() returns only once that
    // callback is done.
    if (user_ready) user_ready(bound);
    ready_.set_value(bound.port());
  };
  if (setup.event_loops.empty()) setup.event_loops = loops_.executors();
  auto stop = wait_for(stop_.subscribe());
  // The lambda captures nothing: its parameters are kept in the coroutine frame, while captures
  // would be gone with the temporary lambda at the first suspension.
  done_ = asio::co_spawn(
              loops_.executor(0),
              [](halvane::main::ServerConfig config, Async<void> stop,
                 halvane::runtime::ServeSetup setup, ServeRun* self) -> Async<quarn_core::Status> {
                auto result = co_await halvane::runtime::serve(
                    config.listen, config.data_dir, "console", std::move(stop), std::move(setup));
                // The stop ends every model call of the process; later tests call again.
                quarn_agent::model::end_shutdown_for_tests();
                // Written before the atomic flag, so a thread that sees `returned_` set also sees
                // this time.
                self->returned_at_ = std::chrono::steady_clock::now();
                self->returned_ = true;
                if (!result) self->ready_.set_value(0);
                co_return result;
              }(config, std::move(stop), std::move(setup), this),
              asio::use_future)
              .share();
  // Started last, when `done_` is already in place.
  loops_.start();
}

ServeRun::~ServeRun() {
  if (!returned_) stop();
  // Gives serve up to ten seconds to return before the loops that run its coroutine are stopped.
  done_.wait_for(std::chrono::seconds(10));
  loops_.stop();
}

std::uint16_t ServeRun::port() {
  if (ready_future_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 0;
  return ready_future_.get();
}

void ServeRun::stop() {
  // Stamped before the wake, so stop_to_return() covers the whole way from the request to the
  // return.
  stopped_at_ = std::chrono::steady_clock::now();
  stop_.notify();
}

std::optional<quarn_core::Status> ServeRun::wait(std::chrono::milliseconds timeout) {
  // `done_` is a shared future, so a test may time out here and wait again, or read the result
  // more than once.
  if (done_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return done_.get();
}

std::chrono::milliseconds ServeRun::stop_to_return() const {
  // Has a meaning only after stop() was called and serve returned; until then a time point is
  // still at its zero default.
  return std::chrono::duration_cast<std::chrono::milliseconds>(returned_at_ - stopped_at_);
}

}  // namespace halvane_test
