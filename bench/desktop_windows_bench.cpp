// The desktop start of the real executable on a private X server and session bus: cold start to
// the hub's page painted, the dictation shortcut to the floating bar mapped, and, with every
// window created and hidden, the memory of Quorix and its WebKit processes and their idle CPU
// and wake-ups. The program to start is QUORIX_EXECUTABLE (the release build's by default).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string executable() {
  if (const char* set = std::getenv("QUORIX_EXECUTABLE"); set && *set) return set;
  return QUORIX_BENCH_EXECUTABLE;
}

// A child in its own process group, ended with the group.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, a[0], &actions, &attr, a.data(), e.data()) != 0)
      throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// This process's environment with `extra` ("NAME=value") in place of the same names: a program
// reads the first of two equal names, so appending HOME would leave it the user's own.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto equals = entry.find('=');
    const auto name = entry.substr(0, equals == std::string_view::npos ? entry.size() : equals + 1);
    if (std::none_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.starts_with(name); }))
      env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

template <typename Check>
bool wait_for(Check check, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!check()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Xvfb and a session bus in a temporary folder, and a HOME for the application.
class Desktop {
 public:
  Desktop() {
    dir_ = fs::temp_directory_path() / ("quorix-desktop-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "home" / ".quorix");
    display_ = ":" + std::to_string(200 + ::getpid() % 500);
    xvfb_.emplace(
        std::vector<std::string>{"Xvfb", display_, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
        environment_with({}), dir_ / "xvfb.log");
    if (!wait_for([&] { return fs::exists("/tmp/.X11-unix/X" + display_.substr(1)); }, 10s))
      throw std::runtime_error("Xvfb did not start");
    bus_address_ = "unix:path=" + (dir_ / "bus").string();
    bus_.emplace(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + bus_address_},
        environment_with({}), dir_ / "bus.log");
    if (!wait_for([&] { return fs::exists(dir_ / "bus"); }, 10s))
      throw std::runtime_error("the bus did not start");
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Desktop() {
    app_.reset();
    bus_.reset();
    xvfb_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the application (a running one is ended first) as a user past onboarding.
  void start_app() {
    app_.reset();
    fs::remove(dir_ / "home" / ".quorix" / "bridge.json");
    std::ofstream(dir_ / "home" / ".quorix" / "config.yaml") << "onboarding_completed: true\n";
    app_.emplace(
        std::vector<std::string>{executable()},
        environment_with({"HOME=" + (dir_ / "home").string(), "DISPLAY=" + display_,
                          "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                          "XDG_DATA_HOME=" + (dir_ / "home" / "share").string(),
                          "XDG_CONFIG_HOME=" + (dir_ / "home" / "config").string()}),
        dir_ / "app.log");
  }
  pid_t app_pid() const { return app_ ? app_->pid() : -1; }
  // Every page connected to the bridge (the log says so for each window).
  bool all_pages_loaded() const {
    std::ifstream in(dir_ / "app.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    for (auto at = text.find("] window "); at != std::string::npos; at = text.find("] window ", at + 1))
      if (text.compare(text.find(' ', at + 9), 11, " connected\n") == 0) ++n;
    return n >= 8;
  }

 private:
  fs::path dir_;
  std::string display_, bus_address_;
  std::optional<Child> xvfb_, bus_, app_;
};

// The application's top-level window with this _NET_WM_NAME, and whether it is mapped.
struct Found {
  Window id = 0;
  bool mapped = false;
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Found> find_window(Display* d, const std::string& name, int width = 0) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Found> found;
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  for (unsigned int i = 0; i < count && !found; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(d, children[i], &hint)) continue;
    const bool ours = hint.res_name && std::string(hint.res_name) == "quorix";
    XFree(hint.res_name);
    XFree(hint.res_class);
    if (!ours) continue;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, children[i], net_name, 0, 256, False, utf8, &type, &format, &n, &after,
                           &data) == Success &&
        data) {
      title.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    XWindowAttributes a{};
    if (title != name || !XGetWindowAttributes(d, children[i], &a) || (width && a.width != width)) continue;
    found = Found{children[i], a.map_state == IsViewable, a.x, a.y, a.width, a.height};
  }
  if (children) XFree(children);
  return found;
}

bool painted(Display* d, const Found& w) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), w.x, w.y, static_cast<unsigned>(w.width),
                            static_cast<unsigned>(w.height), AllPlanes, ZPixmap);
  if (!image) return false;
  std::set<std::uint32_t> colours;
  for (int row = 0; row < w.height && colours.size() < 2; row += 4) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(image->data + row * image->bytes_per_line);
    for (int col = 0; col < w.width; col += 4) colours.insert(line[col] & 0xffffff);
  }
  XDestroyImage(image);
  return colours.size() > 1;
}

// CPU time and context switches (wake-ups) of a process and its children, each process and
// thread on its own, and their resident memory. Threads and helper processes come and go: a
// difference of two samples counts a thread or process met in the first only if it is still
// there in the second (its count would otherwise vanish and make the difference negative), and
// one that appeared in between with everything it did.
struct Usage {
  std::map<pid_t, double> cpu_seconds;   // per process
  std::map<std::string, long> switches;  // per "process/thread"
  long rss_kib = 0;
};
Usage usage_of(pid_t app) {
  Usage u;
  std::vector<pid_t> pids{app};
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == app) pids.push_back(std::stoi(name));
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (pid_t pid : pids) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields((std::istream_iterator<std::string>(rest)),
                                    std::istream_iterator<std::string>());
    if (fields.size() > 12) u.cpu_seconds[pid] = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) u.rss_kib += std::stol(line.substr(6));
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
      std::ifstream ts(task.path() / "status");
      long& switches = u.switches[std::to_string(pid) + "/" + task.path().filename().string()];
      for (std::string line; std::getline(ts, line);)
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
          switches += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return u;
}

template <class Key, class Value>
double grown(const std::map<Key, Value>& before, const std::map<Key, Value>& after) {
  double sum = 0;
  for (const auto& [key, value] : after) {
    const auto was = before.find(key);
    sum += static_cast<double>(value) - (was == before.end() ? 0 : static_cast<double>(was->second));
  }
  return sum;
}

Desktop& desktop() {
  static Desktop d;
  return d;
}

// From the program's start to the hub mapped with its page drawn.
void BM_ColdStartToHubPainted(benchmark::State& state) {
  for (auto _ : state) {
    const auto started = Clock::now();
    desktop().start_app();
    Display* x = XOpenDisplay(nullptr);
    const bool shown = wait_for(
        [&] {
          auto hub = find_window(x, "", 1200);
          return hub && hub->mapped && painted(x, *hub);
        },
        60s);
    const auto took = std::chrono::duration<double>(Clock::now() - started).count();
    XCloseDisplay(x);
    if (!shown) {
      state.SkipWithError("the hub was not painted within 60 s");
      return;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_ColdStartToHubPainted)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond);

// The dictation shortcut pressed on the X server until the floating bar is mapped, with the
// window made and its page loaded at start.
void BM_ShortcutToFloatingBarMapped(benchmark::State& state) {
  desktop().start_app();
  Display* x = XOpenDisplay(nullptr);
  if (!wait_for([] { return desktop().all_pages_loaded(); }, 60s)) {
    state.SkipWithError("the pages did not load within 60 s");
    XCloseDisplay(x);
    return;
  }
  const char* fn = std::getenv("QUORIX_FN_KEY");
  const KeyCode key = XKeysymToKeycode(x, XStringToKeysym(fn && *fn ? fn : "Menu"));
  for (auto _ : state) {
    auto bar_mapped = [&] {
      auto bar = find_window(x, "Quorix Status", 280);
      return bar && bar->mapped;
    };
    if (!find_window(x, "Quorix Status", 280) || !wait_for([&] { return !bar_mapped(); }, 10s)) {
      state.SkipWithError("the floating bar is missing or stays mapped");
      break;
    }
    const auto pressed = Clock::now();
    XTestFakeKeyEvent(x, key, True, CurrentTime);
    XFlush(x);
    const bool mapped = wait_for(bar_mapped, 10s);
    const auto took = std::chrono::duration<double>(Clock::now() - pressed).count();
    XTestFakeKeyEvent(x, key, False, CurrentTime);
    XFlush(x);
    if (!mapped) {
      state.SkipWithError("the floating bar was not mapped within 10 s");
      break;
    }
    state.SetIterationTime(took);
    // The dictation cannot start without an account; the bar goes again on its own.
  }
  XCloseDisplay(x);
}
BENCHMARK(BM_ShortcutToFloatingBarMapped)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Every window made and hidden, every page loaded: memory of Quorix with its WebKit processes,
// then CPU and wake-ups over ten idle seconds.
void BM_IdleWithEveryWindowHidden(benchmark::State& state) {
  for (auto _ : state) {
    desktop().start_app();
    if (!wait_for([] { return desktop().all_pages_loaded(); }, 60s)) {
      state.SkipWithError("the pages did not load within 60 s");
      return;
    }
    // The hub is shown at start; hidden with the others, the application has nothing to draw.
    Display* x = XOpenDisplay(nullptr);
    if (auto hub = find_window(x, "", 1200)) {
      XWithdrawWindow(x, hub->id, DefaultScreen(x));
      XFlush(x);
    }
    XCloseDisplay(x);
    std::this_thread::sleep_for(5s);  // start-up work settles
    const Usage before = usage_of(desktop().app_pid());
    const auto from = Clock::now();
    std::this_thread::sleep_for(10s);
    const Usage after = usage_of(desktop().app_pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    state.counters["rss_MiB"] = static_cast<double>(after.rss_kib) / 1024.0;
    state.counters["idle_cpu_percent"] = 100.0 * grown(before.cpu_seconds, after.cpu_seconds) / seconds;
    state.counters["wakeups_per_s"] = grown(before.switches, after.switches) / seconds;
  }
}
BENCHMARK(BM_IdleWithEveryWindowHidden)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);

}  // namespace
