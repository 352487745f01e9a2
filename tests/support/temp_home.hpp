#pragma once
// Gives a test its own HOME (and so its own data folder) in a fresh temporary folder.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorix_test {

// A temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (or unsets it, for no value) for the object's lifetime and puts
// the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Points HOME (and XDG_CONFIG_HOME below it) at a fresh folder for the test's duration and
// puts them back afterwards.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& home() const { return dir_->path(); }
  // The data folder the system uses under this HOME.
  std::filesystem::path data_dir() const { return home() / ".quorix"; }

 private:
  std::optional<TempDir> dir_;
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> xdg_env_;
};

}  // namespace quorix_test
