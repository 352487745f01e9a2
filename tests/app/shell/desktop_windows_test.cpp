// The real executable started as a desktop application on the rig (X server, session bus with a
// status-notifier watcher played by the test, sound server): its windows are read back from the
// X server as a window manager would see them, its tray menu through the menu's D-Bus interface,
// and its links through xdg-open with the desktop entry it wrote. The user's hand is XTest's: the
// pointer drags files from a drag source of the rig, and windows are moved from another client
// (there is no window manager).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/context/window_table.hpp"
#include "app/framework/meeting_windows.hpp"
#include "app/framework/windows.hpp"
#include "app/platform/display.hpp"
#include "app/shell/tray.hpp"
#include "tests/support/built_programs.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/bridge_page.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_rig.hpp"
#include "tests/support/loopback_sockets.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/x_toplevels.hpp"

namespace quorix_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace context = quorix_app::context;

constexpr const char* kInstance = "quorix";

// One item of the tray menu as the menu's D-Bus interface lays it out.
struct TrayItem {
  int id = 0;
  std::string label;
  bool separator = false;
  bool enabled = true;
  std::optional<int> toggled;  // toggle-state of a check item
};

// Reads lines the watcher prints; none once `limit` passed.
std::optional<json> next_line(int fd, std::string& pending, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      auto line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return json::parse(line, nullptr, false);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// The process ids of the children of `parent` whose command name starts with `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm.starts_with(name)) found.push_back(std::stoi(pid_text));
  }
  return found;
}

// The GL driver files `pid` maps: the drivers Mesa loads (and the libLLVM they bring), the
// vendors' EGL and GLX libraries. The dispatch libraries linked into every WebKit program load
// none of them until something opens a GL display.
std::set<std::string> gl_driver_files(pid_t pid) {
  std::set<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string name = fs::path(path).filename().string();
    if (path.find("/dri/") != std::string::npos || name.starts_with("libLLVM") ||
        name.starts_with("libEGL_") || name.starts_with("libGLX_") || name.starts_with("libnvidia-"))
      found.insert(path);
  }
  return found;
}

class DesktopWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = DesktopRig::Options::window();
    options.sound = true;
    rig_ = std::make_unique<DesktopRig>(options);
    // A panel's watcher on the rig's bus, so the tray has a status area to register with.
    if (!panel_after_start_) ASSERT_NO_FATAL_FAILURE(start_watcher());
    // A laptop's screen with a panel: a work area smaller than the hub of the window table, and
    // away from the screen's corner.
    set_work_area(kWorkArea.x, kWorkArea.y, kWorkArea.width, kWorkArea.height);
    launch();
  }
  // Starts the panel's status-notifier watcher (a running one ends first, as in a panel restart).
  void start_watcher() {
    watcher_.reset();
    watcher_pending_.clear();
    tray_.reset();
    RigProcess::Options watcher;
    watcher.env = rig_->client_env();
    watcher.pipe_stdout = true;
    watcher.log_file = home_.path() / "watcher.log";
    const fs::path script = source_dir() / "tests/support/sni_watcher.py";
    watcher_ =
        std::make_unique<RigProcess>(std::vector<std::string>{"/usr/bin/python3", script.string()}, watcher);
    auto ready = next_line(watcher_->stdout_fd(), watcher_pending_, 20s);
    ASSERT_TRUE(ready && ready->value("ready", false)) << read_text_file(home_.path() / "watcher.log");
  }

  // Starts Quorix, logging to `log_name` in the test's folder.
  void launch(const std::string& log_name = "app.log") {
    log_name_ = log_name;
    app_ = std::make_unique<ChildProcess>(quorix_test::quorix_executable(), std::vector<std::string>{},
                                          home_.path(), log());
    auto bridge = wait_for_bridge(data_dir(), *app_);
    ASSERT_TRUE(bridge) << read_text_file(log());
    bridge_ = *bridge;
  }

  fs::path data_dir() const { return home_.path() / ".quorix"; }
  fs::path log() const { return home_.path() / log_name_; }
  std::map<std::string, std::string> link_env() const {
    auto env = rig_->client_env();
    env["HOME"] = home_.path().string();
    env["XDG_DATA_HOME"] = data_home_.string();
    env["XDG_CONFIG_HOME"] = config_home_.string();
    env["XDG_DATA_DIRS"] = (home_.path() / "system-share").string();
    return env;
  }

  std::optional<XToplevel> window(std::string_view label) {
    return toplevel_with_role(kInstance, std::string(label));
  }
  // Waits until the window of `label` is (un)mapped; its last state either way.
  std::optional<XToplevel> wait_mapped(std::string_view label, bool mapped,
                                       std::chrono::milliseconds limit = quorix_test::kWaitLimit) {
    std::optional<XToplevel> last;
    quorix_test::poll_until(
        [&] {
          last = window(label);
          return last && last->mapped == mapped;
        },
        limit);
    return last;
  }

  quorix_app::platform::Monitor monitor() {
    auto displays = quorix_app::platform::default_display_provider();
    auto monitors = displays->monitors();
    EXPECT_TRUE(monitors && !monitors->empty());
    return monitors && !monitors->empty() ? monitors->front() : quorix_app::platform::Monitor{};
  }

  // The tray's item path as the watcher heard it register.
  std::pair<std::string, std::string> tray_item() {
    if (!tray_) {
      auto registered = next_line(watcher_->stdout_fd(), watcher_pending_, 30s);
      EXPECT_TRUE(registered && registered->contains("sender")) << read_text_file(log());
      if (registered && registered->contains("sender"))
        tray_ =
            std::pair{(*registered)["sender"].get<std::string>(), (*registered)["path"].get<std::string>()};
    }
    return tray_.value_or(std::pair<std::string, std::string>{});
  }
  RunResult gdbus(const std::string& dest, const std::string& path, const std::vector<std::string>& call) {
    std::vector<std::string> argv{"gdbus", "call",          "--session", "--dest",
                                  dest,    "--object-path", path,        "--method"};
    argv.insert(argv.end(), call.begin(), call.end());
    return run_program(argv, rig_->client_env());
  }
  std::string menu_path() {
    auto [dest, path] = tray_item();
    auto got =
        gdbus(dest, path, {"org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"});
    std::smatch m;
    static const std::regex object_path("objectpath '([^']+)'");
    EXPECT_TRUE(std::regex_search(got.out, m, object_path)) << got.out;
    return m.size() > 1 ? m[1].str() : std::string();
  }
  std::vector<TrayItem> tray_layout() {
    auto [dest, path] = tray_item();
    auto got = gdbus(dest, menu_path(), {"com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
    EXPECT_EQ(got.status, 0) << got.out;
    std::vector<TrayItem> items;
    static const std::regex item(R"(\((\d+), \{([^{}]*)\})");
    static const std::regex label("'label': <'([^']*)'>");
    static const std::regex toggle(R"('toggle-state': <(-?\d+)>)");
    for (auto it = std::sregex_iterator(got.out.begin(), got.out.end(), item); it != std::sregex_iterator();
         ++it) {
      TrayItem t;
      t.id = std::stoi((*it)[1].str());
      const std::string props = (*it)[2].str();
      if (t.id == 0) continue;  // the menu's root
      std::smatch m;
      if (std::regex_search(props, m, label)) t.label = m[1].str();
      if (std::regex_search(props, m, toggle)) t.toggled = std::stoi(m[1].str());
      t.separator = props.find("'type': <'separator'>") != std::string::npos;
      t.enabled = props.find("'enabled': <false>") == std::string::npos;
      items.push_back(std::move(t));
    }
    return items;
  }
  void click(const std::string& label) {
    for (const auto& item : tray_layout())
      if (item.label == label) {
        auto [dest, path] = tray_item();
        auto got =
            gdbus(dest, menu_path(),
                  {"com.canonical.dbusmenu.Event", "--", std::to_string(item.id), "clicked", "<0>", "0"});
        EXPECT_EQ(got.status, 0) << got.out;
        return;
      }
    ADD_FAILURE() << "no tray item " << label;
  }
  // Saves what the screen shows of `w` as <name>.png in QUORIX_SCREENSHOT_DIR, when that is set.
  void screenshot(const XToplevel& w, const std::string& name) {
    const char* dir = std::getenv("QUORIX_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    fs::create_directories(dir);
    auto env = rig_->client_env();
    env["GDK_BACKEND"] = "x11";
    auto shot = run_program({"/usr/bin/python3", (source_dir() / "tests/support/x_screenshot.py").string(),
                             std::to_string(w.x), std::to_string(w.y), std::to_string(w.width),
                             std::to_string(w.height), (fs::path(dir) / (name + ".png")).string()},
                            env);
    EXPECT_EQ(shot.status, 0) << shot.out;
  }
  // Waits until every window shows the title of `titles` for its label; the titles seen.
  std::map<std::string, std::string> wait_titles(const std::map<std::string, std::string>& titles) {
    std::map<std::string, std::string> seen;
    quorix_test::poll_until([&] {
      seen.clear();
      for (const auto& t : toplevels_of(kInstance))
        if (!t.role.empty()) seen[t.role] = t.name;  // not GTK's own hidden leader window
      return seen == titles;
    });
    return seen;
  }
  std::vector<std::string> tray_labels() {
    std::vector<std::string> labels;
    for (const auto& i : tray_layout()) labels.push_back(i.separator ? "-" : i.label);
    return labels;
  }

  static constexpr quorix_app::platform::Rect kWorkArea{100, 40, 1366, 728};

  // Every window's page connected to the bridge once.
  void wait_pages_loaded() {
    for (const auto& row : context::window_table())
      ASSERT_TRUE(quorix_test::poll_until(
          [&] { return log_count("window " + std::string(row.label) + " connected") == 1; }, 60s))
          << read_text_file(log());
  }
  // Where the avatar window is mapped when a page asks the assistant to begin. Without a dialog
  // service the session ends at once, and its windows are hidden again.
  std::optional<std::pair<int, int>> avatar_place_at_assistant_begin(BridgePage& page) {
    auto avatar = window("avatar-window");
    EXPECT_TRUE(avatar);
    if (!avatar) return std::nullopt;
    MapWatch watch(avatar->id);
    (void)page.invoke("assistant_begin", json::object());
    auto place = watch.next_map();
    EXPECT_FALSE(wait_mapped("avatar-window", false)->mapped);
    return place;
  }

  // Drags `files` from the rig's drag source onto the middle of `target` and drops them there, as
  // a user does with the mouse: XDND between two clients, which needs no window manager.
  void drag_files_onto(const XToplevel& target, const std::vector<std::string>& files) {
    const auto m = monitor();
    const int width = 200, height = 150;
    const int x = static_cast<int>(m.frame.x + m.frame.width) - width - 20;
    const int y = static_cast<int>(m.frame.y + m.frame.height) - height - 20;
    const int tx = target.x + target.width / 2, ty = target.y + target.height / 2;
    ASSERT_FALSE(tx >= x && tx < x + width && ty >= y && ty < y + height) << "the source covers the target";
    RigProcess::Options o;
    o.env = rig_->client_env();
    o.env["GDK_BACKEND"] = "x11";
    o.pipe_stdout = true;
    o.log_file = home_.path() / "drag_source.log";
    std::vector<std::string> argv{"/usr/bin/python3",
                                  (source_dir() / "tests/support/gtk_drag_source.py").string(),
                                  "--x",
                                  std::to_string(x),
                                  "--y",
                                  std::to_string(y),
                                  "--width",
                                  std::to_string(width),
                                  "--height",
                                  std::to_string(height)};
    argv.insert(argv.end(), files.begin(), files.end());
    RigProcess source(argv, o);
    std::string pending;
    // The next line of the source that says `event` (and satisfies `accept`), others skipped.
    auto heard = [&](const std::string& event, std::chrono::milliseconds limit,
                     const std::function<bool(const json&)>& accept = {}) -> std::optional<json> {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = next_line(source.stdout_fd(), pending, left);
        if (!line) return std::nullopt;
        if (line->value("event", "") == event && (!accept || accept(*line))) return line;
      }
    };
    ASSERT_TRUE(heard("ready", 20s)) << read_text_file(o.log_file);

    // Press on the source and move past GTK's drag threshold: the drag starts.
    pointer_move(x + width / 2, y + height / 2);
    pointer_button(1, true);
    pointer_move(x + width / 2 - 30, y + height / 2 - 10);
    ASSERT_TRUE(heard("drag-begin", 10s)) << read_text_file(o.log_file);
    // Over the target the pointer hovers until the target answers that it takes the files.
    std::optional<json> accepted;
    for (int step = 0; step < 100 && !accepted; ++step) {
      pointer_move(tx + step % 2, ty);
      accepted = heard("action", 200ms, [](const json& l) { return l.value("action", 0) != 0; });
    }
    ASSERT_TRUE(accepted) << "the target never took the drag; " << read_text_file(log());
    pointer_button(1, false);
    auto ended = heard("drag-end", 10s);
    ASSERT_TRUE(ended) << read_text_file(o.log_file);
    EXPECT_EQ(ended->value("status", ""), "finished") << ended->dump();
  }

  static fs::path source_dir() {
    const char* source = std::getenv("QUORIX_SOURCE_DIR");
    return source && *source ? fs::path(source) : fs::current_path();
  }

  std::size_t log_count(const std::string& text) {
    const std::string all = read_text_file(log());
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  TempDir home_;
  fs::path data_home_ = home_.path() / "data-home";
  fs::path config_home_ = home_.path() / "config-home";
  // The application and every program it starts see these (the rig's variables come from the rig).
  ScopedEnv data_env_{"XDG_DATA_HOME", data_home_.string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", config_home_.string()};
  ScopedEnv compositing_{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"};
  bool panel_after_start_ = false;  // the panel's watcher starts only once the test starts it
  std::unique_ptr<DesktopRig> rig_;
  std::unique_ptr<RigProcess> watcher_;
  std::string watcher_pending_;
  std::optional<std::pair<std::string, std::string>> tray_;
  std::string log_name_ = "app.log";
  std::unique_ptr<ChildProcess> app_;
  BridgeDiscovery bridge_;
};

TEST_F(DesktopWindows, WindowsLinksAndTrayOfADesktopStart) {
  // ---- every row of the window table is an X toplevel with the row's hints ----
  ASSERT_TRUE(quorix_test::poll_until([&] {
    return toplevels_of(kInstance).size() >= context::kWindowCount;
  })) << read_text_file(log());
  for (const auto& row : context::window_table()) {
    SCOPED_TRACE(std::string(row.label));
    auto w = row.label == "hub" ? wait_mapped(row.label, true) : window(row.label);
    ASSERT_TRUE(w) << "no toplevel of role " << row.label;
    EXPECT_EQ(w->klass, "Quorix");
    // The hub is shown at start (onboarding is not done); every other window waits hidden.
    EXPECT_EQ(w->mapped, row.label == "hub");
    EXPECT_EQ(w->has_state("_NET_WM_STATE_ABOVE"), row.always_on_top);
    EXPECT_EQ(w->has_state("_NET_WM_STATE_SKIP_TASKBAR"), row.skip_taskbar);
    EXPECT_EQ(w->accepts_input.value_or(true), row.focus);
    // What a window manager places and lists: only the hub is a normal window.
    const char* type = row.type == context::WindowType::Utility        ? "_NET_WM_WINDOW_TYPE_UTILITY"
                       : row.type == context::WindowType::Notification ? "_NET_WM_WINDOW_TYPE_NOTIFICATION"
                                                                       : "_NET_WM_WINDOW_TYPE_NORMAL";
    EXPECT_EQ(w->types, std::vector<std::string>{type});
    EXPECT_EQ(row.type == context::WindowType::Normal, row.label == "hub");
    if (!row.decorations) {
      EXPECT_EQ(w->motif_decorations, 0);
    }
  }

  // ---- the hub opens inside the work area, centred, at most the table's size ----
  const auto m = monitor();
  ASSERT_EQ(m.work_area.height, kWorkArea.height) << "the work area did not reach the display provider";
  {
    const auto want = quorix_app::windows::hub_frame_on(m, 1200, 812);
    EXPECT_EQ(want.height, kWorkArea.height);
    auto hub = wait_toplevel(kInstance, "hub", [&](const XToplevel& t) {
      return t.mapped && t.width == static_cast<int>(want.width) && t.height == static_cast<int>(want.height);
    });
    ASSERT_TRUE(hub) << read_text_file(log());
    EXPECT_EQ(hub->width, 1200);
    EXPECT_EQ(hub->height, static_cast<int>(kWorkArea.height));
    EXPECT_EQ(hub->x, static_cast<int>(kWorkArea.x + (kWorkArea.width - 1200) / 2));
    EXPECT_EQ(hub->y, static_cast<int>(kWorkArea.y));
  }

  // The pages hear what follows once they are loaded.
  ASSERT_NO_FATAL_FAILURE(wait_pages_loaded());
  BridgePage page(bridge_.port, bridge_.token, "floating-bar");
  // Every view draws without GL in this process: the pages come from the web process in shared
  // memory, so no GL driver is ever mapped here (the web process has its own for the avatar).
  EXPECT_EQ(gl_driver_files(app_->pid()), std::set<std::string>{});
  // WebKit's processes hold none of the bridge's sockets: a copy of the listening one would keep
  // the port taken after Quorix quits, a copy of an accepted connection would keep it open after
  // the bridge closed it, and a page's next request on it would never be answered.
  for (const char* child : {"WebKitWebProces", "WebKitNetworkP"})
    for (pid_t pid : children_named(app_->pid(), child))
      EXPECT_EQ(quorix_test::sockets_with_port(quorix_test::fd_links_of(pid), bridge_.port),
                std::vector<std::string>{})
          << child;

  // ---- every window's title is its page's, in the interface's language; never its address ----
  // A first start on an English desktop: the interface is English, the tray's menu too.
  const std::map<std::string, std::string> english{{"hub", "Sign in – Quorix"},
                                                   {"floating-bar", "Quorix Status"},
                                                   {"card-window", "Quorix Card"},
                                                   {"avatar-window", "Quorix Avatar"},
                                                   {"meeting-mini", "Quorix Meeting Controls"},
                                                   {"meeting-highlight", "Quorix Meeting Highlights"},
                                                   {"meeting-live-caption", "Quorix Live Caption"},
                                                   {"meeting-detect-tip", "Quorix Meeting Detected"}};
  const std::map<std::string, std::string> chinese{{"hub", "登录 – Quorix"},
                                                   {"floating-bar", "Quorix 状态"},
                                                   {"card-window", "Quorix 卡片"},
                                                   {"avatar-window", "Quorix 形象"},
                                                   {"meeting-mini", "Quorix 会议控制"},
                                                   {"meeting-highlight", "Quorix 会议重点"},
                                                   {"meeting-live-caption", "Quorix 实时字幕"},
                                                   {"meeting-detect-tip", "Quorix 会议提醒"}};
  EXPECT_EQ(wait_titles(english), english) << read_text_file(log());
  EXPECT_EQ(tray_labels().front(), "Open Quorix");
  if (auto hub = window("hub")) screenshot(*hub, "hub-sign-in-en");
  // The bar's window in its states, as the screen shows it (screenshots in both languages).
  auto bar_states = [&](const std::string& lang, const std::string& live) {
    ASSERT_TRUE(page.invoke("plugin:window|show", json::object()).contains("ok"));
    auto shown = wait_mapped("floating-bar", true);
    ASSERT_TRUE(shown && shown->mapped);
    const std::vector<std::pair<std::string, std::vector<json>>> states{
        {"live",
         {{{"emit", "session:mode"}, {"payload", "transcript"}},
          {{"emit", "session:state-changed"}, {"payload", "recording"}},
          {{"emit", "session:interim-text"}, {"payload", live}}}},
        {"processing", {{{"emit", "session:state-changed"}, {"payload", "finalizing_asr"}}}},
        {"failed", {{{"emit", "session:state-changed"}, {"payload", "failed"}}}},
    };
    for (const auto& [name, events] : states) {
      for (const auto& e : events) page.send(e);
      EXPECT_TRUE(quorix_test::poll_until(
          [&] { return distinct_colours(shown->x, shown->y, shown->width, shown->height) > 2; }, 10s))
          << "the bar shows nothing";
      if (auto now = window("floating-bar")) screenshot(*now, "floating-bar-" + name + "-" + lang);
    }
    page.send({{"emit", "session:state-changed"}, {"payload", "idle"}});
    ASSERT_TRUE(page.invoke("plugin:window|hide", json::object()).contains("ok"));
    EXPECT_FALSE(wait_mapped("floating-bar", false)->mapped);
  };
  bar_states("en", "the meeting at three this afternoon moves to four, please tell each other, same room.");

  // ---- a language saved from one page reaches every window and the tray at once ----
  {
    BridgePage settings(bridge_.port, bridge_.token, "hub");
    json config = settings.invoke("get_config", json::object())["ok"];
    config["primary_language"] = "简体中文";
    ASSERT_TRUE(settings.invoke("save_config", {{"config", config}}).contains("ok"));
    EXPECT_EQ(wait_titles(chinese), chinese) << read_text_file(log());
    EXPECT_TRUE(quorix_test::poll_until([&] { return tray_labels().front() == "打开 Quorix"; }))
        << ::testing::PrintToString(tray_labels());
    if (auto hub = window("hub")) screenshot(*hub, "hub-sign-in-zh");
    bar_states("zh", "今天下午三点的会议改到四点，请大家相互转告，会议室不变。");
    config["primary_language"] = "English";
    ASSERT_TRUE(settings.invoke("save_config", {{"config", config}}).contains("ok"));
    EXPECT_EQ(wait_titles(english), english) << read_text_file(log());
    EXPECT_TRUE(quorix_test::poll_until([&] { return tray_labels().front() == "Open Quorix"; }));
  }

  // ---- the card is shown centred when its page is sent a card, and hidden on dismissal ----
  const json card_data = {{"kind", "text"}, {"data", {{"title", "Weather"}, {"body", "Sunny"}}}};
  // A page listens once its view is mounted, a moment after it connects: until the card's page
  // shows the card, the card is sent again.
  std::optional<XToplevel> card;
  ASSERT_TRUE(quorix_test::poll_until([&] {
    page.send({{"emit", "assistant:card-data"}, {"payload", card_data}});
    card = wait_mapped("card-window", true, 1s);
    return card && card->mapped;
  })) << read_text_file(log());
  EXPECT_EQ(card->x, static_cast<int>(m.work_area.x + (m.work_area.width - 320) / 2));
  EXPECT_EQ(card->y, static_cast<int>(m.work_area.y + (m.work_area.height - 280) / 2));
  EXPECT_TRUE(quorix_test::poll_until(
      [&] { return distinct_colours(card->x, card->y, card->width, card->height) > 1; }, 10s))
      << "the card shows no page";
  page.send({{"emit", "assistant:card-dismiss"}, {"payload", nullptr}});
  EXPECT_FALSE(wait_mapped("card-window", false)->mapped);

  // ---- the meeting overlays appear at their places and go again ----
  struct Overlay {
    std::string_view label;
    const char* show;
    json show_args;
    const char* hide;
  };
  const Overlay overlays[] = {
      {quorix_app::windows::kMeetingMini, "meeting_mini_show", json::object(), "meeting_mini_hide"},
      {quorix_app::windows::kMeetingHighlight, "meeting_highlight_show", json::object(),
       "meeting_highlight_hide"},
      {quorix_app::windows::kMeetingLiveCaption, "meeting_live_caption_show", json::object(),
       "meeting_live_caption_hide"},
      {quorix_app::windows::kMeetingDetectTip, "meeting_detect_tip_show",
       json{{"appId", "us.zoom.xos"}, {"displayName", "Zoom"}}, "meeting_detect_tip_dismiss"},
  };
  for (const auto& o : overlays) {
    SCOPED_TRACE(std::string(o.label));
    ASSERT_TRUE(page.invoke(o.show, o.show_args).contains("ok"));
    auto shown = wait_mapped(o.label, true);
    ASSERT_TRUE(shown && shown->mapped);
    auto place = quorix_app::windows::meeting_overlay_position(o.label, m);
    ASSERT_TRUE(place);
    EXPECT_EQ(shown->x, static_cast<int>(std::lround(place->x)));
    EXPECT_EQ(shown->y, static_cast<int>(std::lround(place->y)));
    ASSERT_TRUE(page.invoke(o.hide, json::object()).contains("ok"));
    EXPECT_FALSE(wait_mapped(o.label, false)->mapped);
  }

  // ---- the hub's close button hides it; a second launch brings it back ----
  BridgePage hub(bridge_.port, bridge_.token, "hub");
  ASSERT_TRUE(hub.invoke("plugin:window|close", json::object()).contains("ok"));
  EXPECT_FALSE(wait_mapped("hub", false)->mapped);
  ChildProcess second(quorix_test::quorix_executable(), {}, home_.path(), home_.path() / "second.log");
  EXPECT_EQ(second.wait(60s), 0) << read_text_file(home_.path() / "second.log");
  EXPECT_TRUE(wait_mapped("hub", true)->mapped);

  // ---- the desktop entry, its icon and the scheme's handler ----
  const std::string entry = read_text_file(data_home_ / "applications" / "quorix.desktop");
  EXPECT_NE(entry.find("\nExec=" + fs::canonical(quorix_test::quorix_executable()).string() + " %u\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quorix;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=quorix\n"), std::string::npos) << entry;
  EXPECT_TRUE(fs::is_regular_file(data_home_ / "icons" / "hicolor" / "32x32" / "apps" / "quorix.png"));
  EXPECT_TRUE(fs::is_regular_file(data_home_ / "icons" / "hicolor" / "scalable" / "apps" / "quorix.svg"));
  EXPECT_NE(read_text_file(config_home_ / "mimeapps.list")
                .find("[Default Applications]\nx-scheme-handler/quorix=quorix.desktop\n"),
            std::string::npos);
  // xdg-open finds Quorix through them; the second launch it starts hands the link over.
  auto opened =
      run_program({"xdg-open", "quorix://install-skill?slug=weather&version=1.0.0"}, link_env(), 60s);
  EXPECT_EQ(opened.status, 0) << opened.out;
  EXPECT_EQ(hub.next_event("skill:install-request"), (json{{"slug", "weather"}, {"version", "1.0.0"}}));

  // ---- files dropped on the hub (the agent chat's window) reach its page with their paths ----
  const fs::path drops = home_.path() / "to drop";
  fs::create_directories(drops);
  const std::vector<std::string> dropped{(drops / "notes one.txt").string(), (drops / "报告 #2.md").string()};
  for (const auto& file : dropped) std::ofstream(file) << "dropped\n";
  auto hub_window = wait_mapped("hub", true);
  ASSERT_TRUE(hub_window && hub_window->mapped);
  ASSERT_NO_FATAL_FAILURE(drag_files_onto(*hub_window, dropped));
  EXPECT_EQ(hub.next_event("window:files-dropped"), (json{{"paths", dropped}})) << read_text_file(log());

  // ---- the avatar window appears at its default place, then the user moves it ----
  const fs::path positions = data_dir() / "window_positions.json";
  const auto avatar_default = quorix_app::windows::avatar_default_of(m);
  EXPECT_EQ(avatar_place_at_assistant_begin(hub), std::pair(static_cast<int>(std::lround(avatar_default.x)),
                                                            static_cast<int>(std::lround(avatar_default.y))));
  BridgePage avatar(bridge_.port, bridge_.token, "avatar-window");
  ASSERT_TRUE(avatar.invoke("plugin:window|show", json::object()).contains("ok"));
  auto avatar_window = wait_mapped("avatar-window", true);
  ASSERT_TRUE(avatar_window && avatar_window->mapped);
  const std::pair moved_to{333, 222};
  ASSERT_NE(std::pair(avatar_window->x, avatar_window->y), moved_to);
  move_toplevel(avatar_window->id, moved_to.first, moved_to.second);
  EXPECT_TRUE(quorix_test::poll_until([&] {
    return avatar.invoke("plugin:window|outer_position", json::object())["ok"] ==
           json{{"x", moved_to.first}, {"y", moved_to.second}};
  })) << "the move did not reach the window's record";
  // The avatar's page draws in 3D in the web process; this process still maps no GL driver.
  EXPECT_EQ(gl_driver_files(app_->pid()), std::set<std::string>{});

  // ---- the tray: registered, the menu of the tray table, its items act ----
  auto items = tray_layout();
  std::vector<std::string> labels;
  for (const auto& i : items) labels.push_back(i.separator ? "-" : i.label);
  ASSERT_GE(labels.size(), 11u) << ::testing::PrintToString(labels);
  // The submenu holds the automatic item and one item per device the sound server lists.
  const std::size_t devices = labels.size() - 11;
  std::vector<std::string> fixed(labels.begin(), labels.begin() + 4);
  fixed.insert(fixed.end(), labels.begin() + 5 + static_cast<std::ptrdiff_t>(devices), labels.end());
  EXPECT_EQ(fixed, (std::vector<std::string>{"Open Quorix", "-", "Settings...", "Select microphone",
                                             "Add word to dictionary", "-", "Version 0.3.26",
                                             "Check for updates...", "-", "Quit Quorix"}));
  EXPECT_TRUE(labels[4].starts_with("Auto-detect (")) << labels[4];
  EXPECT_EQ(items[4].toggled, 1);
  ASSERT_GE(devices, 1u) << "the rig's microphone is not listed";
  EXPECT_FALSE(items[7 + devices].enabled);  // the version

  // Settings: the hidden hub is shown on its settings page.
  ASSERT_TRUE(hub.invoke("plugin:window|close", json::object()).contains("ok"));
  EXPECT_FALSE(wait_mapped("hub", false)->mapped);
  click("Settings...");
  EXPECT_TRUE(wait_mapped("hub", true)->mapped);
  EXPECT_TRUE(quorix_test::poll_until([&] { return log_count("window hub shows #/settings") >= 1; }))
      << read_text_file(log());
  // Add word: the dictionary tab of the dictation page.
  click("Add word to dictionary");
  EXPECT_TRUE(quorix_test::poll_until([&] {
    return log_count("window hub shows #/dictation?tab=dictionary") >= 1;
  })) << read_text_file(log());

  // A microphone chosen in the menu is the checked one in the menu built after it.
  const std::string mic = labels[5];
  click(mic);
  ASSERT_TRUE(quorix_test::poll_until([&] {
    auto now = tray_layout();
    return now.size() > 5 && now[5].label == mic && now[5].toggled == 1 && now[4].toggled == 0;
  })) << ::testing::PrintToString(labels);

  // Quit ends the application with 0.
  click("Quit Quorix");
  EXPECT_EQ(app_->wait(30s), 0) << read_text_file(log());

  // ---- the avatar window's place was saved on the way out, and the next start shows it there ----
  EXPECT_EQ(json::parse(read_text_file(positions), nullptr, false),
            (json{{"avatar", {moved_to.first, moved_to.second}}}));
  ASSERT_NO_FATAL_FAILURE(launch("restarted.log"));
  auto restarted = wait_mapped("hub", true);
  ASSERT_TRUE(restarted && restarted->mapped) << read_text_file(log());
  BridgePage restarted_hub(bridge_.port, bridge_.token, "hub");
  EXPECT_EQ(avatar_place_at_assistant_begin(restarted_hub), moved_to) << read_text_file(log());

  // ---- a later launch hands the desktop's startup id to the hub it brings forward ----
  // On X11 GTK writes it to the hub's _NET_STARTUP_ID; on Wayland the same id is the activation
  // token with which the compositor lets the hub take the focus.
  {
    const std::string startup_id = "quorix-test-launch_TIME4242";
    auto env = link_env();
    env["DESKTOP_STARTUP_ID"] = startup_id;
    auto again = run_program({quorix_test::quorix_executable()}, env, 30s);
    ASSERT_EQ(again.status, 0) << again.out;
    auto hub = window("hub");
    ASSERT_TRUE(hub);
    EXPECT_TRUE(quorix_test::poll_until([&] {
      return run_program({"xprop", "-id", std::to_string(hub->id), "_NET_STARTUP_ID"}, rig_->client_env())
                 .out.find('"' + startup_id + '"') != std::string::npos;
    })) << run_program({"xprop", "-id", std::to_string(hub->id)}, rig_->client_env()).out;
    EXPECT_EQ(read_text_file(log()).find(startup_id), std::string::npos)
        << "the id is the desktop's, never logged";
  }
}

TEST_F(DesktopWindows, AWebProcessThatDiesIsReplacedAndThePagesComeBack) {
  ASSERT_TRUE(wait_mapped("hub", true)) << read_text_file(log());
  ASSERT_NO_FATAL_FAILURE(wait_pages_loaded());
  auto web = children_named(app_->pid(), "WebKitWebProces");
  ASSERT_EQ(web.size(), 1u) << "every view shares one web process";
  ASSERT_EQ(::kill(web[0], SIGKILL), 0);
  // Every page is loaded again in a new web process and connects to the bridge again.
  for (const auto& row : context::window_table()) {
    SCOPED_TRACE(std::string(row.label));
    EXPECT_TRUE(quorix_test::poll_until(
        [&] { return log_count("window " + std::string(row.label) + " connected") == 2; }, 60s))
        << read_text_file(log());
  }
  auto now = children_named(app_->pid(), "WebKitWebProces");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], web[0]);
  EXPECT_GE(log_count("reloading its page"), 1u);
  // Started while the bridge held the other pages' connections: it holds none of them.
  EXPECT_EQ(quorix_test::sockets_with_port(quorix_test::fd_links_of(now[0]), bridge_.port),
            std::vector<std::string>{});
  // The new web process was started after the variables that keep GL out of this process were
  // taken back: WebKit kept what it made of them, and still no GL driver is mapped here.
  EXPECT_EQ(gl_driver_files(app_->pid()), std::set<std::string>{});
  // No window went: the hub is still shown, the others still wait hidden.
  for (const auto& row : context::window_table()) {
    auto w = window(row.label);
    ASSERT_TRUE(w) << row.label;
    EXPECT_EQ(w->mapped, row.label == "hub") << row.label;
  }
}

// The desktop's opener stands in for the browser: it writes down the environment it was started
// with, which is what the user's browser would inherit from Quorix.
class DesktopWindowsBrowser : public DesktopWindows {
 protected:
  void SetUp() override {
    const fs::path bin = home_.path() / "bin";
    fs::create_directories(bin);
    {
      std::ofstream script(bin / "xdg-open");
      // Its environment and what its descriptors point at, which it inherited from Quorix.
      script << "#!/bin/sh\nfor fd in /proc/$$/fd/*; do readlink \"$fd\"; done > \"$HOME/opener-fds.txt\"\n"
                "env > \"$HOME/opener-env.txt.part\"\nmv \"$HOME/opener-env.txt.part\" "
                "\"$HOME/opener-env.txt\"\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    search_path_.emplace("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    DesktopWindows::SetUp();
  }
  std::optional<ScopedEnv> search_path_;
};

TEST_F(DesktopWindowsBrowser, TheBrowserItOpensInheritsNeitherTheViewsDrawingSwitchesNorTheBridgesSockets) {
  ASSERT_NO_FATAL_FAILURE(wait_pages_loaded());
  BridgePage hub(bridge_.port, bridge_.token, "hub");
  ASSERT_TRUE(hub.invoke("start_oauth", {{"provider", "google"}}).contains("ok")) << read_text_file(log());
  const fs::path written = home_.path() / "opener-env.txt";
  ASSERT_TRUE(quorix_test::poll_until([&] { return fs::exists(written); })) << read_text_file(log());
  std::set<std::string> names;
  std::istringstream lines(read_text_file(written));
  for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
  // Quorix set these for its own views only; a browser started with them would draw without GL.
  for (const char* name : {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"})
    EXPECT_EQ(names.count(name), 0u) << name;
  EXPECT_EQ(names.count("HOME"), 1u) << "the opener's environment was not written";
  // A browser that kept a copy of the bridge's listening socket would keep its port taken.
  std::vector<std::string> links;
  std::istringstream fds(read_text_file(home_.path() / "opener-fds.txt"));
  for (std::string line; std::getline(fds, line);) links.push_back(line);
  EXPECT_FALSE(links.empty()) << "the opener's descriptors were not written";
  EXPECT_EQ(quorix_test::sockets_with_port(links, bridge_.port), std::vector<std::string>{});
  // The views drew without them all the same: still no GL driver in the application process.
  EXPECT_EQ(gl_driver_files(app_->pid()), std::set<std::string>{});
}

// A panel that comes up after Quorix (as after an autostart at login) gets the tray icon, and
// so does the panel that replaces it after a restart; the log says so once.
class DesktopWindowsLatePanel : public DesktopWindows {
 protected:
  void SetUp() override {
    panel_after_start_ = true;
    DesktopWindows::SetUp();
  }
};

TEST_F(DesktopWindowsLatePanel, APanelThatStartsLaterOrRestartsGetsTheTrayIcon) {
  constexpr const char* kAbsent = "no status-notifier host on the session bus";
  constexpr const char* kRegistered = "tray icon registered with the status area";
  ASSERT_TRUE(quorix_test::poll_until([&] { return log_count(kAbsent) == 1; })) << read_text_file(log());
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  auto [sender, path] = tray_item();
  ASSERT_FALSE(sender.empty());
  EXPECT_EQ(path, "/org/ayatana/NotificationItem/" + std::string(quorix_app::tray::kTrayId));
  auto items = tray_layout();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.front().label, "Open Quorix");
  ASSERT_TRUE(quorix_test::poll_until([&] { return log_count(kRegistered) == 1; })) << read_text_file(log());

  // The panel restarts: the new watcher gets the item too.
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  auto again = tray_item();
  EXPECT_EQ(again.first, sender);
  EXPECT_EQ(again.second, path);
  EXPECT_EQ(log_count(kAbsent), 1u);
  EXPECT_EQ(log_count(kRegistered), 1u);
}

// What a Wayland output shows, read through the compositor's screen copy (grim) as PPM.
struct OutputImage {
  int width = 0, height = 0;
  std::string rgb;  // three bytes a pixel, row after row
};

std::optional<OutputImage> output_image(const std::map<std::string, std::string>& env) {
  auto shot = run_program({"grim", "-t", "ppm", "-"}, env);
  if (shot.status != 0) return std::nullopt;
  std::istringstream header(shot.out);
  std::string magic;
  int maximum = 0;
  OutputImage image;
  header >> magic >> image.width >> image.height >> maximum;
  if (magic != "P6" || maximum != 255 || image.width <= 0 || image.height <= 0) return std::nullopt;
  const auto start = static_cast<std::size_t>(header.tellg()) + 1;  // one blank after the header
  image.rgb = shot.out.substr(start);
  if (image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3) return std::nullopt;
  return image;
}

// The box around the pixels of `area` in which two images of one output differ; empty when none do.
struct PixelBox {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  bool empty() const { return right <= left; }
  bool inside(const PixelBox& outer) const {
    return left >= outer.left && top >= outer.top && right <= outer.right && bottom <= outer.bottom;
  }
};
std::ostream& operator<<(std::ostream& out, const PixelBox& b) {
  return out << "[" << b.left << "," << b.top << " .. " << b.right << "," << b.bottom << ")";
}

PixelBox changed_pixels(const OutputImage& before, const OutputImage& after, const PixelBox& area) {
  PixelBox box{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
  if (before.width != after.width || before.height != after.height) return {};
  for (int y = std::max(area.top, 0); y < std::min(area.bottom, after.height); ++y)
    for (int x = std::max(area.left, 0); x < std::min(area.right, after.width); ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * after.width + x) * 3;
      if (before.rgb.compare(at, 3, after.rgb, at, 3) == 0) continue;
      box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1),
             std::max(box.bottom, y + 1)};
    }
  return box.empty() ? PixelBox{} : box;
}

// Quorix on headless sway, a compositor with layer shell, beside the rig's GTK field on Wayland:
// the floating windows are layer surfaces (sway's debug log names each one it creates), the field
// keeps the keyboard, and the output's pixels show where the bar is.
class DesktopWindowsOnSway : public DesktopWindows {
 protected:
  void SetUp() override {
    auto options = DesktopRig::Options::wayland_window();
    options.sound = true;
    rig_ = std::make_unique<DesktopRig>(options);
    // A Wayland session always has its runtime folder; GTK opens no Wayland display without one.
    const fs::path runtime = rig_->client_env()["XDG_RUNTIME_DIR"];
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    runtime_env_.emplace("XDG_RUNTIME_DIR", runtime.string());
    launch();
  }
  std::optional<ScopedEnv> runtime_env_;
  // Where sway shows the hub (the application's only window in its tree).
  PixelBox hub_rect() {
    std::function<PixelBox(const json&)> walk = [&](const json& node) -> PixelBox {
      if (node.value("pid", 0) == app_->pid() && node.contains("rect")) {
        const auto& r = node["rect"];
        const int x = r.value("x", 0), y = r.value("y", 0);
        return {x, y, x + r.value("width", 0), y + r.value("height", 0)};
      }
      for (const char* key : {"nodes", "floating_nodes"})
        for (const auto& child : node.value(key, json::array()))
          if (auto found = walk(child); !found.empty()) return found;
      return {};
    };
    return walk(rig_->sway_request(4));
  }
  static std::size_t colours_in(const OutputImage& image, const PixelBox& area) {
    std::set<std::string> seen;
    for (int y = std::max(area.top, 0); y < std::min(area.bottom, image.height); ++y)
      for (int x = std::max(area.left, 0); x < std::min(area.right, image.width); ++x)
        seen.insert(image.rgb.substr((static_cast<std::size_t>(y) * image.width + x) * 3, 3));
    return seen.size();
  }
  // How many layer surfaces of the window `label` sway created on the overlay layer (3).
  std::size_t overlay_surfaces(std::string_view label) {
    const std::string log = rig_->sway_log(), line = "namespace quorix-" + std::string(label) + " layer 3 ";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  // Waits until the output, compared with `before` in `area`, changed only inside `expected` (and
  // there at least); the last box of changes either way.
  PixelBox wait_drawn_only_in(const OutputImage& before, const PixelBox& area, const PixelBox& expected) {
    PixelBox last;
    quorix_test::poll_until(
        [&] {
          auto now = output_image(rig_->client_env());
          if (!now) return false;
          last = changed_pixels(before, *now, area);
          return !last.empty() && last.inside(expected);
        },
        10s);
    return last;
  }
};

TEST_F(DesktopWindowsOnSway, TheFloatingWindowsAreLayerSurfacesAndTheFieldKeepsTheKeyboard) {
  // The hub is an ordinary window in sway's tree; sway focuses it when it maps, as any new window.
  ASSERT_TRUE(quorix_test::poll_until([&] { return rig_->sway_focused_pid() == app_->pid(); }))
      << read_text_file(log());
  ASSERT_NO_FATAL_FAILURE(wait_pages_loaded());
  EXPECT_EQ(log_count("windows: layer shell"), 1u) << read_text_file(log());
  EXPECT_EQ(log_count("windows: "), 1u);
  // The output before any floating window shows, once the hub's page is drawn and stays so.
  const auto hub = hub_rect();
  ASSERT_FALSE(hub.empty()) << rig_->sway_request(4).dump();
  std::optional<OutputImage> before;
  ASSERT_TRUE(quorix_test::poll_until([&] {
    auto last = std::exchange(before, output_image(rig_->client_env()));
    return before && last && last->rgb == before->rgb && colours_in(*before, hub) > 2;
  })) << "the hub's page was never drawn, or the output never held still";
  const PixelBox whole{0, 0, before->width, before->height};

  // ---- the bar: a layer surface on the overlay layer, at the output's corner until it is placed ----
  BridgePage page(bridge_.port, bridge_.token, "floating-bar");
  ASSERT_TRUE(page.invoke("plugin:window|show", json::object()).contains("ok"));
  ASSERT_TRUE(quorix_test::poll_until([&] { return overlay_surfaces("floating-bar") == 1; }))
      << rig_->sway_log();
  const PixelBox corner{0, 0, 280, 90};
  auto drawn = wait_drawn_only_in(*before, whole, corner);
  EXPECT_TRUE(!drawn.empty() && drawn.inside(corner)) << drawn;

  // ---- a dictation: the page asks for its size, the bar is placed at the bottom centre and
  // moves there (its margins follow the position) ----
  for (const json& e : {json{{"emit", "session:mode"}, {"payload", "transcript"}},
                        json{{"emit", "session:state-changed"}, {"payload", "recording"}},
                        json{{"emit", "session:interim-text"}, {"payload", "layer shell"}}})
    page.send(e);
  ASSERT_TRUE(page.invoke("resize_floating_bar", {{"width", 280}, {"height", 90}}).contains("ok"));
  json place = page.invoke("plugin:window|outer_position", json::object())["ok"];
  const int x = place.value("x", 0), y = place.value("y", 0);
  ASSERT_GT(y, 90) << place.dump();
  const PixelBox centred{x, y, x + 280, y + 90};
  drawn = wait_drawn_only_in(*before, whole, centred);
  EXPECT_TRUE(!drawn.empty() && drawn.inside(centred)) << drawn << " outside " << centred;
  if (const char* dir = std::getenv("QUORIX_SCREENSHOT_DIR"); dir && *dir) {
    fs::create_directories(dir);
    EXPECT_EQ(
        run_program({"grim", (fs::path(dir) / "floating-bar-sway.png").string()}, rig_->client_env()).status,
        0);
  }
  // Moving by the layer's margins leaves no surface behind and makes no new one.
  EXPECT_EQ(overlay_surfaces("floating-bar"), 1u);

  // ---- the user types in the field; the floating windows show and the keys still reach it ----
  ASSERT_TRUE(page.invoke("plugin:window|hide", json::object()).contains("ok"));
  rig_->focus_field_window();
  ASSERT_EQ(rig_->sway_focused_pid(), rig_->field_pid());
  ASSERT_TRUE(page.invoke("plugin:window|show", json::object()).contains("ok"));
  EXPECT_TRUE(quorix_test::poll_until([&] { return overlay_surfaces("floating-bar") == 2; }))
      << rig_->sway_log();
  struct Floating {
    std::string_view label;
    const char* show;
    json show_args;
  };
  const Floating floating[] = {
      {quorix_app::windows::kMeetingMini, "meeting_mini_show", json::object()},
      {quorix_app::windows::kMeetingLiveCaption, "meeting_live_caption_show", json::object()},
      {quorix_app::windows::kMeetingDetectTip, "meeting_detect_tip_show",
       json{{"appId", "us.zoom.xos"}, {"displayName", "Zoom"}}},
  };
  for (const auto& f : floating) {
    SCOPED_TRACE(std::string(f.label));
    ASSERT_TRUE(page.invoke(f.show, f.show_args).contains("ok"));
    EXPECT_TRUE(quorix_test::poll_until([&] { return overlay_surfaces(f.label) == 1; })) << rig_->sway_log();
  }
  const json card_data = {{"kind", "text"}, {"data", {{"title", "Weather"}, {"body", "Sunny"}}}};
  EXPECT_TRUE(quorix_test::poll_until([&] {
    page.send({{"emit", "assistant:card-data"}, {"payload", card_data}});
    return quorix_test::poll_until([&] { return overlay_surfaces("card-window") == 1; }, 1s);
  })) << rig_->sway_log();
  EXPECT_EQ(rig_->sway_focused_pid(), rig_->field_pid());
  // Keys go where the seat's keyboard focus is: a floating window that took it would get them.
  auto typed = run_program({"wtype", " over the bar"}, rig_->client_env());
  ASSERT_EQ(typed.status, 0) << typed.out;
  auto text = rig_->wait_field_text([](const std::string& entry, const std::string&) {
    return entry.find("over the bar") != std::string::npos;
  });
  EXPECT_TRUE(text && text->first.find("over the bar") != std::string::npos)
      << (text ? text->first : std::string("no text"));
  // The hub is never a layer surface.
  EXPECT_EQ(rig_->sway_log().find("namespace quorix-hub"), std::string::npos);
}

// Weston with its headless back-end: a Wayland compositor without layer shell, with XWayland beside
// it when asked (started when the first X client connects).
class HeadlessWeston {
 public:
  HeadlessWeston(const fs::path& dir, bool xwayland) : runtime_(dir / "weston-runtime") {
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    const fs::path log = dir / "weston.log";
    RigProcess::Options o;
    o.env = {{"XDG_RUNTIME_DIR", runtime_.string()}};
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"};
    o.log_file = dir / "weston.out";
    std::vector<std::string> argv{"weston",
                                  "--backend=headless-backend.so",
                                  "--socket=wayland-q",
                                  "--width=1920",
                                  "--height=1080",
                                  "--idle-time=0",
                                  "--log=" + log.string()};
    if (xwayland) argv.push_back("--xwayland");
    process_ = std::make_unique<RigProcess>(argv, o);
    // Ready once its shell runs (and its X server listens, when it has one).
    static const std::regex listening("xserver listening on display (:[0-9]+)");
    const auto ready = [&] {
      const std::string text = read_text_file(log);
      std::smatch m;
      if (std::regex_search(text, m, listening)) x_display_ = m[1].str();
      return text.find("launching '") != std::string::npos && fs::exists(runtime_ / "wayland-q") &&
             (!xwayland || !x_display_.empty());
    };
    quorix_test::poll_until([&] { return ready() || process_->wait(0ms).has_value(); }, 15s);
    if (!ready())
      throw std::runtime_error("weston did not start: " + read_text_file(log) + read_text_file(o.log_file));
  }
  std::string wayland_display() const { return (runtime_ / "wayland-q").string(); }
  const std::string& x_display() const { return x_display_; }

 private:
  fs::path runtime_;
  std::string x_display_;
  std::unique_ptr<RigProcess> process_;
};

// Quorix on a compositor without layer shell: every window goes through XWayland, where the X11
// hints say what each window is, as on an X11 desktop.
class DesktopWindowsOnWeston : public DesktopWindows {
 protected:
  void SetUp() override {
    DesktopRig::Options options;
    options.sound = true;
    options.bus = true;
    rig_ = std::make_unique<DesktopRig>(options);
    weston_ = std::make_unique<HeadlessWeston>(home_.path(), with_xwayland_);
    wayland_env_.emplace("WAYLAND_DISPLAY", weston_->wayland_display());
    if (with_xwayland_) x_env_.emplace("DISPLAY", weston_->x_display());
    const fs::path runtime = home_.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    runtime_env_.emplace("XDG_RUNTIME_DIR", runtime.string());
    launch();
  }
  bool with_xwayland_ = true;
  std::unique_ptr<HeadlessWeston> weston_;
  std::optional<ScopedEnv> wayland_env_, x_env_, runtime_env_;
};

// Neither layer shell nor an X server: the windows are plain Wayland windows, and the log says what
// that costs.
class DesktopWindowsOnWestonAlone : public DesktopWindowsOnWeston {
 protected:
  void SetUp() override {
    with_xwayland_ = false;
    DesktopWindowsOnWeston::SetUp();
  }
};

TEST_F(DesktopWindowsOnWestonAlone, WithNeitherTheWindowsArePlainWaylandWindowsAndTheLogSaysSo) {
  // GTK opened the Wayland display and the windows were made there (a start without windows
  // prints the hub's address instead). Their pages are not awaited: on this seatless compositor
  // the web engine does not always load them.
  ASSERT_TRUE(quorix_test::poll_until([&] { return log_count("window hub shows #/") >= 1; }))
      << read_text_file(log());
  EXPECT_EQ(log_count("windows: plain Wayland windows"), 1u) << read_text_file(log());
  EXPECT_EQ(log_count("windows: "), 1u);
  EXPECT_EQ(log_count("Quorix hub: http"), 0u) << "the application started without its windows";
}

TEST_F(DesktopWindowsOnWeston, WithoutLayerShellTheWindowsAreXWaylandWindowsWithTheirHints) {
  ASSERT_TRUE(quorix_test::poll_until([&] {
    return toplevels_of(kInstance).size() >= context::kWindowCount;
  })) << read_text_file(log());
  EXPECT_EQ(log_count("windows: XWayland"), 1u) << read_text_file(log());
  EXPECT_EQ(log_count("windows: "), 1u);
  for (const auto& row : context::window_table()) {
    SCOPED_TRACE(std::string(row.label));
    auto w = row.label == "hub" ? wait_mapped(row.label, true) : window(row.label);
    ASSERT_TRUE(w) << "no X window of role " << row.label;
    EXPECT_EQ(w->mapped, row.label == "hub");
    if (row.label == "hub") continue;  // the compositor's window manager rewrote its state when it mapped it
    EXPECT_EQ(w->has_state("_NET_WM_STATE_ABOVE"), row.always_on_top);
    EXPECT_EQ(w->has_state("_NET_WM_STATE_SKIP_TASKBAR"), row.skip_taskbar);
    EXPECT_EQ(w->accepts_input.value_or(true), row.focus);
  }
  // The bar shows on the X server, and hides again.
  ASSERT_NO_FATAL_FAILURE(wait_pages_loaded());
  BridgePage page(bridge_.port, bridge_.token, "floating-bar");
  ASSERT_TRUE(page.invoke("plugin:window|show", json::object()).contains("ok"));
  auto shown = wait_mapped("floating-bar", true);
  ASSERT_TRUE(shown && shown->mapped) << read_text_file(log());
  EXPECT_EQ(shown->accepts_input, false);
  ASSERT_TRUE(page.invoke("plugin:window|hide", json::object()).contains("ok"));
  EXPECT_FALSE(wait_mapped("floating-bar", false)->mapped);
}

}  // namespace
}  // namespace quorix_test
