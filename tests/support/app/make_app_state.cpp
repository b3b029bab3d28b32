#include "support/app/make_app_state.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "server/app/build_app.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane_test {
namespace {

std::shared_ptr<halvane::AppState> build(const std::filesystem::path& data_dir,
                                         const AppStateOptions& options) {
  halvane::runtime::AppSetup setup;
  setup.clock = options.clock;
  auto built = halvane::runtime::build_state(data_dir, options.bound, options.run_mode, setup);
  // Every store falls back rather than fail; a failure is a fault of the builder.
  if (!built) throw std::runtime_error("make_app_state: " + built.error().joined());
  if (!options.program_engines) {
    // The history engine stays the program's own; alarms and equipment
    // statistics are left to the tests that ask for them.
    (*built)->runtime->alarms.install(nullptr);
    (*built)->runtime->oee.install(nullptr);
  }
  return std::move(*built);
}

// One folder per process, made on first use.
class ProcessDataDir {
 public:
  ProcessDataDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "halvane-routing-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~ProcessDataDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ProcessDataDir(const ProcessDataDir&) = delete;
  ProcessDataDir& operator=(const ProcessDataDir&) = delete;
  [[nodiscard]] std::filesystem::path data_dir() const { return root_ / "data"; }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::shared_ptr<halvane::AppState> make_app_state(const TempDir& dir, AppStateOptions options) {
  return build(options.data_dir.value_or(dir.data_dir()), options);
}

std::shared_ptr<const halvane::AppState> routing_state() {
  static const ProcessDataDir dir;
  return build(dir.data_dir(), {});
}

}  // namespace halvane_test
