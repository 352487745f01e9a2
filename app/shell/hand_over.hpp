#pragma once
// A later launch's side of the single-instance channel: it hands its arguments to the running
// instance over the owner-only socket in the data folder. Free of the application's libraries,
// because the launcher that a desktop key binding runs on every press and release uses it.
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix_app::single_instance {

std::filesystem::path socket_path(const std::filesystem::path& data_dir);

// The most a handover may carry: its JSON text, one line. Far beyond any real launch.
inline constexpr std::size_t kMaxHandOver = std::size_t{1} << 20;

enum class HandOver {
  delivered,
  too_large,  // more than kMaxHandOver: nothing was sent
  failed,     // no instance took them
};

struct HandOverResult {
  HandOver outcome = HandOver::failed;
  // An argument was not UTF-8 and travelled with U+FFFD in place of each broken sequence (the
  // handover is JSON text).
  bool replaced_broken_text = false;
};

// Sends `args` to the running instance and waits (at most 5 s) for its answer.
HandOverResult hand_over(const std::filesystem::path& data_dir, const std::vector<std::string>& args);

// The exit status of a launch that is done once `result` is known (0 when delivered, the usage
// error when too large, after telling the user so on standard error); none when no instance
// took the arguments and this launch must start the application itself.
std::optional<int> finish_hand_over(const HandOverResult& result);

// The launcher adds "--activation-token=<token>" to what it hands over when the desktop gave the
// launch a permission to take the focus (XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on
// X11): the running instance then brings its hub forward with it.
inline constexpr std::string_view kActivationTokenOption = "--activation-token=";

// The exit status of a launch whose arguments are wrong.
inline constexpr int kUsageError = 2;

// The socket's line protocol, shared with the listening side.
namespace wire {

using Deadline = std::chrono::steady_clock::time_point;

bool make_address(const std::filesystem::path& path, sockaddr_un& addr);
// A connected stream socket to `path`, or -1.
int connect_to(const std::filesystem::path& path);
// Waits until `fd` is ready for `events`, the deadline passes or `wake_fd` (when not -1)
// becomes readable. True only for the first.
bool wait_ready(int fd, short events, int wake_fd, Deadline deadline);
bool write_all(int fd, const std::string& data, int wake_fd, Deadline deadline);

enum class LineError { failed, too_long };
// Reads up to a line feed, within the deadline; a line over kMaxHandOver is too long.
std::expected<std::string, LineError> read_line(int fd, int wake_fd, Deadline deadline);

}  // namespace wire

}  // namespace quorix_app::single_instance
