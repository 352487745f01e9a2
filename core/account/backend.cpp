#include "core/account/backend.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/runtime/clock.hpp"

namespace quorix_core::account {
namespace {

std::mutex base_mutex;
std::optional<std::string> base_url;

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string api_base_url() {
  std::lock_guard lock(base_mutex);
  if (!base_url) {
    const char* env = std::getenv(kApiBaseUrlEnv);
    base_url = trim_trailing_slashes(env && *env ? env : kDefaultApiBaseUrl);
  }
  return *base_url;
}

void set_api_base_url(std::string url) {
  std::lock_guard lock(base_mutex);
  base_url = trim_trailing_slashes(std::move(url));
}

net::HttpClient backend_http_client() {
  static const net::HttpClient client([] {
    net::HttpClientOptions options;
    options.connect_timeout = kBackendConnectTimeout;
    options.timeout = kBackendTimeout;
    options.idle_timeout = kBackendTimeout;
    return options;
  }());
  return client;
}

double now_unix_seconds_f() {
  using namespace std::chrono;
  const auto since = runtime::clock().wall_now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace quorix_core::account
