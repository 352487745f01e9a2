#include "app/framework/gl_free_views.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

namespace quorix_app::gl_free_views {
namespace {

constexpr std::string_view kDriDir = "/dev/dri";
constexpr std::string_view kRenderPrefix = "renderD";
constexpr unsigned kFirstRenderMinor = 128;  // the kernel numbers render nodes from here

std::optional<unsigned> render_minor(std::string_view name) {
  if (!name.starts_with(kRenderPrefix)) return std::nullopt;
  name.remove_prefix(kRenderPrefix.size());
  unsigned minor = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), minor);
  if (error != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return minor;
}

}  // namespace

std::string render_node(const std::vector<std::string>& dri) {
  std::optional<unsigned> lowest;
  for (const auto& name : dri)
    if (auto minor = render_minor(name); minor && (!lowest || *minor < *lowest)) lowest = minor;
  return std::string(kDriDir) + "/" + std::string(kRenderPrefix) +
         std::to_string(lowest.value_or(kFirstRenderMinor));
}

std::vector<std::pair<std::string, std::string>> variables(std::string node) {
  return {
      // GTK 3: no GLX at display open (GDK then picks its visuals without GL).
      {"GDK_GL", "disable"},
      // WebKit: no DMA-BUF renderer, whose check opens an EGL display and a test context. It
      // would only ever carry composited pages, and no view of ours is composited.
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      // WebKit: the render node named here, instead of one read from an EGL display.
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", std::move(node)},
  };
}

std::vector<std::pair<std::string, std::string>> variables() {
  std::vector<std::string> dri;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kDriDir, error))
    dri.push_back(entry.path().filename().string());
  return variables(render_node(dri));
}

std::vector<std::string> set_unless_set(const std::vector<std::pair<std::string, std::string>>& wanted) {
  std::vector<std::string> set;
  for (const auto& [name, value] : wanted) {
    if (std::getenv(name.c_str())) continue;
    if (::setenv(name.c_str(), value.c_str(), 0) == 0) set.push_back(name);
  }
  return set;
}

void take_back(const std::vector<std::string>& names) {
  for (const auto& name : names) ::unsetenv(name.c_str());
}

}  // namespace quorix_app::gl_free_views
