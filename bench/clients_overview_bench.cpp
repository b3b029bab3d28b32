// GET /api/clients over a client home where all eleven assistants are
// connected, every skills folder holds the three built-in and five plugin
// skills, and five enabled plugins bring one skill each. Nothing is cached,
// so each request reads every configuration and skill file afresh (on the
// blocking pool). Its anchor "bare_walk" stats and reads the same files and
// lists the same application folders with plain standard-library calls in
// the same run; the goal is the route within 2x of it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/app_state.hpp"
#include "server/assistants/catalog.hpp"
#include "server/assistants/json_config.hpp"
#include "server/assistants/locations.hpp"
#include "server/assistants/skills.hpp"
#include "server/data_dir_cell.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/routes/app_router.hpp"
#include "support/app/make_app_state.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = halvane::assistants;

constexpr const char* kUrl = "http://127.0.0.1:8620/mcp";
constexpr int kPlugins = 5;

// Creates missing parent folders first, since an ofstream does not. The stream is a temporary, so
// the file is flushed and closed before the next statement can read it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Copies the bytes unchanged, whitespace included; a file that does not open gives an empty
// string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the client home on disk and records the paths the bare walk repeats. `tmp` must stay
// declared before `home` and `share`, whose initialisers use it.
struct Fixture {
  halvane_test::TempDir tmp;
  fs::path home = tmp.root() / "client";
  fs::path share = tmp.root() / "share";
  std::vector<fs::path> files;  // every file the route reads
  std::vector<fs::path> dirs;   // every folder it lists
  std::shared_ptr<halvane::AppState> state;

  Fixture() {
    ::setenv("QUARN_CLIENT_HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", share.c_str(), 1);
    fs::create_directories(share / "applications");
    const fs::path data = tmp.data_dir();
    std::vector<fs::path> plugin_skills;
    for (int i = 0; i < kPlugins; ++i) {
      const std::string id = fmt::format("plugin-{}", i);
      // The manifest's skill path is relative to the plugin folder and must match `dir` below: for
      // i = 2, plugin-2 names skills/skill-2. Doubled braces are literal ones to fmt.
      write(data / "plugins" / id / "plugin.json",
            fmt::format(R"({{"id":"{}","name":"p","description":"d","version":"1.0.0",)"
                        R"("skills":["skills/skill-{}"]}})",
                        id, i));
      const auto dir = data / "plugins" / id / "skills" / fmt::format("skill-{}", i);
      write(dir / "SKILL.md", fmt::format("---\nname: skill-{}\ndescription: d\n---\n{}", i,
                                          std::string(4000, 'x')));
      plugin_skills.push_back(dir);
    }
    // Set before the next call, which takes no path of its own, and after the plugin files are on
    // disk.
    halvane::DATA_DIR.set(data);
    const auto plugins = ca::enabled_plugin_skills();
    for (const auto id : ca::CLIENT_IDS) {
      const auto place = *ca::client_place(id, home);
      // Only folder marks are made here; a mark that is a regular file is left alone.
      for (const auto& mark : place.marks)
        if (!mark.regular_file) fs::create_directories(mark.path);
      if (place.shape == ca::EntryShape::codex_toml)
        write(place.config_path, fmt::format("[mcp_servers.\"halvane\"]\nurl = \"{}\"\n", kUrl));
      else
        (void)(place.shape == ca::EntryShape::opencode
                   ? ca::update_opencode_config(place.config_path, kUrl, false)
                   : ca::update_json_config(place.config_path, kUrl, place.style, false));
      files.push_back(place.config_path);
      // Repeats in `files` are kept: each client with shared skills adds the shared folder again,
      // and each folder adds the plugins' source files again. With three built-in and five plugin
      // skills a folder adds 3 + 5 * 2 = 13 entries, so a client with both folders adds 27 with
      // its configuration.
      std::vector<fs::path> folders = {place.skills_dir};
      if (place.shared_skills) folders.push_back(ca::shared_skills_dir(home));
      for (const auto& folder : folders) {
        (void)ca::sync_skills(folder, false, plugins);
        for (const auto& s : ca::builtin_skills()) files.push_back(folder / s.name / "SKILL.md");
        for (const auto& p : plugins) {
          files.push_back(folder / p.name / "SKILL.md");
          files.push_back(p.dir / "SKILL.md");
        }
      }
    }
    // Every look-up of an application walks both folders.
    for (int i = 0; i < 9; ++i) {
      // Nine rounds of two folders make 18 listings per bare walk.
      dirs.push_back(home / ".local/share/applications");
      dirs.push_back(share / "applications");
    }
    state = halvane_test::make_app_state(tmp);
  }
};

// Built on the first call and shared by both benchmarks, which call it ahead of their timed loops,
// so the setup is not measured and both see the same tree.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ClientsOverview(benchmark::State& st) {
  auto& f = fixture();
  auto service = halvane::routes::app_service(f.state);
  for (auto _ : st) {
    // The request takes the headers by move, so both are made anew in each iteration and their
    // small cost is part of the measured time.
    halvane::http::HeaderMap headers;
    headers.add("Host", "127.0.0.1:8620");
    halvane::http::Request request("GET", "/api/clients", std::move(headers));
    request.set_peer(quarn_core::net::SocketAddress::parse("127.0.0.1:50000"));
    auto reply = halvane_test::run_awaitable(service(request));
    // Checked on every request, so that a quick error reply is not timed as an overview.
    // SkipWithError does not leave the loop by itself, hence the break.
    if (reply.status() != 200) {
      st.SkipWithError("the overview did not answer 200");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ClientsOverview)->Name("clients_overview")->Unit(benchmark::kMicrosecond);

void BM_BareWalk(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    // Sums file sizes and adds one per folder entry; the total only gives the optimizer a result
    // it must keep.
    std::size_t bytes = 0;
    for (const auto& file : f.files) {
      std::error_code ec;
      // This check is the stat half of the work, and a recorded path with no file behind it is
      // skipped.
      if (fs::is_regular_file(file, ec)) bytes += read(file).size();
    }
    for (const auto& dir : f.dirs) {
      std::error_code ec;
      // The error_code forms do not throw: a folder that is missing or fails midway ends its own
      // loop, and the walk goes on with the next.
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++bytes;
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareWalk)->Name("bare_walk")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
