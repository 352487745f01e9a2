#include "tests/support/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quorix_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorix-test-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempHomeTest::SetUp() {
  dir_.emplace();
  if (const char* home = std::getenv("HOME")) saved_home_ = home;
  setenv("HOME", dir_->path().c_str(), 1);
}

void TempHomeTest::TearDown() {
  if (saved_home_) {
    setenv("HOME", saved_home_->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  dir_.reset();
}

}  // namespace quorix_test
