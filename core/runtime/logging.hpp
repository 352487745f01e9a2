#pragma once
// The process logger: one line per record, "<RFC 3339 UTC ms> <LEVEL> [<target>] <message>",
// written to standard error and handed to an optional line hook (the log ring).
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorix_core::runtime::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// Name of the environment variable holding the level filter.
inline constexpr const char* kFilterEnv = "QUORIX_LOG";

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);

// Reads a filter: a level name in any case ("warn", "WARNING", "info", ...) or "off".
// Returns false for anything else.
bool parse_filter(std::string_view text, int& max_level);

// The one line of a record, without a line terminator.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message);

// Installs the process logger. The filter comes from QUORIX_LOG unless `filter` is given;
// an unreadable filter means "info". Every line that passes goes to `out` and to `line_hook`.
// Safe to call again (tests do): the last call wins.
void init(std::function<void(std::string_view)> line_hook = {}, const char* filter = nullptr,
          std::FILE* out = stderr);

// Installs the logger of init() with the filter from QUORIX_LOG, writing to standard error,
// unless init() has already run (the application installs its own first). Returns whether it
// installed one.
bool try_init();

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace quorix_core::runtime::log
