#pragma once
// The one refusal every plugin and plugin-source change gives a caller on
// another computer (the route table gives it): looking and switching are open
// to the network, anything that installs, lends or changes sources runs only
// from this machine.

#include <string_view>

namespace halvane::plugins_api {

inline constexpr std::string_view kRemoteChangeRefusal =
    "远程访问只能查看和启停插件；安装、升级、回退、卸载、试跑请在服务所在电脑上用 127.0.0.1 "
    "打开或让本机 AI 助手来做（架构决策 D06 / D07）。";

}  // namespace halvane::plugins_api
