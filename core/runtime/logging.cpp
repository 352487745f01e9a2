#include "core/runtime/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "core/text/bytes.hpp"
#include "core/text/log_text.hpp"

namespace quorix_core::runtime::log {
namespace {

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

// Formats each record once, gives the line to the hook, then writes it with a line feed.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineSink(std::function<void(std::string_view)> hook, std::FILE* out) : hook_(std::move(hook)), out_(out) {
    set_formatter_(std::make_unique<LineFormatter>());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string_view line(buf.data(), buf.size());
    if (hook_) hook_(line);
    if (out_) {
      std::fwrite(line.data(), 1, line.size(), out_);
      std::fputc('\n', out_);
    }
  }
  void flush_() override {
    if (out_) std::fflush(out_);
  }

 private:
  std::function<void(std::string_view)> hook_;
  std::FILE* out_;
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
  {
    std::lock_guard lock(sink_mutex());
    sink_slot() = std::move(sink);
    g_installed = true;
  }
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

}  // namespace quorix_core::runtime::log
