#include "tests/support/desktop_rig.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace quorix_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::runtime_error failure(const std::string& what) { return std::runtime_error("desktop rig: " + what); }

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  throw failure("program " + name + " not found (scripts/install-deps installs it)");
}

// Reads whatever arrives on `fd` until `done(text)` holds, the writer closes, or `limit` passes.
std::string read_until(int fd, Clock::time_point deadline,
                       const std::function<bool(const std::string&)>& done) {
  std::string text;
  char buf[4096];
  while (!done(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The last lines of a piece's log, for the message when it failed to start (the folder goes with
// the rig).
std::string log_tail(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text(std::istreambuf_iterator<char>(in), {});
  constexpr size_t kTail = 2000;
  if (text.size() > kTail) text = "..." + text.substr(text.size() - kTail);
  return text.empty() ? "" : "\n" + text;
}

std::filesystem::path support_dir() {
  if (const char* src = std::getenv("QUORIX_SOURCE_DIR"); src && *src)
    return std::filesystem::path(src) / "tests" / "support";
  return std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path();
}

}  // namespace

RigProcess::RigProcess(std::vector<std::string> argv, const Options& options) {
  argv.at(0) = find_program(argv.at(0));
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv_c, envp_c;
  for (auto& a : argv) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (auto& e : env_text) envp_c.push_back(e.data());
  envp_c.push_back(nullptr);

  int log_fd = ::open(options.log_file.empty() ? "/dev/null" : options.log_file.c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw failure("open log " + options.log_file.string() + ": " + std::strerror(errno));
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (options.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw failure("pipe");
  if (options.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw failure("pipe");
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) throw failure(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(options.pipe_stdin ? in_pipe[0] : null_fd, 0);
    ::dup2(options.pipe_stdout ? out_pipe[1] : log_fd, 1);
    ::dup2(log_fd, 2);
    int first_closed = 3;
    if (options.pass_fd >= 0) {
      ::dup2(options.pass_fd, 3);
      first_closed = 4;
    }
    ::close_range(static_cast<unsigned>(first_closed), ~0U, 0);
    ::sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv_c[0], argv_c.data(), envp_c.data());
    ::_exit(127);
  }
  pid_ = pid;
  ::setpgid(pid, pid);  // also from here, so a kill right after fork reaches the group
  ::close(log_fd);
  ::close(null_fd);
  if (options.pipe_stdin) {
    ::close(in_pipe[0]);
    stdin_fd_ = in_pipe[1];
  }
  if (options.pipe_stdout) {
    ::close(out_pipe[1]);
    stdout_fd_ = out_pipe[0];
  }
}

RigProcess::~RigProcess() {
  kill_group();
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

void RigProcess::kill_group() {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {}
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

std::optional<int> RigProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = Clock::now() + limit;
  for (;;) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      ::kill(-pid_, SIGKILL);  // whatever it left in its group
      return status_;
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds limit) {
  RigProcess::Options options;
  options.env = env;
  options.pipe_stdout = true;
  RigProcess process(argv, options);
  auto deadline = Clock::now() + limit;
  RunResult result;
  result.out = read_until(process.stdout_fd(), deadline, [](const std::string&) { return false; });
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto status = process.wait(std::max(left, 0ms));
  if (!status) throw failure(argv.at(0) + " did not end within its time limit");
  result.status = *status;
  return result;
}

DesktopRig::DesktopRig(Options options) : options_(std::move(options)) {
  auto started = Clock::now();
  try {
    // Accessibility clients in this process must find the rig's bus, not one named elsewhere.
    set_env("NO_AT_BRIDGE", std::nullopt);
    set_env("AT_SPI_BUS_ADDRESS", std::nullopt);
    std::filesystem::create_directories(dir() / "runtime");
    std::filesystem::permissions(dir() / "runtime", std::filesystem::perms::owner_all);
    if (options_.sound) start_sound();
    if (options_.wayland) {
      start_sway();
    } else {
      set_env("WAYLAND_DISPLAY", std::nullopt);
      if (options_.x || options_.field) start_x();
    }
    if (options_.bus || options_.field) start_bus();
    if (options_.field) start_field();
  } catch (...) {
    shutdown();
    throw;
  }
  startup_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  std::fprintf(stderr, "[desktop rig] ready in %lld ms\n", static_cast<long long>(startup_time_.count()));
}

DesktopRig::~DesktopRig() { shutdown(); }

void DesktopRig::shutdown() {
  if (field_) {
    field_->kill_group();
    field_.reset();
  }
  if (field_reader_.joinable()) field_reader_.join();
  if (mic_fd_ >= 0) {
    ::close(mic_fd_);
    mic_fd_ = -1;
  }
  bus_.reset();
  keyboard_holder_.reset();
  sway_.reset();
  if (!sway_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(sway_dir_, ignored);
    sway_dir_.clear();
  }
  xvfb_.reset();
  pulse_.reset();
  for (const auto& [name, value] : saved_env_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  saved_env_.clear();
}

void DesktopRig::set_env(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_env_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

std::map<std::string, std::string> DesktopRig::client_env() const {
  std::map<std::string, std::string> env{{"HOME", dir().string()},
                                         {"XDG_RUNTIME_DIR", (dir() / "runtime").string()}};
  if (pulse_) env["PULSE_SERVER"] = pulse_server();
  if (!display_.empty()) env["DISPLAY"] = display_;
  if (!wayland_display_.empty()) env["WAYLAND_DISPLAY"] = wayland_display_;
  if (!bus_address_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  return env;
}

void DesktopRig::start_sound() {
  auto fifo = dir() / "mic.fifo";
  {
    std::ofstream pa(dir() / "default.pa");
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir() / "native").string()
       << "\n"
       << "load-module module-null-sink sink_name=" << null_sink_name()
       << " sink_properties=device.description=RigSpeaker\n"
       << "load-module module-pipe-source source_name=" << pipe_source_name() << " file=" << fifo.string()
       << " format=s16le rate=16000 channels=1 source_properties=device.description=RigMicrophone\n"
       << "set-default-sink " << null_sink_name() << "\n"
       << "set-default-source " << pipe_source_name() << "\n";
  }
  RigProcess::Options po;
  po.env = {{"HOME", dir().string()},
            {"XDG_RUNTIME_DIR", (dir() / "runtime").string()},
            {"XDG_CONFIG_HOME", (dir() / "config").string()}};
  po.unset_env = {"PULSE_SERVER", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  po.log_file = dir() / "pulseaudio.log";
  pulse_ = std::make_unique<RigProcess>(
      std::vector<std::string>{"pulseaudio", "-n", "-F", (dir() / "default.pa").string(), "--daemonize=no",
                               "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
      po);
  auto env = client_env();
  env["PULSE_SERVER"] = pulse_server();
  auto deadline = Clock::now() + 15s;
  for (;;) {
    if (pulse_->wait(0ms)) throw failure("pulseaudio ended at start; see " + po.log_file.string());
    if (std::filesystem::exists(dir() / "native") && run_program({"pactl", "info"}, env, 5s).status == 0)
      break;
    if (Clock::now() > deadline) throw failure("pulseaudio did not answer within 15 s");
    std::this_thread::sleep_for(20ms);
  }
  for (;;) {
    mic_fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (mic_fd_ >= 0) break;
    if (Clock::now() > deadline) throw failure("pipe source did not open its FIFO");
    std::this_thread::sleep_for(20ms);
  }
  ::fcntl(mic_fd_, F_SETFL, ::fcntl(mic_fd_, F_GETFL) & ~O_NONBLOCK);
  set_env("PULSE_SERVER", pulse_server());
}

void DesktopRig::write_mic(const std::string& bytes, bool real_time) {
  if (mic_fd_ < 0) throw failure("no sound server in this rig");
  constexpr size_t chunk = 640;  // 20 ms of s16le 16 kHz mono
  auto next = Clock::now();
  for (size_t off = 0; off < bytes.size();) {
    size_t n = real_time ? std::min(chunk, bytes.size() - off) : bytes.size() - off;
    ssize_t w = ::write(mic_fd_, bytes.data() + off, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw failure(std::string("write to the pipe source: ") + std::strerror(errno));
    off += static_cast<size_t>(w);
    if (real_time) {
      next += 20ms;  // a microphone's pace: the pipe source itself is not clocked
      std::this_thread::sleep_until(next);
    }
  }
}

void DesktopRig::kill_sound_server() {
  if (pulse_) pulse_->kill_group();
}

std::string DesktopRig::speech(const std::string& text) {
  auto wav = dir() / "speech.wav";
  auto raw = dir() / "speech.raw";
  if (run_program({"espeak-ng", "-w", wav.string(), text}, {}).status != 0) throw failure("espeak-ng failed");
  if (run_program({"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t",
                   "raw", raw.string()},
                  {})
          .status != 0)
    throw failure("sox failed");
  std::ifstream in(raw, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void DesktopRig::start_x() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw failure("pipe");
  RigProcess::Options po;
  po.log_file = dir() / "xvfb.log";
  po.pass_fd = fds[1];
  xvfb_ =
      std::make_unique<RigProcess>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                                            "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                                   po);
  ::close(fds[1]);
  auto number = read_until(fds[0], Clock::now() + 15s,
                           [](const std::string& t) { return t.find('\n') != std::string::npos; });
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) throw failure("Xvfb gave no display number within 15 s; see " + po.log_file.string());
  display_ = ":" + number;
  set_env("DISPLAY", display_);
}

void DesktopRig::start_sway() {
  // Sway refuses to run as root: under root it runs as nobody, in a runtime folder of its own
  // that nobody can reach (the rig's folder is root's alone). The tests connect to its socket by
  // path. Under any other user it runs as that user.
  std::string pattern = (std::filesystem::temp_directory_path() / "quorix-sway-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw failure(std::string("mkdtemp: ") + std::strerror(errno));
  sway_dir_ = pattern;
  constexpr uid_t nobody = 65534;
  const bool as_root = ::geteuid() == 0;
  const auto ready = sway_dir_ / "ready";
  {
    std::ofstream config(sway_dir_ / "config");
    config << "xwayland " << (options_.xwayland ? "force" : "disable") << "\n"
           << "output HEADLESS-1 resolution 1920x1080\n"
           << "default_border none\n"
           // Runs once sway has set up its sockets and its environment, and names the X display.
           // XWayland lets in only its own user: the tests, root, are let in first.
           << "exec sh -c '"
           << (options_.xwayland && as_root ? "xhost +si:localuser:root >/dev/null && " : "")
           << "printf \"%s\\n\" \"$DISPLAY\" > " << ready.string() << ".part && mv " << ready.string()
           << ".part " << ready.string() << "'\n";
  }
  if ((as_root && (::chown(sway_dir_.c_str(), nobody, nobody) != 0 ||
                   ::chown((sway_dir_ / "config").c_str(), nobody, nobody) != 0)) ||
      ::chmod(sway_dir_.c_str(), 0700) != 0)
    throw failure(std::string("chown of sway's folder: ") + std::strerror(errno));
  RigProcess::Options po;
  po.log_file = dir() / "sway.log";
  po.env = {{"HOME", sway_dir_.string()},
            {"XDG_RUNTIME_DIR", sway_dir_.string()},
            {"WLR_BACKENDS", "headless"},
            {"WLR_RENDERER", "pixman"},
            {"WLR_LIBINPUT_NO_DEVICES", "1"}};
  po.unset_env = {"DISPLAY",      "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "SWAYSOCK", "DBUS_SESSION_BUS_ADDRESS",
                  "PULSE_SERVER", "XDG_CONFIG_HOME"};
  std::vector<std::string> argv{"sway", "-d", "-c", (sway_dir_ / "config").string()};
  if (as_root) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  sway_ = std::make_unique<RigProcess>(argv, po);
  auto deadline = Clock::now() + 15s;
  while (!std::filesystem::exists(ready)) {
    if (sway_->wait(0ms)) throw failure("sway ended at start" + log_tail(po.log_file));
    if (Clock::now() > deadline) throw failure("sway was not ready within 15 s" + log_tail(po.log_file));
    std::this_thread::sleep_for(5ms);
  }
  for (const auto& entry : std::filesystem::directory_iterator(sway_dir_)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("wayland-") && !name.ends_with(".lock")) wayland_display_ = entry.path().string();
    if (name.starts_with("sway-ipc.")) sway_ipc_ = entry.path().string();
  }
  if (wayland_display_.empty() || sway_ipc_.empty()) throw failure("sway made no Wayland or IPC socket");
  set_env("WAYLAND_DISPLAY", wayland_display_);
  std::string x_display;
  {
    std::ifstream in(ready);
    std::getline(in, x_display);
  }
  if (options_.xwayland && x_display.empty()) throw failure("sway named no XWayland display");
  display_ = options_.xwayland ? x_display : "";
  set_env("DISPLAY", options_.xwayland ? std::optional(display_) : std::nullopt);

  // The lasting keyboard: a virtual keyboard that stays for the rig's life (a sleep of 2^31 ms).
  RigProcess::Options ko;
  ko.log_file = dir() / "keyboard_holder.log";
  ko.env = {{"WAYLAND_DISPLAY", wayland_display_}};
  keyboard_holder_ = std::make_unique<RigProcess>(std::vector<std::string>{"wtype", "-s", "2147483647"}, ko);
  for (;;) {
    auto seats = sway_request(101);
    if (seats.is_array() && !seats.empty() && (seats[0].value("capabilities", 0) & 2) != 0) break;
    if (keyboard_holder_->wait(0ms))
      throw failure("the virtual keyboard holder ended" + log_tail(ko.log_file));
    if (Clock::now() > deadline) throw failure("sway's seat got no keyboard within 15 s");
    std::this_thread::sleep_for(5ms);
  }
}

nlohmann::json DesktopRig::sway_request(uint32_t type, const std::string& payload) {
  if (sway_ipc_.empty()) throw failure("no sway in this rig");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw failure("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sway_ipc_.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw failure("sway IPC connect: " + std::string(std::strerror(errno)));
  }
  // The message: "i3-ipc", payload length and type in host order, the payload.
  std::string message = "i3-ipc";
  const uint32_t header[2] = {static_cast<uint32_t>(payload.size()), type};
  message.append(reinterpret_cast<const char*>(header), sizeof header);
  message += payload;
  if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
    ::close(fd);
    throw failure("sway IPC send");
  }
  constexpr size_t kHeader = 14;
  auto deadline = Clock::now() + 10s;
  auto reply = read_until(fd, deadline, [](const std::string& t) {
    if (t.size() < kHeader) return false;
    uint32_t length = 0;
    std::memcpy(&length, t.data() + 6, sizeof length);
    return t.size() >= kHeader + length;
  });
  ::close(fd);
  if (reply.size() < kHeader) throw failure("sway IPC gave no answer");
  return nlohmann::json::parse(reply.substr(kHeader), nullptr, false);
}

void DesktopRig::sway_command(const std::string& command) {
  auto results = sway_request(0, command);
  if (!results.is_array() || results.empty()) throw failure("sway did not run " + command);
  for (const auto& result : results)
    if (!result.value("success", false)) throw failure("sway refused " + command + ": " + result.dump());
}

std::optional<pid_t> DesktopRig::sway_focused_pid() {
  std::function<std::optional<pid_t>(const nlohmann::json&)> walk =
      [&](const nlohmann::json& node) -> std::optional<pid_t> {
    if (node.value("focused", false) && node.contains("pid")) return node["pid"].get<pid_t>();
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (const auto& child : node[key])
          if (auto found = walk(child)) return found;
    return std::nullopt;
  };
  return walk(sway_request(4));
}

std::string DesktopRig::sway_log() const {
  std::ifstream in(dir() / "sway.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void DesktopRig::start_bus() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw failure("pipe");
  RigProcess::Options po;
  po.log_file = dir() / "dbus.log";
  po.pass_fd = fds[1];
  po.env = client_env();
  po.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE"};
  bus_ = std::make_unique<RigProcess>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--address=unix:path=" + (dir() / "bus").string(), "--print-address=3"},
      po);
  ::close(fds[1]);
  auto address = read_until(fds[0], Clock::now() + 15s,
                            [](const std::string& t) { return t.find('\n') != std::string::npos; });
  ::close(fds[0]);
  while (!address.empty() && address.back() == '\n') address.pop_back();
  if (address.empty()) throw failure("dbus-daemon gave no address within 15 s; see " + po.log_file.string());
  bus_address_ = address;
  set_env("DBUS_SESSION_BUS_ADDRESS", bus_address_);
}

void DesktopRig::start_field() {
  RigProcess::Options po;
  po.log_file = dir() / "gtk_field.log";
  po.env = client_env();
  po.env["GDK_BACKEND"] = options_.wayland ? "wayland" : "x11";
  po.unset_env = {"NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS", "GTK_MODULES"};
  // Only one display for the window, so it cannot land on the other one.
  po.unset_env.push_back(options_.wayland ? "DISPLAY" : "WAYLAND_DISPLAY");
  if (options_.wayland) po.env.erase("DISPLAY");
  if (!options_.field_accessible) {
    po.env["NO_AT_BRIDGE"] = "1";
    std::erase(po.unset_env, "NO_AT_BRIDGE");
  }
  po.pipe_stdin = true;
  po.pipe_stdout = true;
  std::vector<std::string> argv{"/usr/bin/python3", (support_dir() / "gtk_field.py").string(),
                                "--title",          options_.field_title,
                                "--prgname",        field_prgname()};
  if (options_.field_large_text) argv.push_back("--large-fields");
  if (options_.field_menu_bar) argv.push_back("--menu-bar");
  if (options_.field_dock) argv.push_back("--dock");
  for (const auto& label : options_.field_labels) {
    argv.push_back("--label");
    argv.push_back(label);
  }
  field_ = std::make_unique<RigProcess>(argv, po);
  field_reader_ = std::thread([this] { read_field_output(); });
  auto ready = wait_field_event("ready", 30s);
  if (!ready) throw failure("the GTK window did not appear within 30 s" + log_tail(po.log_file));
  field_xid_ = (*ready)["xid"].get<unsigned long>();
  field_pid_ = (*ready)["pid"].get<pid_t>();
  focus_field_window();
}

void DesktopRig::read_field_output() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(field_->stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded()) continue;
      std::lock_guard lock(field_mutex_);
      if (event.value("event", "") == "text")
        field_text_ = std::pair{event.value("entry", ""), event.value("view", "")};
      field_events_.push_back(std::move(event));
      field_changed_.notify_all();
    }
  }
  std::lock_guard lock(field_mutex_);
  field_closed_ = true;
  field_changed_.notify_all();
}

std::optional<nlohmann::json> DesktopRig::wait_field_event(const std::string& event,
                                                           std::chrono::milliseconds limit) {
  std::unique_lock lock(field_mutex_);
  std::optional<nlohmann::json> found;
  field_changed_.wait_for(lock, limit, [&] {
    while (!field_events_.empty()) {
      auto next = std::move(field_events_.front());
      field_events_.pop_front();
      if (next.value("event", "") == event) {
        found = std::move(next);
        return true;
      }
    }
    return field_closed_;
  });
  return found;
}

void DesktopRig::field_command(const nlohmann::json& command) {
  if (!field_) throw failure("no GTK window in this rig");
  {
    std::lock_guard lock(field_mutex_);
    field_events_.clear();
  }
  std::string line = command.dump() + "\n";
  if (::write(field_->stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw failure("command to the GTK window not written");
  if (!wait_field_event("done", 10s)) throw failure("the GTK window did not acknowledge " + command.dump());
}

std::string DesktopRig::field_activation_token() {
  if (!field_) throw failure("no GTK window in this rig");
  {
    std::lock_guard lock(field_mutex_);
    field_events_.clear();
  }
  const std::string line = nlohmann::json{{"activation_token", true}}.dump() + "\n";
  if (::write(field_->stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw failure("command to the GTK window not written");
  auto answer = wait_field_event("activation-token", 10s);
  if (!answer) throw failure("the GTK window got no activation token within 10 s");
  if (!wait_field_event("done", 10s)) throw failure("the GTK window did not acknowledge the token request");
  return answer->value("token", "");
}

void DesktopRig::focus_field_window() {
  if (options_.wayland) {
    // GTK reports the window mapped before sway has put it in its tree: ask again until it has.
    const auto command = "[pid=" + std::to_string(field_pid_) + "] focus";
    auto deadline = Clock::now() + 10s;
    while (sway_focused_pid() != field_pid_) {
      if (Clock::now() > deadline) throw failure("sway did not focus the GTK window within 10 s");
      sway_request(0, command);
      std::this_thread::sleep_for(5ms);
    }
    return;
  }
  auto result =
      run_program({"xdotool", "windowfocus", "--sync", std::to_string(field_xid_)}, client_env(), 10s);
  if (result.status != 0) throw failure("xdotool windowfocus failed");
}

void DesktopRig::focus_root() {
  auto root = run_program({"xwininfo", "-root"}, client_env(), 10s);
  auto at = root.out.find("Window id: ");
  if (root.status != 0 || at == std::string::npos) throw failure("xwininfo -root failed");
  std::string root_id = root.out.substr(at + 11, root.out.find(' ', at + 11) - (at + 11));
  if (run_program({"xdotool", "windowfocus", root_id}, client_env(), 10s).status != 0)
    throw failure("xdotool windowfocus failed");
}

std::optional<std::pair<std::string, std::string>> DesktopRig::wait_field_text(
    const std::function<bool(const std::string&, const std::string&)>& accept,
    std::chrono::milliseconds limit) {
  std::unique_lock lock(field_mutex_);
  field_changed_.wait_for(lock, limit, [&] {
    return field_closed_ || (field_text_ && accept(field_text_->first, field_text_->second));
  });
  return field_text_;
}

}  // namespace quorix_test
