// The replacement scripts. Each waits for the server (and the launcher) to
// end, moves the old installation aside, puts the new one in its place and
// starts it again; it undoes the move when the new one cannot be put in.
#include "server/update/install_layer.hpp"

namespace halvane::update {

std::string_view linux_script_text() {
  return R"SH(#!/bin/sh
# Halvane 在线升级：等桌面壳和服务退出，换掉安装目录，再打开。由服务端生成，别手动改。
APP="$1"; NEW="$2"; BACKUP="$3"; SERVER_PID="$4"; LAUNCHER_PID="$5"; REOPEN="${6:-1}"
WORK="${7:-/}"; if [ "$#" -ge 7 ]; then shift 7; else set --; fi
echo "$(date '+%F %T') 开始升级：$NEW -> $APP"
[ -n "$LAUNCHER_PID" ] && kill "$LAUNCHER_PID" 2>/dev/null
kill "$SERVER_PID" 2>/dev/null
i=0; while kill -0 "$SERVER_PID" 2>/dev/null && [ "$i" -lt 60 ]; do sleep 0.5; i=$((i + 1)); done
if kill -0 "$SERVER_PID" 2>/dev/null; then echo "服务 30 秒没退，强制结束"; kill -9 "$SERVER_PID" 2>/dev/null; sleep 1; fi
rm -rf "$BACKUP"
reopen() {
  [ "$REOPEN" = "1" ] || return 0
  if [ -n "$LAUNCHER_PID" ] && [ -x "$APP/halvane-app" ]; then set -- "$APP/halvane-app"; else set -- "$APP/halvane-bin" "$@"; fi
  [ -x "$1" ] && cd "$WORK" && { setsid "$@" </dev/null & }
}
if ! mv "$APP" "$BACKUP"; then echo "挪走旧版失败，没升级"; reopen "$@"; exit 1; fi
if ! mv "$NEW" "$APP"; then echo "放入新版失败，还原旧版"; mv "$BACKUP" "$APP"; reopen "$@"; exit 1; fi
echo "$(date '+%F %T') 替换完成，旧版在 $BACKUP"
reopen "$@" || echo "打开新版失败，请手动打开 $APP"
)SH";
}

namespace macos {

std::string_view script_text() {
  return R"SH(#!/bin/sh
# Halvane 在线升级：等桌面壳和服务退出，换掉 .app，再打开。由服务端生成，别手动改。
APP="$1"; NEW="$2"; BACKUP="$3"
SERVER_PID="$4"; LAUNCHER_PID="$5"; REOPEN="${6:-1}"
echo "$(date '+%F %T') 开始升级：$NEW -> $APP"
[ -n "$LAUNCHER_PID" ] && kill "$LAUNCHER_PID" 2>/dev/null
kill "$SERVER_PID" 2>/dev/null
i=0; while kill -0 "$SERVER_PID" 2>/dev/null && [ "$i" -lt 60 ]; do sleep 0.5; i=$((i + 1)); done
if kill -0 "$SERVER_PID" 2>/dev/null; then echo "服务 30 秒没退，强制结束"; kill -9 "$SERVER_PID" 2>/dev/null; sleep 1; fi
rm -rf "$BACKUP"
reopen() { if [ "$REOPEN" = "1" ]; then open "$APP"; else true; fi; }
if ! mv "$APP" "$BACKUP"; then echo "挪走旧版失败，没升级"; reopen; exit 1; fi
if ! mv "$NEW" "$APP"; then echo "放入新版失败，还原旧版"; mv "$BACKUP" "$APP"; reopen; exit 1; fi
xattr -dr com.apple.quarantine "$APP" 2>/dev/null
echo "$(date '+%F %T') 替换完成，旧版在 $BACKUP"
reopen || echo "打开新版失败，请手动打开 $APP"
)SH";
}

}  // namespace macos

}  // namespace halvane::update
