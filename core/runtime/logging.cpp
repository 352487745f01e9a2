#include "core/runtime/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "core/runtime/log_output.hpp"
#include "core/text/bytes.hpp"
#include "core/text/log_text.hpp"

namespace quorix_core::runtime::log {
namespace {

constexpr std::string_view kLoggerTarget = "quorix_core::runtime::log";
// How long a flush waits for a stalled output before giving up on it.
constexpr std::chrono::milliseconds kFlushLimit{500};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    default:
      return Level::Error;
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto line = format_line(msg.time, from_spdlog(msg.level),
                            std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                            std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Takes the formatted lines off the caller's thread. A reader that is slow or never reads
// (a full pipe on standard error) stalls only the writer thread; once the queue holds
// kQueueLines lines, newer ones are dropped and counted, and the count is written as a line of
// its own as soon as the output moves again. The state is shared with the thread, which ends
// after the sink is closed and its queue is written out (or stays blocked in fwrite on a dead
// output, harming nobody).
class LineWriter {
 public:
  static constexpr std::size_t kQueueLines = 8192;

  explicit LineWriter(std::FILE* out) : state_(std::make_shared<State>()) {
    state_->out = out;
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers, [] { ::pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
    current().store(state_.get());
    std::thread([state = state_] { run(*state); }).detach();
  }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      State* self = state_.get();
      current().compare_exchange_strong(self, nullptr);
    }
    state_->changed.notify_all();
  }

  void push(std::string line) {
    {
      std::unique_lock lock(state_->mutex);
      if (state_->no_writer) {
        // A child of fork() has no writer thread: its few lines go out at once.
        lock.unlock();
        write_line(state_->out, line);
        if (state_->out) std::fflush(state_->out);
        return;
      }
      if (state_->lines.size() >= kQueueLines) {
        ++state_->dropped;
        return;
      }
      state_->lines.push_back(std::move(line));
      ++state_->queued;
    }
    state_->changed.notify_one();
  }

  // Waits until every line queued before the call has been written, at most `limit`.
  bool drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    if (state_->no_writer) return true;
    const std::uint64_t target = state_->queued;
    return state_->changed.wait_for(
        lock, limit, [&] { return state_->written >= target && state_->dropped == 0 && !state_->busy; });
  }

  std::uint64_t dropped_total() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped_total;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    std::uint64_t queued = 0;   // lines accepted since the start
    std::uint64_t written = 0;  // of those, lines written out
    std::uint64_t dropped = 0;  // dropped since the last notice
    std::uint64_t dropped_total = 0;
    bool closed = false;
    bool busy = false;       // a batch is being written
    bool no_writer = false;  // in a child of fork(), where the writer thread does not exist
    std::FILE* out = nullptr;
  };

  // The writer of the installed sink, for the fork handlers. A child of fork() (a death test,
  // or code between fork and exec) gets only the forking thread: the state's mutex is held
  // across the fork so the child never inherits it locked by the writer thread, and the child
  // writes its lines itself. The parent's queued lines stay the parent's to write.
  static std::atomic<State*>& current() {
    static std::atomic<State*> state{nullptr};
    return state;
  }
  static State*& held_across_fork() {
    static State* state = nullptr;
    return state;
  }
  static void before_fork() {
    State* state = current().load();
    if (state) state->mutex.lock();
    held_across_fork() = state;
  }
  static void after_fork_parent() {
    if (State* state = held_across_fork()) state->mutex.unlock();
  }
  static void after_fork_child() {
    State* state = held_across_fork();
    if (!state) return;
    state->no_writer = true;
    state->lines.clear();
    state->dropped = 0;
    state->busy = false;
    state->mutex.unlock();
  }

  static void run(State& state) {
    std::deque<std::string> batch;
    for (;;) {
      std::uint64_t dropped = 0;
      {
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&] { return !state.lines.empty() || state.dropped > 0 || state.closed; });
        if (state.lines.empty() && state.dropped == 0) return;  // closed and written out
        batch.swap(state.lines);
        dropped = state.dropped;
        state.dropped_total += dropped;
        state.dropped = 0;
        state.busy = true;
      }
      if (dropped > 0) {
        const auto notice =
            format_line(std::chrono::system_clock::now(), Level::Warn, kLoggerTarget,
                        fmt::format("{} log lines dropped: the log output did not keep up", dropped));
        write_line(state.out, notice);
      }
      for (const auto& line : batch) write_line(state.out, line);
      if (state.out) std::fflush(state.out);
      {
        std::lock_guard lock(state.mutex);
        state.written += batch.size();
        state.busy = false;
      }
      batch.clear();
      state.changed.notify_all();
    }
  }

  static void write_line(std::FILE* out, std::string_view line) {
    if (!out) return;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
  }

  std::shared_ptr<State> state_;
};

// Formats each record once on the caller's thread, gives the line to the hook (the in-memory
// ring, which must see every line at once) and queues it for the output.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineSink(std::function<void(std::string_view)> hook, std::FILE* out)
      : hook_(std::move(hook)), writer_(out) {
    set_formatter_(std::make_unique<LineFormatter>());
  }

  LineWriter& writer() { return writer_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    if (hook_) hook_(line);
    writer_.push(std::move(line));
  }
  void flush_() override { (void)writer_.drain(kFlushLimit); }

 private:
  std::function<void(std::string_view)> hook_;
  LineWriter writer_;
};

std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
bool g_installed = false;  // guarded by sink_mutex()
// Threads left behind by a stalled device may still log while the process exits: the sink and
// its lock live as long as the process and are never destroyed by the exit handlers.
std::mutex& sink_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::shared_ptr<LineSink>& sink_slot() {
  static auto* slot = new std::shared_ptr<LineSink>;
  return *slot;
}

std::shared_ptr<LineSink> current_sink() {
  std::lock_guard lock(sink_mutex());
  if (!sink_slot()) sink_slot() = std::make_shared<LineSink>(nullptr, stderr);
  return sink_slot();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

bool parse_filter(std::string_view filter, int& max_level) {
  const std::string_view name_given = text::trim_bytes(filter);
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"off", -1}, {"error", 0}, {"warn", 1}, {"warning", 1}, {"info", 2}, {"debug", 3}, {"trace", 4},
  };
  for (auto [name, level] : kNames) {
    if (text::equals_ascii_ignore_case_bytes(name_given, name)) {
      max_level = level;
      return true;
    }
  }
  return false;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string line =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {} [{}] ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, level_name(level), target);
  // The last line of defence against outside text logged whole: stderr, the ring and crash
  // reports all take their lines from here.
  const std::size_t room = text::kLogLineMaxBytes > line.size() ? text::kLogLineMaxBytes - line.size() : 0;
  if (message.size() <= room)
    line.append(message);
  else
    line.append(text::cut_for_log(message, room));
  return line;
}

void init(std::function<void(std::string_view)> line_hook, const char* filter, std::FILE* out) {
  int max_level = static_cast<int>(Level::Info);
  const char* source = filter ? filter : std::getenv(kFilterEnv);
  if (source && !parse_filter(source, max_level)) max_level = static_cast<int>(Level::Info);
  auto sink = std::make_shared<LineSink>(std::move(line_hook), out);
  std::shared_ptr<LineSink> old;
  {
    std::lock_guard lock(sink_mutex());
    old = std::exchange(sink_slot(), std::move(sink));
    g_installed = true;
  }
  // The caller may close the old output right after this returns (tests do): what it was
  // given goes out first.
  if (old) (void)old->writer().drain(kFlushLimit);
  g_max_level.store(max_level, std::memory_order_relaxed);
}

bool try_init() {
  {
    std::lock_guard lock(sink_mutex());
    if (g_installed) return false;
  }
  // Two first callers racing here both install the same kind of logger; either result is right.
  init();
  return true;
}

bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  current_sink()->log(msg);
}

bool flush(std::chrono::milliseconds limit) { return current_sink()->writer().drain(limit); }

std::uint64_t dropped_lines() { return current_sink()->writer().dropped_total(); }

}  // namespace quorix_core::runtime::log
