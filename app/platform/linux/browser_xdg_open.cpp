#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/platform/browser.hpp"
#include "core/runtime/atomic_file.hpp"

extern char** environ;

namespace quorix_app::platform {
namespace {

bool web_address(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

class XdgOpenBrowser final : public BrowserOpener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    if (!web_address(url)) return std::unexpected("refusing to open a non-web address");
    std::string program = "xdg-open";
    std::string target = url;
    std::vector<char*> argv = {program.data(), target.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
      return std::unexpected(
          quorix_core::runtime::os_error_text(std::error_code(rc, std::system_category())));
    // The opener hands the page to the browser and exits; reap it without holding the caller.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return {};
  }
};

}  // namespace

std::shared_ptr<BrowserOpener> system_browser() { return std::make_shared<XdgOpenBrowser>(); }

}  // namespace quorix_app::platform
