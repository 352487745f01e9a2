#pragma once
// One running instance per data folder: the first launch listens on an owner-only Unix socket
// in the data folder; a later launch hands its arguments over that socket and ends.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorix_app::single_instance {

std::filesystem::path socket_path(const std::filesystem::path& data_dir);

// Sends `args` to the running instance. True when one received them.
bool hand_over(const std::filesystem::path& data_dir, const std::vector<std::string>& args);

class Listener {
 public:
  using OnLaunch = std::function<void(std::vector<std::string> args)>;
  // Listens for later launches; fails when another instance is listening already (its
  // message says so) or the socket cannot be made.
  static std::expected<std::unique_ptr<Listener>, std::string> start(const std::filesystem::path& data_dir,
                                                                     OnLaunch on_launch);
  ~Listener();  // stops listening and removes the socket file
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  Listener(int fd, std::filesystem::path path, OnLaunch on_launch);
  void serve();
  int fd_;
  std::filesystem::path path_;
  OnLaunch on_launch_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorix_app::single_instance
