#include "app/commands/avatar_cache/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/commands/avatar_cache/cache.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/atomic_file.hpp"

namespace quorix_app::commands::avatar_cache {

namespace fs = std::filesystem;
namespace net = quorix_core::net;
namespace rt = quorix_core::runtime;
using boost::asio::awaitable;

namespace {

// One lock per destination, alive while some download holds or awaits it.
std::shared_ptr<rt::AsyncMutex> destination_lock(const fs::path& dest) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<rt::AsyncMutex>> locks;
  std::lock_guard guard(mutex);
  for (auto it = locks.begin(); it != locks.end();) {
    if (it->second.expired())
      it = locks.erase(it);
    else
      ++it;
  }
  auto& slot = locks[dest.lexically_normal().string()];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<rt::AsyncMutex>();
    slot = lock;
  }
  return lock;
}

class OutFile {
 public:
  ~OutFile() { close(); }
  int open(const fs::path& p) {
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd_ < 0 ? errno : 0;
  }
  // Writes everything; a write cut by a signal is retried, one that takes no byte fails.
  int write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return EIO;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

std::mutex download_limits_mutex;
DownloadLimits download_limits_value;

}  // namespace

DownloadLimits download_limits() {
  std::lock_guard lock(download_limits_mutex);
  return download_limits_value;
}

void set_download_limits(DownloadLimits limits) {
  std::lock_guard lock(download_limits_mutex);
  download_limits_value = limits;
}

fs::path downloading_path(const fs::path& dest) {
  fs::path tmp = dest;
  tmp.replace_extension("downloading");
  return tmp;
}

awaitable<std::expected<DownloadResult, std::string>> download_to(net::HttpClient client, std::string url,
                                                                  fs::path dest, DownloadTexts texts,
                                                                  std::function<void(std::size_t)> on_data) {
  const bool refresh = texts == DownloadTexts::Refresh;
  auto lock = destination_lock(dest);
  auto locking = lock->lock();
  auto guard = co_await std::move(locking);
  if (present(dest)) co_return DownloadResult{true, 0};

  const fs::path tmp = downloading_path(dest);
  const DownloadLimits limits = download_limits();
  auto too_large = [&] {
    return "download " + url + ": body larger than " + std::to_string(limits.max_bytes) + " bytes";
  };
  net::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::milliseconds(0);
  request.connect_timeout = limits.connect;
  request.idle_timeout = limits.idle;
  auto opening = client.open(std::move(request));
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected("download " + url + ": " + stream.error().text());
  if (stream->status() < 200 || stream->status() > 299)
    co_return std::unexpected("download " + url + ": HTTP " + net::status_text(stream->status()));
  // An announced length past the limit is refused before a byte is written.
  if (auto length = stream->headers().get("content-length")) {
    std::uint64_t announced = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && end == length->data() + length->size() && announced > limits.max_bytes))
      co_return std::unexpected(too_large());
  }
  OutFile file;
  if (int err = file.open(tmp); err != 0)
    co_return std::unexpected((refresh ? "write " : "create ") + tmp.string() + ": " +
                              rt::os_error_text(err));

  DownloadResult result;
  for (;;) {
    auto reading = stream->next();
    auto frame = co_await std::move(reading);
    if (!frame) {
      co_return std::unexpected(refresh ? "read " + url + ": " + frame.error().text()
                                        : "read chunk: " + frame.error().text());
    }
    if (!*frame) break;
    const std::string& data = **frame;
    if (data.empty()) continue;
    if (data.size() > limits.max_bytes - result.bytes) {
      file.close();
      std::error_code ignored;
      fs::remove(tmp, ignored);
      co_return std::unexpected(too_large());
    }
    if (int err = file.write_all(data); err != 0) {
      co_return std::unexpected(refresh ? "write " + tmp.string() + ": " + rt::os_error_text(err)
                                        : "write chunk: " + rt::os_error_text(err));
    }
    result.bytes += data.size();
    if (on_data) on_data(data.size());
  }
  if (int err = file.close(); err != 0) {
    co_return std::unexpected(refresh ? "write " + tmp.string() + ": " + rt::os_error_text(err)
                                      : "write chunk: " + rt::os_error_text(err));
  }
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (ec) co_return std::unexpected("rename: " + rt::os_error_text(ec));
  co_return result;
}

}  // namespace quorix_app::commands::avatar_cache
