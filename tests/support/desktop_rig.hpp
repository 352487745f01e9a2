#pragma once
// The headless desktop the platform tests run on: a private sound server with a pipe
// microphone, a private X server, a private session bus with the accessibility bus, and a
// GTK window whose entry and text view report their text. Instead of the X server it can run
// a headless Wayland compositor (sway, as the unprivileged user nobody, since it refuses root),
// with XWayland beside it on request; the GTK window then is a Wayland client. Each piece is
// started on request in a temporary folder, and everything the rig started is killed when it
// goes, whatever the test did. The machine's own display, sound server and buses are never
// touched: while a rig lives, this process's DISPLAY, WAYLAND_DISPLAY, PULSE_SERVER and
// DBUS_SESSION_BUS_ADDRESS point at the rig (or are unset where the rig has no such piece).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_home.hpp"

namespace quorix_test {

// A child started in its own process group, killed with its whole group on destruction. It
// also dies with the thread that started it, so a crashed test leaves nothing behind.
class RigProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // set on top of this process's environment
    std::vector<std::string> unset_env;
    std::filesystem::path log_file;  // standard error (and output unless piped)
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    int pass_fd = -1;  // becomes the child's fd 3
  };
  RigProcess(std::vector<std::string> argv, const Options& options);
  ~RigProcess();
  RigProcess(const RigProcess&) = delete;
  RigProcess& operator=(const RigProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  // Exit status (or 128 + signal) once ended within `limit`; none while it runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void kill_group();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end (at most `limit`) and returns its exit status and standard output.
struct RunResult {
  int status = -1;
  std::string out;
};
RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

class DesktopRig {
 public:
  struct Options {
    bool sound = false;  // private PulseAudio: null sink, pipe source (s16le 16 kHz mono)
    bool x = false;      // private Xvfb 1920x1080x24
    bool bus = false;    // private session bus (the accessibility bus is activated from it)
    bool field = false;  // the GTK window (needs a display and bus)
    // Headless sway instead of Xvfb: the GTK window runs on Wayland, and the seat has one lasting
    // virtual keyboard (without a keyboard a headless seat focuses no window).
    bool wayland = false;
    bool xwayland = false;  // sway's XWayland beside it: DISPLAY names it (started at first use)
    std::vector<std::string> field_labels;  // large label lines shown above the entry
    std::string field_title = "Quorix rig field";
    bool field_accessible = true;   // false: the window stays off the accessibility bus
    bool field_large_text = false;  // the entry and the text view in the labels' large font
    bool field_menu_bar = false;    // a menu bar: "File" (New, Quit), "Edit" (Copy insensitive, Paste)
    bool field_dock = false;        // a panel window: "Files", "Terminal", a separator, "Trash"

    static Options sound_only() {
      Options o;
      o.sound = true;
      return o;
    }
    // X server, bus and the GTK window, with optional label lines above its fields.
    static Options window(std::vector<std::string> labels = {}) {
      Options o;
      o.field = true;
      o.field_labels = std::move(labels);
      return o;
    }
    // Headless sway, bus and the GTK window on Wayland.
    static Options wayland_window(bool with_xwayland = false) {
      Options o;
      o.field = true;
      o.wayland = true;
      o.xwayland = with_xwayland;
      return o;
    }
  };
  // Throws std::runtime_error naming the piece that failed to start.
  explicit DesktopRig(Options options);
  ~DesktopRig();
  DesktopRig(const DesktopRig&) = delete;
  DesktopRig& operator=(const DesktopRig&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::chrono::milliseconds startup_time() const { return startup_time_; }
  std::map<std::string, std::string> client_env() const;

  // Sound.
  std::string pulse_server() const { return "unix:" + (dir() / "native").string(); }
  std::string pipe_source_name() const { return "rig_mic"; }
  std::string null_sink_name() const { return "rig_speaker"; }
  // Writes raw s16le bytes into the pipe source; with `real_time` in 20 ms chunks at the
  // pace a microphone would deliver them.
  void write_mic(const std::string& bytes, bool real_time);
  // Ends the sound server at once, as a crash would.
  void kill_sound_server();
  // Speech for `text` as s16le 16 kHz mono, generated now with espeak-ng and sox.
  std::string speech(const std::string& text);

  // X server.
  const std::string& display() const { return display_; }

  // Bus.
  const std::string& bus_address() const { return bus_address_; }

  // Wayland compositor: the absolute path of its socket (what WAYLAND_DISPLAY holds).
  const std::string& wayland_display() const { return wayland_display_; }
  // Sway's IPC: one request of `type` (0 run command, 4 get_tree, 100 get_inputs, 101 get_seats)
  // and its answer.
  nlohmann::json sway_request(uint32_t type, const std::string& payload = "");
  // Runs sway commands ("[pid=42] focus"); throws unless every one succeeded.
  void sway_command(const std::string& command);
  // The pid of the window sway has focused; none when no window has the focus.
  std::optional<pid_t> sway_focused_pid();
  // Sway's debug log so far (it names each layer surface created and destroyed).
  std::string sway_log() const;

  // The GTK window.
  unsigned long field_window() const { return field_xid_; }  // its X window; 0 on Wayland
  pid_t field_pid() const { return field_pid_; }
  std::string field_prgname() const { return "quorix-rig-field"; }
  // Sends a command line to the window ({"focus": "entry"}, {"entry": "..."}) and waits for
  // its acknowledgement.
  void field_command(const nlohmann::json& command);
  // A permission from the desktop to hand the focus to another application, asked for by the
  // window as a launcher would (see gtk_field.py); empty when the desktop gave none.
  std::string field_activation_token();
  // Gives the window the input focus (X: there is no window manager; Wayland: through sway) and
  // waits until it has it.
  void focus_field_window();
  // Gives the X input focus to the root window: no application is in front.
  void focus_root();
  // Waits until the window reports a text for which `accept(entry, view)` holds; the last
  // report (or none) comes back either way.
  std::optional<std::pair<std::string, std::string>> wait_field_text(
      const std::function<bool(const std::string&, const std::string&)>& accept,
      std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void start_sound();
  void start_x();
  void start_sway();
  void start_bus();
  void start_field();
  void read_field_output();
  std::optional<nlohmann::json> wait_field_event(const std::string& event, std::chrono::milliseconds limit);
  void set_env(const std::string& name, const std::optional<std::string>& value);
  void shutdown();

  Options options_;
  TempDir dir_;
  std::chrono::milliseconds startup_time_{0};
  std::map<std::string, std::optional<std::string>> saved_env_;
  std::unique_ptr<RigProcess> pulse_, xvfb_, sway_, keyboard_holder_, bus_, field_;
  int mic_fd_ = -1;
  std::string display_;
  std::filesystem::path sway_dir_;  // sway's own runtime folder, owned by nobody
  std::string wayland_display_;
  std::string sway_ipc_;
  std::string bus_address_;
  unsigned long field_xid_ = 0;
  pid_t field_pid_ = -1;
  std::thread field_reader_;
  std::mutex field_mutex_;
  std::condition_variable field_changed_;
  std::deque<nlohmann::json> field_events_;
  std::optional<std::pair<std::string, std::string>> field_text_;
  bool field_closed_ = false;
};

}  // namespace quorix_test
