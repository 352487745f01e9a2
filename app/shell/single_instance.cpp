#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/runtime/logging.hpp"
#include "core/serde/json_tree.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::single_instance {
namespace {

namespace log = quorix_core::runtime::log;
using namespace wire;
constexpr std::string_view kSingleInstanceLog = "quorix_app";

// Serialises the check-and-listen of two launches that start at the same moment.
class StartLock {
 public:
  explicit StartLock(const std::filesystem::path& data_dir) {
    fd_ = ::open((data_dir / "single-instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StartLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// The check runs before anything else has made the data folder on a first start.
void ensure_data_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  if (std::filesystem::exists(data_dir, ec)) return;
  if (std::filesystem::create_directories(data_dir, ec))
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
}

}  // namespace

std::expected<std::unique_ptr<Listener>, std::string> Listener::start(const std::filesystem::path& data_dir,
                                                                      OnLaunch on_launch) {
  ensure_data_dir(data_dir);
  StartLock guard(data_dir);
  auto path = socket_path(data_dir);
  if (int probe = connect_to(path); probe >= 0) {
    ::close(probe);
    return std::unexpected(std::string("another instance is running"));
  }
  sockaddr_un addr;
  if (!make_address(path, addr)) return std::unexpected("socket path too long: " + path.string());
  // Nothing answers on it: a file left by an instance that ended without cleaning up.
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // Owner-only from the moment it exists: other users must not hand us links.
  mode_t old = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 16) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected("listen on " + path.string() + ": " + err);
  }
  ::chmod(path.c_str(), 0600);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected("eventfd: " + err);
  }
  return std::unique_ptr<Listener>(new Listener(fd, wake, path, std::move(on_launch)));
}

Listener::Listener(int fd, int wake_fd, std::filesystem::path path, OnLaunch on_launch)
    : fd_(fd), wake_fd_(wake_fd), path_(std::move(path)), on_launch_(std::move(on_launch)) {
  thread_ = std::thread([this] { serve(); });
}

Listener::~Listener() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  {
    std::unique_lock lock(clients_mutex_);
    clients_done_.wait(lock, [this] { return clients_ == 0; });
  }
  ::close(fd_);
  ::close(wake_fd_);
  ::unlink(path_.c_str());
}

void Listener::serve() {
  for (;;) {
    // Sleeps until a client connects or the listener stops: an idle instance never wakes.
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::error(kSingleInstanceLog, "[single-instance] poll failed: {}", std::strerror(errno));
      return;
    }
    if (p[1].revents) return;
    if (!p[0].revents) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Only the same user may hand over a launch (the socket is owner-only; this holds even if
    // its mode were changed).
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(client);
      continue;
    }
    {
      std::lock_guard lock(clients_mutex_);
      if (clients_ >= kMaxClients) {
        ::close(client);
        continue;
      }
      ++clients_;
    }
    // Each client on its own thread with its own time limit: a silent one delays nobody.
    try {
      std::thread([this, client] {
        serve_client(client);
        std::lock_guard lock(clients_mutex_);
        --clients_;
        clients_done_.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      log::error(kSingleInstanceLog, "[single-instance] cannot serve a client: {}", e.what());
      ::close(client);
      std::lock_guard lock(clients_mutex_);
      --clients_;
      clients_done_.notify_all();
    }
  }
}

void Listener::serve_client(int client) {
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientLimitMs);
  auto line = read_line(client, wake_fd_, deadline);
  if (!line && line.error() == LineError::too_long) {
    // Said plainly, so that the launch can tell its user instead of waiting for nothing.
    write_all(client, "too-large\n", wake_fd_, deadline);
    ::close(client);
    log::warn(kSingleInstanceLog, "[single-instance] refused a handover of more than {} bytes", kMaxHandOver);
    return;
  }
  std::vector<std::string> args;
  bool valid = false;
  if (line) {
    auto parsed = quorix_core::serde::parse_json_tree(*line);
    const auto doc = parsed ? std::move(*parsed) : nlohmann::json();
    if (doc.is_array()) {
      valid = true;
      for (const auto& a : doc) {
        if (!a.is_string()) {
          valid = false;
          break;
        }
        args.push_back(a.get<std::string>());
      }
    }
  }
  if (line) write_all(client, valid ? "ok\n" : "error\n", wake_fd_, deadline);
  ::close(client);
  if (!line) return;  // a launch that only checked whether we are here, or a silent client
  if (!valid) {
    log::warn(kSingleInstanceLog, "[single-instance] ignored a malformed handover");
    return;
  }
  std::lock_guard lock(launch_mutex_);
  try {
    on_launch_(std::move(args));
  } catch (const std::exception& e) {
    log::error(kSingleInstanceLog, "[single-instance] handling a second launch failed: {}", e.what());
  }
}

}  // namespace quorix_app::single_instance
