/*
 * Runs the program's install-cli subcommand in a temporary home and checks both the one-line JSON
 * it prints and the state of the quarn link on disk. A helper starts the real binary with a chosen
 * HOME and PATH, either of which may be left unset. The first test is one sequence in which each
 * step starts from the link left by the step before, so its order matters. The last test calls the
 * library directly for results that are awkward to bring about from outside.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/main/install_cli.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The program as the link installation sees it.
std::string bin() { return fs::canonical(halvane_test::halvane_bin()).string(); }

struct Run {
  int status;
  std::string out;
  std::string err;
};

// An empty optional means the variable is not set at all, which is a different case from an empty
// value.
Run install_cli(const halvane_test::TempDir& tmp, std::vector<std::string> args,
                std::optional<std::string> home, std::optional<std::string> path) {
  auto env = halvane_test::minimal_env();
  // Removed first, so that PATH is really unset when no value is given.
  env.erase("PATH");
  if (home) env["HOME"] = *home;
  if (path) env["PATH"] = *path;
  args.insert(args.begin(), "install-cli");
  const auto r = halvane_test::run_process(
      {.program = halvane_test::halvane_bin(), .args = args, .env = env, .cwd = tmp.work()});
  return {r.exit_code, r.out, r.err};
}

TEST(InstallCli, CreatesKeepsAndReplacesTheLink) {
  halvane_test::TempDir tmp;
  const std::string home = tmp.home().string();
  const std::string dir = home + "/.local/bin";
  const std::string link = dir + "/quarn";
  const std::string note = dir + " 不在 PATH 里，加进去后才能直接敲 quarn";

  // First run: folder and link made; the folder is not on PATH.
  auto r = install_cli(tmp, {}, home, "/usr/bin:/bin");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The whole line is compared, which fixes the key order (alphabetical) and the closing line
  // break as well as the values.
  EXPECT_EQ(r.out, "{\"changed\":true,\"note\":\"" + note + "\",\"ok\":true,\"path\":\"" + link +
                       "\",\"target\":\"" + bin() + "\"}\n");
  EXPECT_EQ(fs::read_symlink(link), bin());

  // Second run: current, kept, no note.
  r = install_cli(tmp, {}, home, "/usr/bin");
  // The folder is still not on PATH, yet no note is given, because this run changed nothing.
  EXPECT_EQ(r.out, "{\"changed\":false,\"ok\":true,\"path\":\"" + link + "\",\"target\":\"" +
                       bin() + "\"}\n");

  // A link to another copy that exists: kept only with --if-missing.
  const fs::path older = tmp.write("old/halvane-bin", "old copy");
  fs::remove(link);
  fs::create_symlink(older, link);
  r = install_cli(tmp, {"--if-missing"}, home, dir);
  // The reported target is where the kept link leads, not the program that ran.
  EXPECT_EQ(r.out, "{\"changed\":false,\"ok\":true,\"path\":\"" + link + "\",\"target\":\"" +
                       older.string() + "\"}\n");
  r = install_cli(tmp, {}, home, dir + "/");  // on PATH with a trailing "/": no note
  EXPECT_EQ(r.out, "{\"changed\":true,\"ok\":true,\"path\":\"" + link + "\",\"target\":\"" + bin() +
                       "\"}\n");
  EXPECT_EQ(fs::read_symlink(link), bin());

  // A dangling link is replaced in both modes.
  for (const char* mode : {"--if-missing", ""}) {
    SCOPED_TRACE(mode);
    // The previous step leaves a working link, and create_symlink fails if the name is taken, so
    // the link is removed on each pass.
    fs::remove(link);
    fs::create_symlink(tmp.root() / "gone", link);
    std::vector<std::string> args;
    // The empty string stands for no option; passed on, it would be an extra empty word on the
    // command line.
    if (*mode) args.push_back(mode);
    r = install_cli(tmp, args, home, std::nullopt);  // PATH unset: the note
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"changed\":true,\"note\":\"" + note + "\",\"ok\":true,\"path\":\"" + link +
                         "\",\"target\":\"" + bin() + "\"}\n");
  }

  // A regular file is left alone.
  fs::remove(link);
  tmp.write("home/.local/bin/quarn", "#!/bin/sh\n");
  r = install_cli(tmp, {}, home, "/usr/bin");
  EXPECT_EQ(r.status, 0);
  // Leaving the file alone still counts as ok. The line has no target key, since there is no link
  // to report on.
  EXPECT_EQ(r.out,
            "{\"changed\":false,\"note\":\"那里已经有一个不是链接的 quarn，没动它\",\"ok\":true,"
            "\"path\":\"" +
                link + "\"}\n");
  EXPECT_EQ(tmp.read("home/.local/bin/quarn"), "#!/bin/sh\n");
}

TEST(InstallCli, RelativeTargetIsResolvedFromTheLinkFolder) {
  halvane_test::TempDir tmp;
  const fs::path dir = tmp.root() / "bin";
  fs::create_directories(dir);
  tmp.write("bin/other", "x");
  fs::create_symlink("other", dir / "quarn");  // exists beside the link, not in the working folder
  // The program runs in another folder, where "other" does not exist. Resolved from there, the
  // link would look dangling and be replaced despite --if-missing. The target is reported as
  // stored in the link, still relative.
  const auto r =
      install_cli(tmp, {"--dir", dir.string(), "--if-missing"}, tmp.home().string(), dir.string());
  EXPECT_EQ(r.out, "{\"changed\":false,\"ok\":true,\"path\":\"" + (dir / "quarn").string() +
                       "\",\"target\":\"other\"}\n");
}

TEST(InstallCli, FailuresAreReportedInTheLine) {
  halvane_test::TempDir tmp;
  const fs::path dir = tmp.root() / "d";

  // HOME is needed even with --dir.
  for (const auto& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--dir", dir.string()}}) {
    // Failures also go to standard output as JSON, with status 1 and an empty error stream, so a
    // caller has one place to read.
    const auto r = install_cli(tmp, args, std::nullopt, "/usr/bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "{\"error\":\"找不到用户目录（HOME）\",\"ok\":false}\n");
  }
  // HOME is checked before anything is created, so not even the folder named by --dir appears.
  EXPECT_FALSE(fs::exists(dir));

  // A folder that cannot be made: a file stands where it should be.
  tmp.write("f", "plain");
  const auto r = install_cli(tmp, {"--dir", (tmp.root() / "f" / "bin").string()},
                             tmp.home().string(), "/usr/bin");
  EXPECT_EQ(r.status, 1);
  // Only the fixed beginning and end are compared; the reason between them is left open.
  EXPECT_TRUE(
      r.out.starts_with("{\"error\":\"建不了 " + (tmp.root() / "f" / "bin").string() + "："))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\",\"ok\":false}\n")) << r.out;
}

TEST(InstallCli, ResultLineForANullTargetAndAMissingProgramPath) {
  halvane_test::TempDir tmp;
  halvane::main::InstallCliResult kept;  // a link whose target could not be read
  kept.ok = true;
  kept.changed = false;
  kept.path = "/b/quarn";
  // A target that is present but holds its default value prints as null. That differs from the
  // regular-file case above, where the key is left out.
  kept.target.emplace();
  EXPECT_EQ(kept.to_json(),
            "{\"changed\":false,\"ok\":true,\"path\":\"/b/quarn\",\"target\":null}");

  // The failed program path is passed in as an error value. HOME is set, so the run gets past that
  // check and reports this error instead.
  const auto no_program = halvane::main::install_cli_result(
      tmp.root(), false, halvane::main::Environment::of({{"HOME", tmp.home().string()}}),
      std::unexpected(quarn_core::Error("gone")));
  EXPECT_EQ(no_program.to_json(), "{\"error\":\"找不到本程序路径：gone\",\"ok\":false}");
  EXPECT_FALSE(fs::exists(tmp.root() / "quarn"));
}

}  // namespace
