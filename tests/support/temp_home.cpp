#include "tests/support/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quorix_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorix-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void TempHomeTest::SetUp() {
  dir_.emplace();
  home_env_.emplace("HOME", dir_->path().string());
  // The desktop's per-user files (the autostart entry) stay in the temporary folder too.
  xdg_env_.emplace("XDG_CONFIG_HOME", (dir_->path() / ".config").string());
}

void TempHomeTest::TearDown() {
  xdg_env_.reset();
  home_env_.reset();
  dir_.reset();
}

}  // namespace quorix_test
