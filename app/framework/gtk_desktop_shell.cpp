// The entry point of the desktop library: the GTK windows and tray behind desktop::Shell.
#include <memory>

#include "app/framework/desktop_shell.hpp"
#include "app/framework/gtk_tray.hpp"
#include "app/framework/gtk_window_host.hpp"

namespace quorix_app::gtk_host {
namespace {

class Tray final : public desktop::StatusIcon {
 public:
  explicit Tray(std::unique_ptr<StatusTray> tray) : tray_(std::move(tray)) {}
  void set_menu(std::vector<platform::MenuItem> menu) override { tray_->set_menu(std::move(menu)); }

 private:
  std::unique_ptr<StatusTray> tray_;
};

class GtkShell final : public desktop::Shell {
 public:
  bool init() override { return gtk_host::init(); }
  std::unique_ptr<desktop::Windows> make_windows(WindowHost& records, desktop::HostOptions options) override {
    return std::make_unique<GtkWindows>(records, std::move(options));
  }
  std::unique_ptr<desktop::StatusIcon> start_status_icon(std::string_view id, std::string_view title,
                                                         const std::filesystem::path& icon_theme_path,
                                                         std::string_view icon_name, Chosen chosen) override {
    return std::make_unique<Tray>(
        StatusTray::start(id, title, icon_theme_path, icon_name, std::move(chosen)));
  }
  void run_main_loop() override { gtk_host::run_main_loop(); }
};

}  // namespace
}  // namespace quorix_app::gtk_host

extern "C" __attribute__((visibility("default"))) quorix_app::desktop::Shell* quorix_desktop_shell() {
  static quorix_app::gtk_host::GtkShell shell;
  return &shell;
}
