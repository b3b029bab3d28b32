#pragma once
// The two package steps sent to a target: the precheck (after a verified
// hello, to the address that hello reached) and the apply of its token. Each
// outcome is kept as the target's `last`.

#include <filesystem>
#include <string>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "server/push/records.hpp"
#include "server/push/sender.hpp"

namespace halvane::push_api {

// The peer's precheck reply (its BackupMeta). Packing failures are
// "打包本机工程失败：{}" and leave `last` alone.
[[nodiscard]] quarn_core::Async<quarn_core::Result<quarn_core::json::Value>> push_precheck(
    const quarn_core::http::Client& client, std::filesystem::path data_dir, push::Target target,
    bool keep_comm, push::PushEffects effects = {});

// The peer's apply reply.
[[nodiscard]] quarn_core::Async<quarn_core::Result<quarn_core::json::Value>> push_apply(
    const quarn_core::http::Client& client, std::filesystem::path data_dir, push::Target target,
    std::string token, push::PushEffects effects = {});

// The peer's undo reply: it restores the backup named `snapshot` that it made
// before a push. The outcome is kept as "撤销" whatever it is.
[[nodiscard]] quarn_core::Async<quarn_core::Result<quarn_core::json::Value>> push_undo(
    const quarn_core::http::Client& client, std::filesystem::path data_dir, push::Target target,
    std::string snapshot, push::PushEffects effects = {});

}  // namespace halvane::push_api
