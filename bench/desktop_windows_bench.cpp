// The desktop start of the real executable on a private X server and session bus: cold start to
// the hub's page painted, the dictation shortcut to the floating bar mapped, and, with every
// window created and hidden, the memory of Quorix and its WebKit processes and their idle CPU
// and wake-ups. The program to start is QUORIX_EXECUTABLE (the release build's by default).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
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

#include "bench/desktop_process.hpp"

namespace {

using quorix_bench::Child;
using quorix_bench::environment_with;
using quorix_bench::executable;
using quorix_bench::wait_for;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Xvfb and a session bus in a temporary folder, and a HOME for the application.
class Desktop {
 public:
  Desktop() {
    dir_ = fs::temp_directory_path() / ("quorix-desktop-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "home" / ".quorix");
    session_.emplace(dir_, ":" + std::to_string(200 + ::getpid() % 500));
  }
  ~Desktop() {
    app_.reset();
    session_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the application (a running one is ended first) as a user past onboarding, signed in
  // when `signed_in` (the backend is unreachable, as on a machine offline). Each start writes a
  // log of its own, so what an earlier start logged is never taken for this one's.
  void start_app(const std::vector<std::string>& args = {}, bool signed_in = false) {
    app_.reset();
    const fs::path data = dir_ / "home" / ".quorix";
    fs::remove(data / "bridge.json");
    fs::remove(data / "auth.json");
    std::ofstream(data / "config.yaml") << "onboarding_completed: true\n";
    if (signed_in) {
      const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                               .count();
      std::ofstream(data / "auth.json")
          << R"({"tokens":{"access_token":"a","refresh_token":"r","expires_at":)" << expires
          << R"(},"user":{"id":"u","email":"user@example.com","name":"User","avatar":null}})";
      fs::permissions(data / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
    }
    log_ = dir_ / ("app-" + std::to_string(++starts_) + ".log");
    std::vector<std::string> argv{executable()};
    argv.insert(argv.end(), args.begin(), args.end());
    app_.emplace(
        argv,
        environment_with({"HOME=" + (dir_ / "home").string(), "DISPLAY=" + session_->display(),
                          "DBUS_SESSION_BUS_ADDRESS=" + session_->bus_address(),
                          "WEBKIT_DISABLE_COMPOSITING_MODE=1", "QUORIX_API_BASE_URL=http://127.0.0.1:9",
                          "XDG_DATA_HOME=" + (dir_ / "home" / "share").string(),
                          "XDG_CONFIG_HOME=" + (dir_ / "home" / "config").string()}),
        log_);
  }
  pid_t app_pid() const { return app_ ? app_->pid() : -1; }
  // Every page of this start connected to the bridge (the log says so for each window).
  bool all_pages_loaded() const {
    std::ifstream in(log_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    for (auto at = text.find("] window "); at != std::string::npos; at = text.find("] window ", at + 1))
      if (text.compare(text.find(' ', at + 9), 11, " connected\n") == 0) ++n;
    return n >= 8;
  }

 private:
  fs::path dir_;
  std::optional<quorix_bench::PrivateSession> session_;
  std::optional<Child> app_;
  fs::path log_;
  int starts_ = 0;
};

// The application's top-level window of this label (its WM_WINDOW_ROLE), and whether it is mapped.
struct Found {
  Window id = 0;
  bool mapped = false;
  int x = 0, y = 0, width = 0, height = 0;
};
// A window listed by XQueryTree can be gone by the time it is asked about (a starting program
// makes and destroys short-lived windows); those requests fail, and Xlib's default handler would
// end the benchmark for it.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::optional<Found> find_window(Display* d, const std::string& label) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  XSync(d, False);
  const auto previous = XSetErrorHandler(ignore_x_error);
  struct Restore {
    Display* d;
    decltype(previous) handler;
    ~Restore() {
      XSync(d, False);
      XSetErrorHandler(handler);
    }
  } restore{d, previous};
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Found> found;
  const Atom role_atom = XInternAtom(d, "WM_WINDOW_ROLE", False);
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
    std::string role;
    if (XGetWindowProperty(d, children[i], role_atom, 0, 256, False, AnyPropertyType, &type, &format, &n,
                           &after, &data) == Success &&
        data) {
      role.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    XWindowAttributes a{};
    if (role != label || !XGetWindowAttributes(d, children[i], &a)) continue;
    found = Found{children[i], a.map_state == IsViewable, a.x, a.y, a.width, a.height};
  }
  if (children) XFree(children);
  return found;
}

// The benchmark's own connection to the X server, within 5 s: while a program just ended is
// being cleaned up, the server can refuse a new client for a moment.
Display* open_display() {
  Display* d = nullptr;
  wait_for([&] { return (d = XOpenDisplay(nullptr)) != nullptr; }, 5s, 50ms);
  return d;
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

// CPU ticks, context switches (wake-ups) and memory (resident, and proportional: PSS) of a
// process and its children.
struct Switches {
  long all = 0;        // voluntary and involuntary
  long voluntary = 0;  // a thread went to sleep: each is one wake-up
};
struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;  // shared pages counted in parts, one per process that maps them
};
struct Usage {
  double cpu_seconds = 0;                   // the processes' own counts keep those of threads that ended
  std::map<std::string, Switches> threads;  // "pid/tid": a thread's counts end with it
  Memory total;
  std::map<std::string, Memory> by_program;  // "quorix", "web", "network"
};

// Which of the three a process is, by the name the kernel keeps for it.
std::string program_of(const fs::path& proc) {
  std::ifstream comm(proc / "comm");
  std::string name;
  std::getline(comm, name);
  if (name.starts_with("WebKitWebProces")) return "web";
  if (name.starts_with("WebKitNetworkPr")) return "network";
  return "quorix";
}

// The switches between two readings: a thread's growth, a new thread's whole count. A thread
// that ended in between takes its last counts along, so the figure is a lower bound.
Switches switches_between(const Usage& before, const Usage& after) {
  Switches d;
  for (const auto& [id, now] : after.threads) {
    auto then = before.threads.find(id);
    d.all += now.all - (then == before.threads.end() ? 0 : then->second.all);
    d.voluntary += now.voluntary - (then == before.threads.end() ? 0 : then->second.voluntary);
  }
  return d;
}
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
    if (fields.size() > 12) u.cpu_seconds += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    Memory m;
    std::ifstream rollup(proc / "smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
      if (line.starts_with("Rss:"))
        m.rss_kib = std::stol(line.substr(4));
      else if (line.starts_with("Pss:"))
        m.pss_kib = std::stol(line.substr(4));
    Memory& program = u.by_program[program_of(proc)];
    program.rss_kib += m.rss_kib;
    program.pss_kib += m.pss_kib;
    u.total.rss_kib += m.rss_kib;
    u.total.pss_kib += m.pss_kib;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
      Switches& t = u.threads[std::to_string(pid) + "/" + task.path().filename().string()];
      std::ifstream ts(task.path() / "status");
      for (std::string line; std::getline(ts, line);)
        if (line.starts_with("voluntary_ctxt_switches:")) {
          const long n = std::stol(line.substr(line.find(':') + 1));
          t.all += n;
          t.voluntary += n;
        } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
          t.all += std::stol(line.substr(line.find(':') + 1));
        }
    }
  }
  return u;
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
    Display* x = open_display();
    if (!x) {
      state.SkipWithError("cannot open the benchmark's X server");
      return;
    }
    const bool shown = wait_for(
        [&] {
          auto hub = find_window(x, "hub");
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

// The next structure event (map or unmap) of `window`, within `limit`; false when none came.
bool wait_for_structure_event(Display* d, Window window, int type, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == type && e.xany.window == window) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

// The dictation shortcut pressed on the X server until the floating bar is mapped, with the
// window made and its page loaded at start. The bar is shown as the shortcut is recognised,
// before the dictation starts; signed out, the dictation then fails at once and the bar goes
// again, which ends each press's cycle without a recording.
void BM_ShortcutToFloatingBarMapped(benchmark::State& state) {
  desktop().start_app();
  Display* x = open_display();
  if (!x) {
    state.SkipWithError("cannot open the benchmark's X server");
    return;
  }
  if (!wait_for([] { return desktop().all_pages_loaded(); }, 60s)) {
    state.SkipWithError("the pages did not load within 60 s");
    XCloseDisplay(x);
    return;
  }
  auto bar = find_window(x, "floating-bar");
  if (!bar || bar->mapped) {
    state.SkipWithError(bar ? "the floating bar is mapped before any shortcut"
                            : "the floating bar is missing");
    XCloseDisplay(x);
    return;
  }
  XSelectInput(x, bar->id, StructureNotifyMask);
  XSync(x, False);
  const char* fn = std::getenv("QUORIX_FN_KEY");
  const KeyCode key = XKeysymToKeycode(x, XStringToKeysym(fn && *fn ? fn : "Menu"));
  // The shortcut machine ignores a press this soon after the previous cycle began.
  constexpr auto kGuard = 400ms;
  auto last_press = Clock::now() - kGuard;
  for (auto _ : state) {
    std::this_thread::sleep_until(last_press + kGuard);
    last_press = Clock::now();
    XTestFakeKeyEvent(x, key, True, CurrentTime);
    XFlush(x);
    const bool mapped = wait_for_structure_event(x, bar->id, MapNotify, 10s);
    const auto took = std::chrono::duration<double>(Clock::now() - last_press).count();
    XTestFakeKeyEvent(x, key, False, CurrentTime);
    XFlush(x);
    if (!mapped) {
      state.SkipWithError("the floating bar was not mapped within 10 s");
      break;
    }
    state.SetIterationTime(took);
    if (!wait_for_structure_event(x, bar->id, UnmapNotify, 10s)) {
      state.SkipWithError("the floating bar stayed mapped after the cycle");
      break;
    }
  }
  XCloseDisplay(x);
}
BENCHMARK(BM_ShortcutToFloatingBarMapped)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(3)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond);

// Every window made and hidden, every page loaded (a start at login: the hub stays hidden):
// memory of Quorix with its WebKit processes (in all and for each of the three), then CPU and
// wake-ups over twenty idle seconds once
// the start-up work has settled. Argument: 1 signs the user in (the hub then runs the
// signed-in user's background duties), 0 leaves them signed out.
void BM_IdleWithEveryWindowHidden(benchmark::State& state) {
  const bool signed_in = state.range(0) != 0;
  for (auto _ : state) {
    desktop().start_app({"--autostart"}, signed_in);
    if (!wait_for([] { return desktop().all_pages_loaded(); }, 60s)) {
      state.SkipWithError("the pages did not load within 60 s");
      return;
    }
    std::this_thread::sleep_for(30s);  // start-up work (update check, prefetches) settles
    const Usage before = usage_of(desktop().app_pid());
    const auto from = Clock::now();
    std::this_thread::sleep_for(20s);
    const Usage after = usage_of(desktop().app_pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    state.counters["rss_MiB"] = static_cast<double>(after.total.rss_kib) / 1024.0;
    state.counters["pss_MiB"] = static_cast<double>(after.total.pss_kib) / 1024.0;
    for (const auto& [program, m] : after.by_program) {
      state.counters[program + "_rss_MiB"] = static_cast<double>(m.rss_kib) / 1024.0;
      state.counters[program + "_pss_MiB"] = static_cast<double>(m.pss_kib) / 1024.0;
    }
    state.counters["idle_cpu_percent"] = 100.0 * (after.cpu_seconds - before.cpu_seconds) / seconds;
    const Switches switched = switches_between(before, after);
    state.counters["wakeups_per_s"] = static_cast<double>(switched.all) / seconds;
    state.counters["voluntary_per_s"] = static_cast<double>(switched.voluntary) / seconds;
  }
}
BENCHMARK(BM_IdleWithEveryWindowHidden)
    ->ArgName("signed_in")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->Unit(benchmark::kSecond);

}  // namespace
