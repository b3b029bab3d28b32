/*
 * Builds the tree, then moves HOME and the working directory into it, and undoes both before
 * removing it. Both belong to the whole process, so two live objects must be destroyed in reverse
 * order of creation.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace halvane_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "halvane-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the string then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(data_dir());
  fs::create_directories(home());
  fs::create_directories(work());
  if (const char* h = std::getenv("HOME")) old_home_ = h;
  setenv("HOME", home().c_str(), 1);
  old_cwd_ = fs::current_path();
  fs::current_path(work());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::current_path(old_cwd_, ec);
  if (old_home_)
    setenv("HOME", old_home_->c_str(), 1);
  else
    unsetenv("HOME");
  // Gives the owner full rights on the root again, since a test that took them away would block
  // the removal.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

fs::path TempDir::write(const fs::path& rel, std::string_view text) const {
  const fs::path p = root_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return p;
}

std::string TempDir::read(const fs::path& rel) const {
  std::ifstream in(root_ / rel, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace halvane_test
