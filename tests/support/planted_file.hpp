#pragma once
// What another program may leave under the name of a file we read: a pipe nobody writes, a
// link to an endless device, or a well-formed file padded far past any size we write. Readers
// must answer at once for each, neither waiting on the pipe nor taking the rest in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorix_test {

enum class Planted { Fifo, DeviceLink, Padded };

inline const char* planted_name(Planted kind) {
  switch (kind) {
    case Planted::Fifo:
      return "a pipe nobody writes";
    case Planted::DeviceLink:
      return "a link to /dev/zero";
    case Planted::Padded:
      return "a well-formed file padded past its limit";
  }
  return "";
}

// Replaces `path` with `kind`; `well_formed` is what a padded file starts with, `padded_size`
// its whole size.
inline bool plant(const std::filesystem::path& path, Planted kind, std::string_view well_formed = {},
                  std::size_t padded_size = 0) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  switch (kind) {
    case Planted::Fifo:
      return ::mkfifo(path.c_str(), 0600) == 0;
    case Planted::DeviceLink:
      std::filesystem::create_symlink("/dev/zero", path, ec);
      return !ec;
    case Planted::Padded: {
      std::ofstream out(path, std::ios::binary);
      out << well_formed
          << std::string(padded_size > well_formed.size() ? padded_size - well_formed.size() : 0, ' ');
      return static_cast<bool>(out);
    }
  }
  return false;
}

// Runs `read` and gives its result when it answered within `limit`. A reader stuck on a pipe is
// let go by a writer that comes and goes (and a writer by a reader), so a failing reader ends the
// test instead of holding it.
template <typename Read>
auto answered_within(const std::filesystem::path& path, Read read,
                     std::chrono::milliseconds limit = std::chrono::seconds(10))
    -> std::optional<decltype(read())> {
  auto pending = std::async(std::launch::async, std::move(read));
  if (pending.wait_for(limit) != std::future_status::ready) {
    int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    // The same for a writer stuck in open(): a reader that comes and goes.
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (reader >= 0) ::close(reader);
    pending.wait();
    return std::nullopt;
  }
  return pending.get();
}

}  // namespace quorix_test
