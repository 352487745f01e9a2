#include "app/context/settings.hpp"

namespace quorix_app::context {

AppSettings build_app_settings(UpdaterSettings updater) {
  AppSettings s;
  s.plugins.deep_link.desktop_schemes = {"quorix"};
  s.plugins.updater = std::move(updater);
  s.security.local_file_scope.allow = {"$HOME/.quorix/cache/**", "$HOME/.quorix/meetings/**"};
  s.dev.dev_server_url = "http://127.0.0.1:5173/";
  s.dev.frontend_dist = "frontend/dist";
  s.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  return s;
}

}  // namespace quorix_app::context
