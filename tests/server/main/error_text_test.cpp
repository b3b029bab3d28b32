// The fixed error texts: a failure gets the fixed outermost message with the
// whole original error kept beneath it; a success passes through unchanged.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/channel/config.hpp"
#include "server/error_text.hpp"
#include "server/os/os_error.hpp"
#include "server/project/screen_file_context.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_core::Error;
using quarn_core::Result;
using quarn_core::Status;

// A cause with a chain of its own, so a lost or reordered layer shows.
Error denied() { return halvane::os::error("打开文件失败", EACCES); }

// The expected chain from the outside in: the fixed message, then both layers of denied().
// Comparing the whole list catches a cause that was dropped, merged or moved.
std::vector<std::string> chain_with(std::string outer) {
  return {std::move(outer), "打开文件失败", halvane::os::error_text(EACCES)};
}

// Every function seen as: its outcome's value (texts as they are, a bare
// success as "") or its error chain.
struct Row {
  const char* name;
  std::function<Result<std::string>()> call;
  // Set when the call must succeed, in which case chain is not looked at. Left empty, the call
  // must fail with exactly that chain.
  std::optional<std::string> value{};
  std::vector<std::string> chain{};
};

// Brings a Status into the common row type. The error is moved over whole, so its chain is the
// same afterwards.
Result<std::string> of(Status s) {
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string();
}

TEST(ErrorText, WrapsFailuresAndPassesSuccess) {
  const fs::path cfg = "/home/u/.cfg/助手.json";
  // The byte 0xff cannot occur in UTF-8. The messages must show U+FFFD in its place, so that an
  // error text stays valid UTF-8 whatever the path holds.
  const fs::path bad = std::string("/tmp/bad\xff.json");
  const Row rows[] = {
      {"read_config_context, read",
       [&] { return halvane::read_config_context(std::string("{\"a\":1}"), cfg); }, "{\"a\":1}"},
      {"read_config_context, failed",
       [&] { return halvane::read_config_context(std::unexpected(denied()), cfg); }, std::nullopt,
       chain_with("读取配置失败：/home/u/.cfg/助手.json")},
      {"read_config_context, a path that is not UTF-8",
       [&] { return halvane::read_config_context(std::unexpected(denied()), bad); }, std::nullopt,
       chain_with("读取配置失败：/tmp/bad\uFFFD.json")},
      {"save_failed_context, written", [&] { return of(halvane::save_failed_context({}, cfg)); },
       ""},
      {"save_failed_context, failed",
       [&] { return of(halvane::save_failed_context(std::unexpected(denied()), cfg)); },
       std::nullopt, chain_with("保存 /home/u/.cfg/助手.json 失败")},
      {"save_failed_context, a path that is not UTF-8",
       [&] { return of(halvane::save_failed_context(std::unexpected(denied()), bad)); },
       std::nullopt, chain_with("保存 /tmp/bad\uFFFD.json 失败")},
      {"save_screen_file_context, written",
       [&] { return of(halvane::project::save_screen_file_context(Status{}, cfg)); }, ""},
      {"save_screen_file_context, failed",
       [&] {
         return of(
             halvane::project::save_screen_file_context(Status(std::unexpected(denied())), bad));
       },
       std::nullopt, chain_with("保存画面文件失败：/tmp/bad\uFFFD.json")},
      {"http_client_build_context",
       [] {
         // This function takes and returns an Error, so it has no success case; wrapping its
         // result makes it fit the table.
         return Result<std::string>(std::unexpected(halvane::http_client_build_context(denied())));
       },
       std::nullopt, chain_with("建 HTTP 客户端失败")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = row.call();
    // An expected "" still counts as a value, so the bare successes take this branch too.
    if (row.value) {
      // The streamed text is evaluated only if the check fails, so error() is not called on a
      // result that holds a value.
      ASSERT_TRUE(got) << got.error().joined();
      EXPECT_EQ(*got, *row.value);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().chain(), row.chain);
    }
  }
}

TEST(ErrorText, ChannelLabel) {
  quarn_core::channel::ChannelConfig ch;
  ch.id = "ch1";
  ch.name = "泵房";
  EXPECT_EQ(halvane::format_label_with_id(ch), "「泵房」(ch1)");
  // Without a channel there is no label at all, as opposed to an empty one.
  EXPECT_EQ(halvane::format_label_with_id(std::nullopt), std::nullopt);
}

}  // namespace
