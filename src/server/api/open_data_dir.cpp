/*
 * Makes sure the data directory exists and then has the platform layer open it. Both steps can
 * block, so they run as one job off the event loop, and the first failure ends the job with a
 * message for the reply.
 */
#include "server/api/open_data_dir.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/async/loop_thread.hpp"
#include "core/async/run_blocking.hpp"
#include "platform/open_path.hpp"
#include "server/app_state.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/text/path_text.hpp"

namespace halvane::api {

quarn_core::Async<http::Response> open_data_dir(const AppState& state, http::Request&) {
  auto opened = co_await quarn_core::run_blocking([&state]() -> quarn_core::Status {
    std::error_code ec;
    // A directory that already exists is not an error, and the error_code overload reports
    // failures through ec instead of throwing.
    std::filesystem::create_directories(state.data_dir, ec);
    if (ec) return quarn_core::fail(fmt::format("无法访问数据目录：{}", ec.message()));

    quarn_core::assert_not_on_loop("child-process spawn");
    if (auto started = quarn_platform::open_path(state.data_dir); !started) {
      const std::string cause = started.error().message();
      // The cause is both the inner error and part of the context text, so a reader of the
      // outermost message alone still sees it.
      return std::unexpected(
          quarn_core::Error(cause).context(fmt::format("打开数据目录失败：{}", cause)));
    }
    return {};
  });
  if (!opened) co_return http::error_reply(opened.error());

  co_return http::typed_reply(OpenDirReply{.ok = true, .path = text::path_text(state.data_dir)});
}

}  // namespace halvane::api
