#pragma once
// One running instance per data folder: the first launch listens on an owner-only Unix socket
// in the data folder; a later launch hands its arguments over that socket and ends.
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/hand_over.hpp"

namespace quorix_app::single_instance {

class Listener {
 public:
  using OnLaunch = std::function<void(std::vector<std::string> args)>;
  // Listens for later launches (creating the data folder, owner-only, when it is missing);
  // fails when another instance is listening already (its message says so) or the socket
  // cannot be made.
  static std::expected<std::unique_ptr<Listener>, std::string> start(const std::filesystem::path& data_dir,
                                                                     OnLaunch on_launch);
  ~Listener();  // stops listening, waits for the clients being served, removes the socket file
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // How long one client may take to send its arguments before it is dropped.
  static constexpr int kClientLimitMs = 5000;
  // Clients served at the same time; more are turned away until one is done.
  static constexpr std::size_t kMaxClients = 32;

 private:
  Listener(int fd, int wake_fd, std::filesystem::path path, OnLaunch on_launch);
  void serve();
  void serve_client(int client);
  int fd_;
  int wake_fd_;  // readable once the listener stops; wakes every thread blocked in poll
  std::filesystem::path path_;
  OnLaunch on_launch_;
  std::mutex launch_mutex_;  // handovers are acted on one at a time
  std::mutex clients_mutex_;
  std::condition_variable clients_done_;
  std::size_t clients_ = 0;
  std::thread thread_;
};

}  // namespace quorix_app::single_instance
