#pragma once
// One live connection to an agent child process: JSON-RPC 2.0, one JSON object per line over
// the child's standard input and output; its standard error is logged, broadcast and kept as a
// short tail for the exit report.
//
// Three tasks serve a connection: the writer (the outbound queue to the child's input), the
// stdout reader (responses, notifications, the agent's requests; at its end the reaper, which
// waits for the child and announces its exit), and the stderr reader. Each agent request runs
// as a task of its own. Releasing the last handle on the client kills the child's process
// group and reaps it.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/acp/handlers.hpp"
#include "core/acp/schema.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_core::acp {

struct AcpClientError {
  enum class Kind : std::uint8_t { Io, Json, AgentExited, Rpc, ShuttingDown, Timeout, InvalidResponse };
  Kind kind = Kind::Io;
  std::string text;       // Io: the system error's text; Json: the decoder's; InvalidResponse: the cause
  std::int32_t code = 0;  // Rpc

  static AcpClientError io(std::string t) { return {Kind::Io, std::move(t), 0}; }
  static AcpClientError json(std::string t) { return {Kind::Json, std::move(t), 0}; }
  static AcpClientError rpc(std::int32_t code, std::string message) {
    return {Kind::Rpc, std::move(message), code};
  }
  static AcpClientError invalid_response(std::string t) { return {Kind::InvalidResponse, std::move(t), 0}; }
  static AcpClientError of(Kind k) { return {k, {}, 0}; }

  std::string display() const;
};

template <class T>
using AcpResult = std::expected<T, AcpClientError>;

struct AcpEventUpdate {
  SessionNotification notification;
};
struct AcpEventStderr {
  std::string line;
};
struct AcpEventExited {
  std::optional<std::int32_t> code;
  std::optional<std::string> signal;
};
using AcpEvent = std::variant<AcpEventUpdate, AcpEventStderr, AcpEventExited>;

inline constexpr std::size_t kEventCapacity = 256;
inline constexpr std::size_t kStderrTailLines = 20;

// Exit code and signal name from a raw wait status: "SIGKILL(9)", "SIG3"; both absent for a
// stopped process.
std::pair<std::optional<std::int32_t>, std::optional<std::string>> exit_code_signal(std::int32_t status);

// The agent process: a process group of its own, killed as a group and reaped when released.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, true)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // SIGKILL to the whole group: an entry script that did not exec leaves its own child
  // holding the pipes, and only the group's death closes them.
  void kill() const;
  // Waits for the exit, at most `limit`: the raw wait status, or nothing when the limit passed.
  // An error of the wait is returned as its text.
  boost::asio::awaitable<std::expected<std::optional<int>, std::string>> wait_for(
      std::chrono::steady_clock::duration limit);

 private:
  pid_t pid_;
  bool reaped_ = false;
};

struct Outbound {
  struct Line {
    std::string bytes;                // one message ending in a line feed
    std::optional<std::uint64_t> id;  // the call waiting for its answer, if any
  };
  struct Shutdown {};
  std::variant<Line, Shutdown> item;
};

// The result, the agent's error, or why the agent's answer could not be read.
using Reply = std::variant<Json, JsonRpcError, AcpClientError>;

// Callers waiting for a response, by request id. Shared with the writer, which ends the calls
// whose lines it can no longer write.
struct PendingCalls {
  std::mutex mutex;
  std::map<std::uint64_t, runtime::oneshot::Sender<Reply>> slots;

  // Removes the id's entry; whether it was there.
  bool remove(std::uint64_t id);
};

struct ClientState {
  ClientState(runtime::mpsc::Sender<Outbound> out, runtime::broadcast::Sender<AcpEvent> ev)
      : outbound(std::move(out)), events(std::move(ev)) {}

  // The process handle, taken out (the reaper, shutdown and release each take it once).
  std::optional<ChildProcess> take_child();

  runtime::mpsc::Sender<Outbound> outbound;
  runtime::broadcast::Sender<AcpEvent> events;
  std::shared_ptr<ReverseHandler> handler;
  std::atomic<std::uint64_t> next_id{1};
  std::shared_ptr<PendingCalls> pending = std::make_shared<PendingCalls>();
  std::mutex child_mutex;
  std::optional<ChildProcess> child;
  std::mutex stderr_mutex;
  std::deque<std::string> stderr_tail;
  std::atomic<bool> dead{false};
  runtime::Runtime* runtime = nullptr;
  // Sent by the stderr reader when its stream ends: the reaper waits (briefly) for it, so the
  // exit report holds the agent's last words.
  std::optional<runtime::oneshot::Receiver<bool>> stderr_finished;
};

class AcpClient {
 public:
  // Starts `program` (looked up on PATH when it has no slash) with `args`, the inherited
  // environment plus `env`, in `cwd` when given.
  static AcpResult<std::shared_ptr<AcpClient>> spawn(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     const std::optional<std::string>& cwd,
                                                     std::shared_ptr<ReverseHandler> handler,
                                                     runtime::Runtime& rt = runtime::app_runtime());

  explicit AcpClient(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  AcpClient(const AcpClient&) = delete;
  AcpClient& operator=(const AcpClient&) = delete;
  ~AcpClient();

  // The result of `method`, waiting at most `limit` when one is given.
  boost::asio::awaitable<AcpResult<Json>> call(std::string method, Json params,
                                               std::optional<std::chrono::seconds> limit = std::nullopt);
  boost::asio::awaitable<AcpResult<std::string>> new_session(NewSessionRequest request);
  boost::asio::awaitable<AcpResult<StopReason>> prompt(std::string session_id,
                                                       std::vector<ContentBlock> prompt);
  AcpResult<void> cancel(const std::string& session_id);

  bool is_alive() const { return !state_->dead.load(); }
  runtime::broadcast::Receiver<AcpEvent> subscribe() const { return state_->events.subscribe(); }
  // Closes the outbound queue, kills the child and waits for it to exit.
  boost::asio::awaitable<void> shutdown();
  // Ends the child's whole process group for an application that is leaving: asks it to end
  // (SIGTERM, so that it can end what it started outside its group), waits at most `grace` for
  // it, then kills the group.
  void end_now(std::chrono::milliseconds grace) const;

  // How many events the broadcast has taken so far (what a receiver's read count is measured
  // against).
  std::uint64_t events_sent() const { return state_->events.sent_count(); }
  pid_t pid() const;

 private:
  std::shared_ptr<ClientState> state_;
};

}  // namespace quorix_core::acp
