#include "platform/open_path.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace quarn_platform {
namespace {

std::unexpected<std::error_code> failed(int code) {
  return std::unexpected(std::error_code(code, std::generic_category()));
}

// The file actions of one spawn, freed on every path out.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Started spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  FileActions actions;
  if (!actions.ok()) return failed(ENOMEM);
  if (int rc = posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
      rc != 0)
    return failed(rc);
  if (int rc = posix_spawn_file_actions_adddup2(actions.get(), 1, 2); rc != 0) return failed(rc);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Sockets are opened without close-on-exec; a file browser started by the
  // opener would otherwise hold the listening port after the server ends.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0)
    return failed(rc);
#endif

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
      rc != 0)
    return failed(rc);

  try {
    std::thread(reap, pid).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child runs on and stays a zombie until exit.
  }
  return {};
}

Started open_path(const std::filesystem::path& folder) {
  return spawn_detached(std::string(kFolderOpener), {folder.native()});
}

}  // namespace quarn_platform
