// The microphone between dictations, in the real executable on a private X server, session bus
// and sound server (a null speaker and a pipe microphone fed at a microphone's pace), signed in
// against a loopback backend whose recognition relay is a loopback WebSocket peer:
// - the idle CPU and wake-ups of Quorix and its WebKit processes before any dictation, while
//   the warm capture is still open after one, and once it closed again;
// - the time from the dictation shortcut to the first audio frame at the relay, with the warm
//   capture closed (the first dictation, and the first after it closed) and open (the next
//   dictations within its idle period).
// The program to start is QUORIX_EXECUTABLE (the release build's by default).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_ws_server.hpp"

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
using quorix_test::FakeWsServer;
using quorix_test::WsConnectionRecord;
using quorix_test::WsScript;
using quorix_test::WsStep;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fmt_rate(const std::string& what, double per_s) {
  std::ostringstream out;
  out.precision(3);
  out << " " << what << "=" << per_s << "/s";
  return out.str();
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Time on a CPU (from the scheduler, in nanoseconds: clock ticks are far too coarse for a
// tenth of a percent) and context switches of every thread of a process and its children (the
// WebKit processes). A thread that ends in between takes its counts along, so the figures are
// lower bounds.
struct ThreadUsage {
  std::string process;  // "quorix", "web", "network" or the process's own name
  std::string name;
  long switches = 0;  // voluntary + involuntary
  double cpu_ns = 0;
};
using Usage = std::map<std::string, ThreadUsage>;  // by "pid/tid"

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Usage usage_of(pid_t app) {
  Usage u;
  std::vector<pid_t> pids{app};
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = read_file(e.path() / "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == app) pids.push_back(std::stoi(name));
  }
  for (pid_t pid : pids) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::string process = trimmed(read_file(proc / "comm"));
    if (pid == app)
      process = "quorix";
    else if (process.starts_with("WebKitWebProces"))
      process = "web";
    else if (process.starts_with("WebKitNetworkPr"))
      process = "network";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
      ThreadUsage& t = u[std::to_string(pid) + "/" + task.path().filename().string()];
      t.process = process;
      t.name = trimmed(read_file(task.path() / "comm"));
      std::istringstream(read_file(task.path() / "schedstat")) >> t.cpu_ns;
      std::ifstream ts(task.path() / "status");
      for (std::string line; std::getline(ts, line);)
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
          t.switches += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return u;
}

struct Idle {
  double cpu_percent = 0;
  double wakeups_per_s = 0;
  std::map<std::string, double> wakeups_by_process;
  std::string busiest;  // the threads that woke most, for the log
};
Idle measure_idle(pid_t app, Clock::duration window) {
  const Usage before = usage_of(app);
  const auto from = Clock::now();
  std::this_thread::sleep_for(window);
  const Usage after = usage_of(app);
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  Idle idle;
  double cpu_ns = 0;
  std::vector<std::pair<double, std::string>> threads;
  for (const auto& [id, now] : after) {
    auto then = before.find(id);
    const bool old = then != before.end();
    const double woke = static_cast<double>(now.switches - (old ? then->second.switches : 0)) / seconds;
    cpu_ns += now.cpu_ns - (old ? then->second.cpu_ns : 0);
    idle.wakeups_per_s += woke;
    idle.wakeups_by_process[now.process] += woke;
    threads.emplace_back(woke, now.process + "/" + now.name);
  }
  idle.cpu_percent = 100.0 * cpu_ns / 1e9 / seconds;
  std::sort(threads.rbegin(), threads.rend());
  for (std::size_t i = 0; i < threads.size() && i < 6 && threads[i].first > 0; ++i)
    idle.busiest += fmt_rate(threads[i].second, threads[i].first);
  return idle;
}

// The desktop, the sound server, the backend, the relay and the signed-in application.
class Bench {
 public:
  Bench() {
    dir_ = fs::temp_directory_path() / ("quorix-capture-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "home" / ".quorix");
    fs::create_directories(dir_ / "runtime");
    session_.emplace(dir_, ":" + std::to_string(200 + (::getpid() + 250) % 500));
    start_sound();
    serve();
  }
  ~Bench() {
    app_.reset();
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
    if (mic_fd_ >= 0) ::close(mic_fd_);
    pulse_.reset();
    session_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void start_app() {
    app_.reset();
    const fs::path data = dir_ / "home" / ".quorix";
    fs::remove(data / "bridge.json");
    std::ofstream(data / "config.yaml") << "onboarding_completed: true\n";
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                             .count();
    std::ofstream(data / "auth.json")
        << R"({"tokens":{"access_token":"a","refresh_token":"r","expires_at":)" << expires
        << R"(},"user":{"id":"u","email":"user@example.com","name":"User","avatar":null}})";
    fs::permissions(data / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
    log_ = dir_ / ("app-" + std::to_string(++starts_) + ".log");
    std::string base = backend_.url("/");
    base.pop_back();
    app_.emplace(std::vector<std::string>{executable(), "--autostart"},
                 environment_with({"HOME=" + (dir_ / "home").string(), "DISPLAY=" + session_->display(),
                                   "DBUS_SESSION_BUS_ADDRESS=" + session_->bus_address(),
                                   "PULSE_SERVER=" + pulse_server(), "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                   "QUORIX_API_BASE_URL=" + base, "QUORIX_LOG=info",
                                   "XDG_DATA_HOME=" + (dir_ / "home" / "share").string(),
                                   "XDG_CONFIG_HOME=" + (dir_ / "home" / "config").string()}),
                 log_);
  }
  pid_t app_pid() const { return app_->pid(); }
  std::string log() const { return read_file(log_); }
  bool all_pages_loaded() const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find("] window "); at != std::string::npos; at = text.find("] window ", at + 1))
      if (text.compare(text.find(' ', at + 9), 11, " connected\n") == 0) ++n;
    return n >= 8;
  }
  std::size_t relay_connections() const { return relay_->connections().size(); }
  // Waits until connection `n` (from 1) got its first audio frame; false after `limit`.
  bool wait_first_frame(std::size_t n, Clock::duration limit) {
    return relay_->wait_until(
        [n](const std::vector<WsConnectionRecord>& all) {
          return all.size() >= n && all[n - 1].data_frames() >= 1;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }
  bool wait_frames(std::size_t n, std::size_t frames) {
    return relay_->wait_until([n, frames](const std::vector<WsConnectionRecord>& all) {
      return all.size() >= n && all[n - 1].data_frames() >= frames;
    });
  }

 private:
  std::string pulse_server() const { return "unix:" + (dir_ / "native").string(); }

  void start_sound() {
    const fs::path fifo = dir_ / "mic.fifo";
    std::ofstream(dir_ / "default.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string()
        << "\n"
        << "load-module module-null-sink sink_name=bench_speaker "
           "sink_properties=device.description=BenchSpeaker\n"
        << "load-module module-pipe-source source_name=bench_mic file=" << fifo.string()
        << " format=s16le rate=16000 channels=1 source_properties=device.description=BenchMicrophone\n"
        << "set-default-sink bench_speaker\nset-default-source bench_mic\n";
    pulse_.emplace(
        std::vector<std::string>{"pulseaudio", "-n", "-F", (dir_ / "default.pa").string(), "--daemonize=no",
                                 "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
        // Its own environment: no display, bus or other sound server to reach.
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.string(),
                                 "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
                                 "XDG_CONFIG_HOME=" + (dir_ / "config").string()},
        dir_ / "pulseaudio.log");
    if (!wait_for(
            [&] {
              mic_fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              return mic_fd_ >= 0;
            },
            15s, 20ms))
      throw std::runtime_error("the sound server did not open its microphone");
    ::fcntl(mic_fd_, F_SETFL, ::fcntl(mic_fd_, F_GETFL) & ~O_NONBLOCK);
    // A microphone delivers all the time, silence or not: 20 ms of near-silence every 20 ms.
    feeder_ = std::thread([this] {
      const std::string chunk(640, '\x01');
      auto next = Clock::now();
      while (feeding_) {
        if (::write(mic_fd_, chunk.data(), chunk.size()) < 0 && errno != EINTR) break;
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
    });
  }

  // Each relay connection answers an empty text once it heard a few frames: nothing is
  // inserted or corrected, so a dictation costs only its capture and recognition.
  void serve() {
    relay_.emplace([](const quorix_test::WsRequestRecord&) {
      WsScript script;
      script.steps = {WsStep::text(R"({"type":"ready"})"), WsStep::await_frames(10),
                      WsStep::text(R"({"type":"final","text":" ... "})")};
      return script;
    });
    const nlohmann::json body = {
        {"asr", {{"provider", "relay"}, {"base_url", relay_->url("/")}, {"api_key", ""}, {"model", ""}}},
        {"llm",
         {{"provider", "relay"}, {"base_url", backend_.url("/v1/llm")}, {"api_key", "k"}, {"model", "m"}}},
        {"pemu_token", {{"token", "rt-token"}, {"iat", 1}, {"exp", 4'000'000'000}}}};
    quorix_test::FakeRoute route;
    route.headers.set("Content-Type", "application/json");
    route.body = body.dump();
    backend_.on("GET", "/api/v1/config/services", route);
  }

  fs::path dir_;
  std::optional<quorix_bench::PrivateSession> session_;
  std::optional<Child> pulse_, app_;
  int mic_fd_ = -1;
  std::atomic<bool> feeding_{true};
  std::thread feeder_;
  quorix_test::FakeHttpServer backend_;
  std::optional<FakeWsServer> relay_;
  fs::path log_;
  int starts_ = 0;
};

Bench& bench() {
  static Bench b;
  return b;
}

// One dictation by the shortcut: pressed until the relay hears audio, pressed again once it
// heard enough, then waited out until its listener ended. Returns the time from the first
// press to the relay's first audio frame, or none on a failure.
std::optional<double> dictate(Display* x, KeyCode key) {
  Bench& b = bench();
  const std::size_t connection = b.relay_connections() + 1;
  const std::size_t listeners = count_of(b.log(), "listener task exiting");
  auto press = [&] {
    XTestFakeKeyEvent(x, key, True, CurrentTime);
    XFlush(x);
  };
  auto release = [&] {
    XTestFakeKeyEvent(x, key, False, CurrentTime);
    XFlush(x);
  };
  std::this_thread::sleep_for(500ms);  // the shortcut machine ignores a press right after a cycle
  const auto pressed = Clock::now();
  press();
  const bool heard = b.wait_first_frame(connection, 10s);
  const double took = std::chrono::duration<double>(Clock::now() - pressed).count();
  release();
  if (!heard || !b.wait_frames(connection, 10)) return std::nullopt;
  std::this_thread::sleep_for(500ms);
  press();
  std::this_thread::sleep_for(50ms);
  release();
  if (!wait_for([&] { return count_of(b.log(), "listener task exiting") > listeners; }, 30s, 20ms))
    return std::nullopt;
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One run of the application: idle before any dictation, a first dictation (warm capture
// closed), three more at once (open), idle within the warm capture's minute, idle once it
// closed, and one more dictation after the close.
void BM_MicrophoneBetweenDictations(benchmark::State& state) {
  constexpr auto kSettle = 30s;
  constexpr auto kWindow = 20s;
  for (auto _ : state) {
    Bench& b = bench();
    b.start_app();
    if (!wait_for([&] { return b.all_pages_loaded(); }, 60s, 50ms)) {
      state.SkipWithError("the pages did not load within 60 s");
      return;
    }
    Display* x = XOpenDisplay(nullptr);
    if (!x) {
      state.SkipWithError("no X display");
      return;
    }
    const KeyCode key = XKeysymToKeycode(x, XStringToKeysym("Menu"));
    std::this_thread::sleep_for(kSettle);  // start-up work (configuration fetch, prefetches) settles
    const Idle before = measure_idle(b.app_pid(), kWindow);

    std::vector<double> closed, open;
    auto run = [&](std::vector<double>& into) {
      auto took = dictate(x, key);
      if (took) into.push_back(*took);
      return took.has_value();
    };
    bool ok = run(closed);
    for (int i = 0; ok && i < 3; ++i) ok = run(open);
    if (!ok) {
      XCloseDisplay(x);
      state.SkipWithError("a dictation did not complete; see the application's log");
      return;
    }
    std::this_thread::sleep_for(3s);  // the bar's hiding and the session's last events
    const Idle warm = measure_idle(b.app_pid(), kWindow);
    const std::size_t closes = count_of(b.log(), "[warm-capture] closing after");
    if (!wait_for([&] { return count_of(b.log(), "[warm-capture] closing after") > closes; }, 90s, 100ms)) {
      XCloseDisplay(x);
      state.SkipWithError("the warm capture did not close");
      return;
    }
    std::this_thread::sleep_for(3s);
    const Idle after = measure_idle(b.app_pid(), kWindow);
    ok = run(closed);
    XCloseDisplay(x);
    if (!ok) {
      state.SkipWithError("the dictation after the close did not complete");
      return;
    }
    for (const auto& [when, idle] : {std::pair<const char*, const Idle&>{"idle before", before},
                                     {"warm open", warm},
                                     {"idle after", after}})
      std::fprintf(stderr, "%s: busiest threads:%s\n", when, idle.busiest.c_str());
    auto of = [](const Idle& idle, const char* process) {
      auto it = idle.wakeups_by_process.find(process);
      return it == idle.wakeups_by_process.end() ? 0.0 : it->second;
    };
    for (const char* process : {"quorix", "web", "network"}) {
      state.counters[std::string("idle_before_wakeups_") + process] = of(before, process);
      state.counters[std::string("idle_after_wakeups_") + process] = of(after, process);
    }
    state.counters["idle_before_cpu_percent"] = before.cpu_percent;
    state.counters["idle_before_wakeups_per_s"] = before.wakeups_per_s;
    state.counters["warm_open_cpu_percent"] = warm.cpu_percent;
    state.counters["warm_open_wakeups_per_s"] = warm.wakeups_per_s;
    state.counters["idle_after_cpu_percent"] = after.cpu_percent;
    state.counters["idle_after_wakeups_per_s"] = after.wakeups_per_s;
    state.counters["first_chunk_closed_ms"] = 1000.0 * median(closed);
    state.counters["first_chunk_open_ms"] = 1000.0 * median(open);
  }
}
BENCHMARK(BM_MicrophoneBetweenDictations)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
