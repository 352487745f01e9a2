#pragma once
// The desktop's windows: one GTK toplevel with a WebKit view per row of the window table, created
// hidden at start-up, each showing its page from the bridge. GTK's main loop owns the thread that
// called `init`; every change from elsewhere is posted to it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/framework/desktop_shell.hpp"
#include "app/framework/window_host.hpp"

namespace quorix_app::gtk_host {

// Opens the display through GTK on this thread, which from then on belongs to GTK. False (and
// nothing changed) when there is no display to open.
bool init();

using HostOptions = desktop::HostOptions;

class GtkWindows final : public desktop::Windows {
 public:
  // Builds every window of `records` (on the GTK thread) and attaches itself to them.
  GtkWindows(WindowHost& records, HostOptions options);
  ~GtkWindows() override;
  GtkWindows(const GtkWindows&) = delete;
  GtkWindows& operator=(const GtkWindows&) = delete;

  void load_pages() override;

  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void focus(std::string_view label) override;
  void unminimize(std::string_view label) override;
  void move(std::string_view label, double x, double y) override;
  void resize(std::string_view label, double width, double height) override;
  void set_always_on_top(std::string_view label, bool on_top) override;
  void set_skip_taskbar(std::string_view label, bool skip) override;
  void set_title(std::string_view label, const std::string& title) override;
  void set_ignore_cursor_events(std::string_view label, bool ignore) override;
  void start_dragging(std::string_view label) override;
  double scale_factor(std::string_view label) override;
  void use_activation_token(const std::string& token) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs `task` on the GTK thread (at once when called there).
void post(std::function<void()> task);
// Runs `task` on the GTK thread once the current event is handled.
void post_later(std::function<void()> task);
// Runs GTK's main loop on this thread until `quit`.
void run_main_loop();
void quit_main_loop();

}  // namespace quorix_app::gtk_host
