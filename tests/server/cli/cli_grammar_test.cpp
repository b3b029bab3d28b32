/*
 * Checks how command-line words turn into either a Cli value with one command in it or a ParseExit
 * with a status and the text for each output stream. Most tests are tables: the parse helper puts
 * a program path before a row's words and hands them to parse_args, and the result is compared
 * with the row's expectation. The remaining tests cover what the command line feeds: the options
 * for installing the service, the lookup of a folder in a PATH value and the text form of socket
 * addresses.
 */
#include "server/cli/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "server/cli/dir_in_path.hpp"
#include "server/cli/service.hpp"

namespace {

using namespace halvane::cli;
using quarn_core::net::SocketAddress;

// The list is taken by value, so putting the program path in front leaves the caller's table row
// unchanged. The last part of that path, halvane-bin, is the name the usage texts are expected to
// show.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/h/halvane-bin");
  return parse_args(args);
}

// Fields other than the command keep their defaults, so comparing with this value also shows that
// parsing set nothing else.
Cli with(Command c) {
  Cli cli;
  cli.command = std::move(c);
  return cli;
}

TEST(CliGrammar, ParsesCommandLines) {
  // Dereferences the parsed result without a check, so it may be used only with literals that are
  // valid addresses.
  const auto addr = [](const char* s) { return *SocketAddress::parse(s); };
  Cli receive_with_config = with(command::Receive{});
  receive_with_config.config = "/x/config.toml";
  // No command is set: options alone must leave the default command in place.
  Cli serve_with_listen;
  serve_with_listen.config = "a.toml";
  serve_with_listen.listen = addr("0.0.0.0:9000");
  // command::Cli holds the words passed on to the client, unlike the outer Cli, which is the whole
  // parsed command line.
  Cli cli_with_dir = with(command::Cli{{"-x", "--y=z"}});
  cli_with_dir.data_dir = "/d";
  Cli run_with_config = with(command::Service{service_command::Run{"X"}});
  run_with_config.config = "c.toml";
  Cli tool_call = with(command::Cli{{"quarn_tags_list", "--json", "{}"}});
  tool_call.config = "a.toml";
  // Used for both "service install" and the short "install", which must yield the same arguments.
  // The service name stays at its default.
  InstallArgs install_args;
  install_args.ulto_url = "http://127.0.0.1:6700";
  install_args.no_start = true;
  install_args.display_name = "D";

  // Global options count before or after the subcommand, and a short option may have its value
  // attached, as in "-ca.toml". After "cli" they count only until the first word that is not one
  // of them: "cli --data-dir /d -x" sets data_dir and passes on "-x", while "cli status --help -c
  // x" passes on all four words and sets no config.
  const struct {
    std::vector<std::string> args;
    Cli want;
  } rows[] = {
      {{"--config", "/x/config.toml", "receive"}, receive_with_config},
      {{"receive", "--config", "/x/config.toml"}, receive_with_config},
      {{"receive", "--config=/x/config.toml"}, receive_with_config},
      {{"-c", "a.toml", "--listen", "0.0.0.0:9000"}, serve_with_listen},
      {{"--listen=0.0.0.0:9000", "-ca.toml"}, serve_with_listen},
      {{"--data-dir", "/d", "cli", "-x", "--y=z"}, cli_with_dir},
      {{"cli", "--data-dir", "/d", "-x", "--y=z"}, cli_with_dir},
      {{"-c", "a.toml", "cli", "quarn_tags_list", "--json", "{}"}, tool_call},
      {{"cli", "status", "--help", "-c", "x"}, with(command::Cli{{"status", "--help", "-c", "x"}})},
      {{"cli"}, with(command::Cli{})},
      {{"service", "run", "--service-name", "X", "--config", "c.toml"}, run_with_config},
      {{"service", "run"}, with(command::Service{service_command::Run{}})},
      {{"service", "stop"}, with(command::Service{service_command::Stop{}})},
      {{"service", "install", "--no-start", "--ulto-url", "http://127.0.0.1:6700", "--display-name",
        "D"},
       with(command::Service{service_command::Install{install_args}})},
      {{"install", "--no-start", "--ulto-url=http://127.0.0.1:6700", "--display-name", "D"},
       with(command::Install{install_args})},
      {{"uninstall"}, with(command::Uninstall{"Halvane"})},
      {{"status", "--service-name", "S"}, with(command::Status{"S"})},
      {{"import-prototype", "--from", "/p", "--screen", "s1"},
       with(command::ImportPrototype{"/p", "s1"})},
      {{"import-prototype", "--from", "/p"}, with(command::ImportPrototype{"/p", std::nullopt})},
      {{"init-config"}, with(command::InitConfig{"config.toml", false})},
      {{"init-config", "--out=sub/c.toml", "--force"},
       with(command::InitConfig{"sub/c.toml", true})},
      {{"connect-ai"}, with(command::ConnectAi{std::nullopt, "http://127.0.0.1:8620/mcp", false})},
      {{"connect-ai", "--client", "codex", "--uninstall"},
       with(command::ConnectAi{"codex", "http://127.0.0.1:8620/mcp", true})},
      {{"receive", "--disable", "--rotate"}, with(command::Receive{false, true, true})},
      {{"receive", "--enable"}, with(command::Receive{true, false, false})},
      {{"install-cli", "--dir", "/b", "--if-missing"}, with(command::InstallCli{"/b", true})},
      {{"install-cli"}, with(command::InstallCli{std::nullopt, false})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const auto got = parse(row.args);
    // The streamed text is evaluated only when the assertion fails, that is, when the variant does
    // hold a ParseExit, so std::get cannot throw on a good row.
    ASSERT_TRUE(std::holds_alternative<Cli>(got)) << std::get<ParseExit>(got).err;
    // Compares whole values, so an option stored in the wrong field fails the row as surely as a
    // wrong command.
    EXPECT_TRUE(std::get<Cli>(got) == row.want);
  }
}

TEST(CliGrammar, UsageErrorsExitWithTwo) {
  // The rows cover addresses without a port or with a host name, a required option left out, stray
  // words, conflicting flags and unknown names. A single-value option given twice is refused too,
  // even when one stands before the subcommand and the other after it, as with "--config".
  const std::vector<std::vector<std::string>> rows = {
      {"--listen", "localhost:8620"},
      {"--listen", "127.0.0.1"},
      {"--listen", "[::1]"},
      {"import-prototype"},
      {"import-prototype", "/some/dir"},
      {"import-prototype", "--from", "/p", "--screen", "a", "--screen", "b"},
      {"receive", "--enable", "--disable"},
      {"--config", "a", "receive", "--config", "b"},
      {"init-config", "--out", "a", "--out", "b"},
      {"receive", "init-config"},
      {"plugin_x"},
      {"nonsense"},
      {"--bogus"},
      {"status", "extra"},
      {"help", "nonsense"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto got = parse(args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(got));
    const auto& exit = std::get<ParseExit>(got);
    EXPECT_EQ(exit.status, 2);
    // Error text belongs on the error stream, so a script reading standard output gets nothing.
    EXPECT_EQ(exit.out, "");
    // The message comes with a usage line naming the program as started.
    EXPECT_NE(exit.err.find("Usage: halvane-bin"), std::string::npos) << exit.err;
  }
}

// A missing nested subcommand gives status 2 like other usage errors, but the error stream carries
// the full help, shown here by the description of one nested command.
TEST(CliGrammar, ServiceAloneShowsItsHelpAsUsageError) {
  const auto got = parse({"service"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(got));
  const auto& exit = std::get<ParseExit>(got);
  EXPECT_EQ(exit.status, 2);
  EXPECT_NE(exit.err.find("Usage: halvane-bin service"), std::string::npos);
  EXPECT_NE(exit.err.find("内部入口：由 Windows 服务管理器（SCM）拉起运行"), std::string::npos);
}

// Help that was asked for is a success: it goes to standard output with status 0, the reverse of
// the usage errors above. "help receive" and "receive -h" must both reach the text of that
// subcommand.
TEST(CliGrammar, HelpAndVersionExitWithZero) {
  const struct {
    std::vector<std::string> args;
    std::string want_in_out;
  } rows[] = {
      {{"--version"}, "halvane 0.2.0\n"},
      {{"-V"}, "halvane 0.2.0\n"},
      {{"--help"}, "Halvane 服务端"},
      {{"-h"}, "install-cli"},
      {{"help"}, "import-prototype"},
      {{"help", "receive"}, "换一个口令（旧的立即失效）"},
      {{"receive", "-h"}, "换一个口令（旧的立即失效）"},
      {{"help", "service", "install"}, "Windows 服务名（默认 Halvane）"},
      {{"init-config", "--help"}, "config.toml"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const auto got = parse(row.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(got));
    const auto& exit = std::get<ParseExit>(got);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    EXPECT_NE(exit.out.find(row.want_in_out), std::string::npos) << exit.out;
  }
  // The table looks only for a part of the output; this compares all of it, so nothing may be
  // printed around the version.
  EXPECT_EQ(std::get<ParseExit>(parse({"-V"})).out, "halvane 0.2.0\n");
}

// Each search begins behind the previous match, so a name listed too early is not found and the
// test stops there.
TEST(CliGrammar, SubcommandsAreListedInDeclaredOrder) {
  const std::string help = std::get<ParseExit>(parse({"--help"})).out;
  std::size_t at = 0;
  for (const char* word : {"import-prototype", "init-config", "service", "install ", "uninstall",
                           "status", "connect-ai", "cli ", "receive", "install-cli", "help"}) {
    // The line break and two spaces tie the match to the start of a list entry, so "install " is
    // not found inside "uninstall". The trailing space in "install " and "cli " keeps longer names
    // such as "install-cli" from matching.
    const auto found = help.find(std::string("\n  ") + word, at);
    ASSERT_NE(found, std::string::npos) << word;
    at = found + 1;
  }
}

TEST(ServiceOptions, CopiesGlobalOptionsAndInstallArgs) {
  Cli cli;
  cli.config = "/c.toml";
  cli.data_dir = "/d";
  cli.listen = SocketAddress::parse("0.0.0.0:1");
  // The last field is no_start. It is turned round on the way: true here becomes
  // start_after_install == false in the expected options, and default arguments give true.
  InstallArgs args{"S", "Shown", "http://127.0.0.1:6700", true};
  const auto o = ServiceOptions::from_args(cli, args);
  EXPECT_EQ(o, (ServiceOptions{"S", "Shown", cli.config, cli.data_dir, args.ulto_url, cli.listen,
                               false}));
  EXPECT_TRUE(ServiceOptions::from_args(Cli{}, InstallArgs{}).start_after_install);
}

// Repeated slashes, a trailing slash and a "." inside the path make no difference, but ".." is not
// resolved, so "/a/c/../b" does not match "/a/b". Letter case counts, a parent or child folder is
// no match, and empty entries, as in "::", match nothing here.
TEST(DirInPath, ComparesEntriesByComponents) {
  const struct {
    const char* dir;
    const char* path;
    bool want;
  } rows[] = {
      {"/u/.local/bin", "/usr/bin::/u/.local/bin/", true},
      {"/u/.local/bin", "", false},
      {"/u/.local/bin", "::", false},
      {"/a/b", "/a/./b", true},
      {"/a/b", "/a//b//", true},
      {"/a/b/", "/a/b", true},
      {"/a/b", "/A/b", false},
      {"/a/b", "/a/b/c:/a", false},
      {"/a/b", "a/b", false},
      {"a", "./a", false},
      {"/a/b", "/a/c/../b", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.dir) + " in " + row.path);
    EXPECT_EQ(dir_in_path(row.dir, row.path), row.want);
  }
}

// Parsing and printing together give one form per address: "[0:0:0:0:0:0:0:1]:80" comes back as
// "[::1]:80". The port must be plain digits up to 65535, so "+1" and 65536 are refused. IPv6 needs
// its brackets, and host names are not looked up.
TEST(SocketAddress, ParsesAndPrintsTheStandardForm) {
  const struct {
    const char* text;
    const char* want;  // nullptr: refused
  } rows[] = {
      {"127.0.0.1:8620", "127.0.0.1:8620"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:8620", "[::1]:8620"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:+1", nullptr},
      {"1.2.3.4", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]80", nullptr},
      {"localhost:80", nullptr},
      {"1.2.3:80", nullptr},
      {"", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = SocketAddress::parse(row.text);
    if (!row.want) {
      // The message dereferences the result, which is sound because it is evaluated only if an
      // address was wrongly accepted.
      EXPECT_FALSE(got) << got->to_string();
      continue;
    }
    // Stops the test before the next line would dereference an empty result.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->to_string(), row.want);
  }
}

}  // namespace
