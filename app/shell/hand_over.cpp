#include "app/shell/hand_over.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/text/utf8.hpp"

namespace quorix_app::single_instance {

namespace wire {

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

bool wait_ready(int fd, short events, int wake_fd, Deadline deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (wake_fd >= 0 && p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

bool write_all(int fd, const std::string& data, int wake_fd, Deadline deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (!wait_ready(fd, POLLOUT, wake_fd, deadline)) return false;
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<std::string, LineError> read_line(int fd, int wake_fd, Deadline deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN, wake_fd, deadline)) return std::unexpected(LineError::failed);
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::unexpected(LineError::failed);
    const std::size_t searched = out.size();
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n', searched); nl != std::string::npos) {
      if (nl > kMaxHandOver) return std::unexpected(LineError::too_long);
      return out.substr(0, nl);
    }
    if (out.size() > kMaxHandOver) return std::unexpected(LineError::too_long);
  }
}

int connect_to(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A local stream connect completes at once or fails; it never waits for the peer to accept.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace wire

namespace {

// How long a later launch waits for the running instance to take its arguments.
constexpr auto kHandOverLimit = std::chrono::seconds(5);

// JSON text must be UTF-8: a broken argument keeps its readable parts.
std::vector<std::string> as_utf8(const std::vector<std::string>& args, bool& replaced) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (quorix_core::text::is_valid_utf8(a)) {
      out.push_back(a);
    } else {
      out.push_back(quorix_core::text::from_utf8_lossy(a));
      replaced = true;
    }
  }
  return out;
}

}  // namespace

std::filesystem::path socket_path(const std::filesystem::path& data_dir) {
  return data_dir / "single-instance.sock";
}

HandOverResult hand_over(const std::filesystem::path& data_dir, const std::vector<std::string>& args) {
  HandOverResult result;
  const std::string message = nlohmann::json(as_utf8(args, result.replaced_broken_text)).dump();
  if (message.size() > kMaxHandOver) {
    result.outcome = HandOver::too_large;
    return result;
  }
  int fd = wire::connect_to(socket_path(data_dir));
  if (fd < 0) return result;
  const wire::Deadline deadline = std::chrono::steady_clock::now() + kHandOverLimit;
  // Even when the instance stopped reading, its reply may say why.
  (void)wire::write_all(fd, message + "\n", -1, deadline);
  auto reply = wire::read_line(fd, -1, deadline);
  ::close(fd);
  if (reply && *reply == "ok") result.outcome = HandOver::delivered;
  if (reply && *reply == "too-large") result.outcome = HandOver::too_large;
  return result;
}

std::optional<int> finish_hand_over(const HandOverResult& result) {
  if (result.replaced_broken_text)
    std::fputs(
        "quorix: [single-instance] an argument is not UTF-8; it is handed over with U+FFFD for its broken "
        "bytes\n",
        stderr);
  switch (result.outcome) {
    case HandOver::delivered:
      return 0;
    case HandOver::too_large:
      std::fprintf(stderr,
                   "Quorix is already running, and these arguments are too large to hand over to it (more "
                   "than %zu bytes); nothing was handed over\n",
                   kMaxHandOver);
      return kUsageError;
    case HandOver::failed:
      break;
  }
  return std::nullopt;
}

}  // namespace quorix_app::single_instance
