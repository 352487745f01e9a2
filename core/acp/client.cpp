#include "core/acp/client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime/atomic_file.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/timer.hpp"
#include "core/serde/json_tree.hpp"
#include "core/text/log_text.hpp"
#include "core/text/utf8.hpp"

extern char** environ;

namespace quorix_core::acp {

namespace asio = boost::asio;
namespace log = runtime::log;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kClientLog = "quorix_core::acp::client";
constexpr std::size_t kReadChunk = 8 * 1024;
constexpr auto kReapLimit = std::chrono::seconds(2);
constexpr auto kSessionNewLimit = std::chrono::seconds(30);
// How long the exit report waits for the error stream to drain after the exit. A grandchild
// may hold the stream open; the report goes out without its lines then.
constexpr auto kStderrDrainLimit = std::chrono::seconds(1);

std::string errno_text(int code) {
  return runtime::os_error_text(std::error_code(code, std::system_category()));
}

// Lines split at line feeds, a carriage return before one dropped; the last line may end
// without one. Lines have no length limit.
class LineReader {
 public:
  explicit LineReader(asio::posix::stream_descriptor& stream) : stream_(stream) {}

  // The next line, nothing at the end of the stream, or the read error.
  awaitable<std::expected<std::optional<std::string>, boost::system::error_code>> next() {
    for (;;) {
      const std::size_t nl = buffer_.find('\n', scan_);
      if (nl != std::string::npos) {
        std::size_t end = nl;
        if (end > start_ && buffer_[end - 1] == '\r') --end;
        std::string line = buffer_.substr(start_, end - start_);
        start_ = scan_ = nl + 1;
        if (start_ > kReadChunk && start_ * 2 > buffer_.size()) {
          buffer_.erase(0, start_);
          start_ = scan_ = 0;
        }
        co_return std::optional<std::string>(std::move(line));
      }
      scan_ = buffer_.size();
      if (eof_) {
        if (start_ == buffer_.size()) co_return std::optional<std::string>();
        std::string line = buffer_.substr(start_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start_ = scan_ = buffer_.size();
        co_return std::optional<std::string>(std::move(line));
      }
      const std::size_t old = buffer_.size();
      buffer_.resize(old + kReadChunk);
      boost::system::error_code ec;
      auto op = stream_.async_read_some(asio::buffer(buffer_.data() + old, kReadChunk),
                                        asio::redirect_error(use_awaitable, ec));
      const std::size_t n = co_await std::move(op);
      buffer_.resize(old + n);
      if (ec == asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        co_return std::unexpected(ec);
      }
    }
  }

 private:
  asio::posix::stream_descriptor& stream_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte of the next line
  std::size_t scan_ = 0;   // bytes before this hold no line feed after start_
  bool eof_ = false;
};

bool only_white_space(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  });
}

std::string optional_text(const std::optional<std::int32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}
std::string optional_text(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

void close_fds(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// Ends the calls whose lines were queued but will never be written.
void end_unwritten_calls(runtime::mpsc::Receiver<Outbound>& rx, PendingCalls& pending) {
  while (auto rest = rx.try_recv()) {
    if (const auto* line = std::get_if<Outbound::Line>(&rest->item); line && line->id)
      pending.remove(*line->id);
  }
}

awaitable<void> writer_loop(asio::posix::stream_descriptor stdin_pipe, runtime::mpsc::Receiver<Outbound> rx,
                            std::shared_ptr<PendingCalls> pending) {
  for (;;) {
    auto op = rx.recv();
    auto item = co_await std::move(op);
    if (!item || std::holds_alternative<Outbound::Shutdown>(item->item)) break;
    auto& line = std::get<Outbound::Line>(item->item);
    boost::system::error_code ec;
    auto write =
        asio::async_write(stdin_pipe, asio::buffer(line.bytes), asio::redirect_error(use_awaitable, ec));
    co_await std::move(write);
    if (ec) {
      // Closed first: once the failure is visible (its log line, its failed call), nothing more
      // can be queued behind it.
      rx.close();
      log::warn(kClientLog, "[acp] writer: {}",
                runtime::os_error_text(std::error_code(ec.value(), std::system_category())));
      if (line.id) pending->remove(*line.id);
      break;
    }
  }
  rx.close();
  end_unwritten_calls(rx, *pending);
  boost::system::error_code ignored;
  stdin_pipe.close(ignored);
}

awaitable<void> handle_reverse_request(JsonRpcRequest request, std::shared_ptr<ClientState> state) {
  auto op = answer_reverse_request(std::move(request), state->handler);
  std::string answer = co_await std::move(op);
  answer += '\n';
  // A closed queue means the agent is gone: nobody is left to read the answer.
  (void)state->outbound.try_send(Outbound{Outbound::Line{std::move(answer), std::nullopt}});
}

// A line that does not parse but still shows its id. A response ends the call waiting for it
// now rather than at its time limit (a prompt has none); a request of the agent's gets the
// protocol's parse error, so that the agent does not wait either.
void answer_unreadable(std::string_view line, const std::string& reason,
                       const std::shared_ptr<ClientState>& state) {
  std::vector<std::string> keys;
  auto top = serde::json_top_level_scalars(line, &keys);
  if (!top) return;
  auto id_field = top->find("id");
  if (id_field == top->end() || !id_field->is_number_unsigned()) return;
  const auto id = id_field->get<std::uint64_t>();
  if (std::find(keys.begin(), keys.end(), "method") != keys.end()) {
    const JsonRpcResponse answer{
        .jsonrpc = "2.0",
        .id = id,
        .result = std::nullopt,
        .error = JsonRpcError{.code = -32700, .message = "Parse error: " + reason, .data = {}}};
    (void)state->outbound.try_send(Outbound{Outbound::Line{encode_frame(answer) + "\n", std::nullopt}});
    return;
  }
  std::optional<runtime::oneshot::Sender<Reply>> slot;
  {
    std::lock_guard lock(state->pending->mutex);
    auto it = state->pending->slots.find(id);
    if (it == state->pending->slots.end()) return;
    slot.emplace(std::move(it->second));
    state->pending->slots.erase(it);
  }
  slot->send(Reply(AcpClientError::invalid_response(reason)));
}

AcpResult<void> dispatch_frame(const std::string& line, const std::shared_ptr<ClientState>& state) {
  auto parsed = serde::parse_json(line);
  if (!parsed) {
    answer_unreadable(line, parsed.error().message(), state);
    return std::unexpected(AcpClientError::json(parsed.error().message()));
  }
  const Json& tree = *parsed;
  const bool has_method = tree.is_object() && tree.contains("method");
  const bool has_id = tree.is_object() && tree.contains("id");

  if (!has_method) {
    auto response = from_tree<JsonRpcResponse>(tree);
    if (!response) return std::unexpected(AcpClientError::json(response.error()));
    std::optional<runtime::oneshot::Sender<Reply>> slot;
    {
      std::lock_guard lock(state->pending->mutex);
      auto it = state->pending->slots.find(response->id);
      if (it != state->pending->slots.end()) {
        slot.emplace(std::move(it->second));
        state->pending->slots.erase(it);
      }
    }
    if (!slot) {
      log::warn(kClientLog, "[acp] response without pending id={}", response->id);
      return {};
    }
    log::info(kClientLog, "[acp-diag] response received & matched pending id={}", response->id);
    if (response->error)
      slot->send(Reply(std::move(*response->error)));
    else
      slot->send(Reply(response->result ? std::move(*response->result) : Json(nullptr)));
    return {};
  }

  if (has_id) {
    auto request = from_tree<JsonRpcRequest>(tree);
    if (!request) return std::unexpected(AcpClientError::json(request.error()));
    state->runtime->spawn(handle_reverse_request(std::move(*request), state), "acp agent request");
    return {};
  }

  auto notification = from_tree<JsonRpcNotification>(tree);
  if (!notification) return std::unexpected(AcpClientError::json(notification.error()));
  if (notification->method == "session/update") {
    const Json params = notification->params ? std::move(*notification->params) : Json(nullptr);
    auto update = from_tree<SessionNotification>(params);
    if (!update)
      log::warn(kClientLog, "[acp] bad session/update payload: {}", update.error());
    else
      state->events.send(AcpEvent(AcpEventUpdate{std::move(*update)}));
  } else {
    log::debug(kClientLog, "[acp] unhandled notification: {}", text::escape_for_log(notification->method));
  }
  return {};
}

awaitable<void> reap_and_announce(std::shared_ptr<ClientState> state) {
  state->dead.exchange(true);
  std::optional<ChildProcess> child = state->take_child();
  std::optional<std::int32_t> code;
  std::optional<std::string> signal;
  if (!child) {
    log::info(kClientLog, "[acp] process exited (graceful shutdown)");
  } else {
    auto op = child->wait_for(kReapLimit);
    auto waited = co_await std::move(op);
    if (!waited) {
      log::warn(kClientLog, "[acp] child.wait error: {}", waited.error());
    } else if (!*waited) {
      log::warn(kClientLog, "[acp] child.wait timed out, force-killing");
      child->kill();
    } else {
      std::tie(code, signal) = exit_code_signal(**waited);
    }
    child.reset();
    if (state->stderr_finished) {
      auto drained = state->stderr_finished->recv();
      auto limited = runtime::with_timeout(std::move(drained), kStderrDrainLimit);
      (void)co_await std::move(limited);
    }
    if (code && *code == 0) {
      log::info(kClientLog, "[acp] process exited normally (code=0)");
    } else {
      std::vector<std::string> tail;
      {
        std::lock_guard lock(state->stderr_mutex);
        tail.assign(state->stderr_tail.begin(), state->stderr_tail.end());
      }
      std::string tail_text;
      for (const auto& line : tail) {
        if (!tail_text.empty()) tail_text += '\n';
        tail_text += text::escape_for_log(line);
      }
      if (tail.empty()) tail_text = "(stderr 无输出，多半是被信号直接杀掉)";
      log::error(kClientLog,
                 "[acp] process exited unexpectedly: code={} signal={}\n[acp stderr tail ({} lines)]\n{}",
                 optional_text(code), optional_text(signal), tail.size(), tail_text);
    }
  }
  state->events.send(AcpEvent(AcpEventExited{code, signal}));
}

awaitable<void> reader_loop(asio::posix::stream_descriptor stdout_pipe, std::shared_ptr<ClientState> state) {
  LineReader reader(stdout_pipe);
  for (;;) {
    auto op = reader.next();
    auto next = co_await std::move(op);
    if (!next) {
      log::warn(kClientLog, "[acp] reader io: {}",
                runtime::os_error_text(std::error_code(next.error().value(), std::system_category())));
      break;
    }
    if (!*next) {
      log::info(kClientLog, "[acp] stdout EOF");
      break;
    }
    const std::string& line = **next;
    if (!text::is_valid_utf8(line)) {
      log::warn(kClientLog, "[acp] reader io: stream did not contain valid UTF-8");
      break;
    }
    if (only_white_space(line)) continue;
    if (auto handled = dispatch_frame(line, state); !handled)
      log::warn(kClientLog, "[acp] dispatch: {} | raw={}", handled.error().display(),
                text::escape_for_log(line));
  }
  boost::system::error_code ignored;
  stdout_pipe.close(ignored);
  auto reap = reap_and_announce(state);
  co_await std::move(reap);
  std::map<std::uint64_t, runtime::oneshot::Sender<Reply>> waiting;
  {
    std::lock_guard lock(state->pending->mutex);
    waiting.swap(state->pending->slots);
  }
  for (auto& [id, slot] : waiting)
    slot.send(Reply(JsonRpcError{.code = -32603, .message = "agent stdout closed", .data = std::nullopt}));
}

awaitable<void> stderr_loop(asio::posix::stream_descriptor stderr_pipe, std::shared_ptr<ClientState> state,
                            runtime::oneshot::Sender<bool> finished) {
  LineReader reader(stderr_pipe);
  for (;;) {
    auto op = reader.next();
    auto next = co_await std::move(op);
    if (!next || !*next) break;
    // One bad byte must not stop the draining: a full pipe would block the agent.
    std::string line = text::from_utf8_lossy(**next);
    log::warn(kClientLog, "[acp stderr] {}", text::escape_for_log(line));
    {
      std::lock_guard lock(state->stderr_mutex);
      if (state->stderr_tail.size() >= kStderrTailLines) state->stderr_tail.pop_front();
      state->stderr_tail.push_back(line);
    }
    state->events.send(AcpEvent(AcpEventStderr{std::move(line)}));
  }
  finished.send(true);
}

// The inherited environment with `extra` added, a variable given there replacing its
// inherited value.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    if (!extra.contains(name)) out.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string AcpClientError::display() const {
  switch (kind) {
    case Kind::Io:
      return "io: " + text;
    case Kind::Json:
      return "serde: " + text;
    case Kind::AgentExited:
      return "agent process exited unexpectedly";
    case Kind::Rpc:
      return fmt::format("agent returned error {}: {}", code, text);
    case Kind::ShuttingDown:
      return "client shutting down";
    case Kind::Timeout:
      return "timeout waiting for response";
    case Kind::InvalidResponse:
      return "invalid response: " + text;
  }
  return text;
}

std::pair<std::optional<std::int32_t>, std::optional<std::string>> exit_code_signal(std::int32_t status) {
  const int low = status & 0x7F;
  if (low == 0x7F) return {std::nullopt, std::nullopt};
  if (low == 0) return {(status >> 8) & 0xFF, std::nullopt};
  static constexpr std::pair<int, std::string_view> kNames[] = {
      {1, "SIGHUP"}, {2, "SIGINT"},  {4, "SIGILL"},   {6, "SIGABRT"},  {7, "SIGBUS"},
      {8, "SIGFPE"}, {9, "SIGKILL"}, {11, "SIGSEGV"}, {13, "SIGPIPE"}, {15, "SIGTERM"}};
  for (const auto& [number, name] : kNames)
    if (number == low) return {std::nullopt, fmt::format("{}({})", name, number)};
  return {std::nullopt, fmt::format("SIG{}", low)};
}

bool PendingCalls::remove(std::uint64_t id) {
  std::lock_guard lock(mutex);
  return slots.erase(id) > 0;
}

// ---- the child process --------------------------------------------------------------------

ChildProcess::~ChildProcess() {
  if (reaped_ || pid_ <= 0) return;
  kill();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
}

void ChildProcess::kill() const {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

awaitable<std::expected<std::optional<int>, std::string>> ChildProcess::wait_for(Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  // A pidfd turns readable when the process ends, so the wait needs no polling.
  std::optional<asio::posix::stream_descriptor> exit_signal;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) exit_signal.emplace(co_await asio::this_coro::executor, pidfd);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      co_return std::optional<int>(status);
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      co_return std::unexpected(errno_text(errno));
    }
    const auto now = Clock::now();
    if (now >= deadline) co_return std::optional<int>();
    if (exit_signal) {
      auto wait = exit_signal->async_wait(asio::posix::descriptor_base::wait_read, use_awaitable);
      auto limited = runtime::with_timeout(std::move(wait), deadline - now);
      co_await std::move(limited);
    } else {
      auto nap = runtime::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), deadline - now));
      co_await std::move(nap);
    }
  }
}

std::optional<ChildProcess> ClientState::take_child() {
  std::lock_guard lock(child_mutex);
  return std::exchange(child, std::nullopt);
}

// ---- the client ---------------------------------------------------------------------------

AcpResult<std::shared_ptr<AcpClient>> AcpClient::spawn(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const std::map<std::string, std::string>& env,
                                                       const std::optional<std::string>& cwd,
                                                       std::shared_ptr<ReverseHandler> handler,
                                                       runtime::Runtime& rt) {
  // A write to an agent that died must fail with a broken pipe, not end the application.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_fds({in[0], in[1], out[0], out[1], err[0], err[1]});
    return std::unexpected(AcpClientError::io(errno_text(e)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  // Ignored signals stay ignored across exec: the agent gets SIGPIPE back.
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = child_environment(env);
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(env_strings);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fds({in[0], out[1], err[1]});
  if (rc != 0) {
    close_fds({in[1], out[0], err[0]});
    return std::unexpected(AcpClientError::io(errno_text(rc)));
  }

  auto [outbound, outbound_rx] = runtime::mpsc::unbounded_channel<Outbound>();
  auto [events, first_receiver] = runtime::broadcast::channel<AcpEvent>(kEventCapacity);
  auto state = std::make_shared<ClientState>(std::move(outbound), std::move(events));
  state->handler = std::move(handler);
  state->child.emplace(pid);
  state->runtime = &rt;
  auto [stderr_finished, stderr_finished_rx] = runtime::oneshot::channel<bool>();
  state->stderr_finished.emplace(std::move(stderr_finished_rx));

  auto writer_ex = rt.executor();
  auto reader_ex = rt.executor();
  auto stderr_ex = rt.executor();
  asio::posix::stream_descriptor stdin_pipe(writer_ex, in[1]);
  asio::posix::stream_descriptor stdout_pipe(reader_ex, out[0]);
  asio::posix::stream_descriptor stderr_pipe(stderr_ex, err[0]);
  auto report = [](std::string label) {
    return [label = std::move(label)](std::exception_ptr e) {
      if (e) runtime::report_task_failure(label, e);
    };
  };
  asio::co_spawn(writer_ex, writer_loop(std::move(stdin_pipe), std::move(outbound_rx), state->pending),
                 report("acp writer"));
  asio::co_spawn(reader_ex, reader_loop(std::move(stdout_pipe), state), report("acp stdout reader"));
  asio::co_spawn(stderr_ex, stderr_loop(std::move(stderr_pipe), state, std::move(stderr_finished)),
                 report("acp stderr reader"));
  return std::make_shared<AcpClient>(std::move(state));
}

AcpClient::~AcpClient() {
  (void)state_->outbound.try_send(Outbound{Outbound::Shutdown{}});
  std::optional<ChildProcess> child = state_->take_child();
  // Leaving, the child's destructor kills the group and reaps it.
}

pid_t AcpClient::pid() const {
  std::lock_guard lock(state_->child_mutex);
  return state_->child ? state_->child->pid() : -1;
}

awaitable<AcpResult<Json>> AcpClient::call(std::string method, Json params,
                                           std::optional<std::chrono::seconds> limit) {
  const std::uint64_t id = state_->next_id.fetch_add(1);
  auto [slot, reply] = runtime::oneshot::channel<Reply>();
  {
    std::lock_guard lock(state_->pending->mutex);
    state_->pending->slots.emplace(id, std::move(slot));
  }
  // Checked after the insert: either the final drain finds the entry or this sees `dead`, so a
  // call without a limit never waits for an answer that cannot come.
  if (state_->dead.load() && state_->pending->remove(id))
    co_return std::unexpected(AcpClientError::of(AcpClientError::Kind::AgentExited));

  const JsonRpcRequest request{
      .jsonrpc = "2.0", .id = id, .method = std::move(method), .params = std::move(params)};
  std::string line = encode_frame(request);
  line += '\n';
  if (state_->outbound.try_send(Outbound{Outbound::Line{std::move(line), id}}) != runtime::TrySend::Ok) {
    state_->pending->remove(id);
    co_return std::unexpected(AcpClientError::of(AcpClientError::Kind::ShuttingDown));
  }

  std::optional<Reply> got;
  if (limit) {
    auto op = reply.recv();
    auto limited = runtime::with_timeout(std::move(op), *limit);
    auto outcome = co_await std::move(limited);
    if (!outcome) {
      state_->pending->remove(id);
      co_return std::unexpected(AcpClientError::of(AcpClientError::Kind::Timeout));
    }
    got = std::move(*outcome);
  } else {
    auto op = reply.recv();
    got = co_await std::move(op);
  }
  if (!got) co_return std::unexpected(AcpClientError::of(AcpClientError::Kind::ShuttingDown));
  if (auto* error = std::get_if<JsonRpcError>(&*got))
    co_return std::unexpected(AcpClientError::rpc(error->code, std::move(error->message)));
  if (auto* unreadable = std::get_if<AcpClientError>(&*got))
    co_return std::unexpected(std::move(*unreadable));
  co_return std::move(std::get<Json>(*got));
}

awaitable<AcpResult<std::string>> AcpClient::new_session(NewSessionRequest request) {
  Json params = to_tree(request);
  auto op = call("session/new", std::move(params), kSessionNewLimit);
  auto result = co_await std::move(op);
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto response = from_tree<NewSessionResponse>(*result);
  if (!response) co_return std::unexpected(AcpClientError::json(response.error()));
  co_return std::move(response->sessionId);
}

awaitable<AcpResult<StopReason>> AcpClient::prompt(std::string session_id, std::vector<ContentBlock> prompt) {
  const PromptRequest request{
      .sessionId = std::move(session_id), .prompt = std::move(prompt), .meta = std::nullopt};
  Json params = to_tree(request);
  auto op = call("session/prompt", std::move(params), std::nullopt);
  auto result = co_await std::move(op);
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto response = from_tree<PromptResponse>(*result);
  if (!response) co_return std::unexpected(AcpClientError::json(response.error()));
  co_return response->stopReason;
}

AcpResult<void> AcpClient::cancel(const std::string& session_id) {
  const JsonRpcNotification notification{
      .jsonrpc = "2.0", .method = "session/cancel", .params = Json{{"sessionId", session_id}}};
  std::string line = encode_frame(notification);
  line += '\n';
  if (state_->outbound.try_send(Outbound{Outbound::Line{std::move(line), std::nullopt}}) !=
      runtime::TrySend::Ok)
    return std::unexpected(AcpClientError::of(AcpClientError::Kind::ShuttingDown));
  return {};
}

void AcpClient::end_now(std::chrono::milliseconds grace) const {
  pid_t pid = -1;
  {
    std::lock_guard lock(state_->child_mutex);
    if (!state_->child) return;
    pid = state_->child->pid();
  }
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOWAIT: the exit is only looked at; the client's reaper still collects it.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
    if (info.si_pid == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever is left of the group, the child itself when it did not end in time.
  ::kill(-pid, SIGKILL);
  std::lock_guard lock(state_->child_mutex);
  if (state_->child) state_->child->kill();
}

awaitable<void> AcpClient::shutdown() {
  (void)state_->outbound.try_send(Outbound{Outbound::Shutdown{}});
  std::optional<ChildProcess> child = state_->take_child();
  if (!child) co_return;
  child->kill();
  // After SIGKILL the exit is prompt; the limit only guards against a kernel that never
  // reports it. The child's destructor reaps it either way.
  auto op = child->wait_for(std::chrono::seconds(10));
  (void)co_await std::move(op);
}

}  // namespace quorix_core::acp
