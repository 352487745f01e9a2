#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/runtime/logging.hpp"
#include "core/serde/json_tree.hpp"

namespace quorix_app::single_instance {
namespace {

namespace log = quorix_core::runtime::log;
constexpr std::string_view kTarget = "quorix_app";
// A handover is a few hundred bytes; anything much larger is not from us.
constexpr std::size_t kMaxMessage = 1 << 20;

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to a line feed.
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buf[4096];
  while (out.size() < kMaxMessage) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  }
  return std::nullopt;
}

int connect_to(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_timeouts(fd, 5);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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

}  // namespace

std::filesystem::path socket_path(const std::filesystem::path& data_dir) { return data_dir / "single-instance.sock"; }

bool hand_over(const std::filesystem::path& data_dir, const std::vector<std::string>& args) {
  int fd = connect_to(socket_path(data_dir));
  if (fd < 0) return false;
  bool ok = write_all(fd, nlohmann::json(args).dump() + "\n");
  auto reply = ok ? read_line(fd) : std::nullopt;
  ::close(fd);
  return reply && *reply == "ok";
}

std::expected<std::unique_ptr<Listener>, std::string> Listener::start(const std::filesystem::path& data_dir,
                                                                      OnLaunch on_launch) {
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
  if (bound != 0 || ::listen(fd, 8) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected("listen on " + path.string() + ": " + err);
  }
  ::chmod(path.c_str(), 0600);
  return std::unique_ptr<Listener>(new Listener(fd, path, std::move(on_launch)));
}

Listener::Listener(int fd, std::filesystem::path path, OnLaunch on_launch)
    : fd_(fd), path_(std::move(path)), on_launch_(std::move(on_launch)) {
  thread_ = std::thread([this] { serve(); });
}

Listener::~Listener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void Listener::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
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
    set_timeouts(client, 5);
    auto line = read_line(client);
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
    write_all(client, valid ? "ok\n" : "error\n");
    ::close(client);
    if (!line) continue;  // a launch that only checked whether we are here
    if (!valid) {
      log::warn(kTarget, "[single-instance] ignored a malformed handover");
      continue;
    }
    try {
      on_launch_(std::move(args));
    } catch (const std::exception& e) {
      log::error(kTarget, "[single-instance] handling a second launch failed: {}", e.what());
    }
  }
}

}  // namespace quorix_app::single_instance
