#pragma once
// The in-memory ring of the most recent log lines, read by the front-end and by crash reports.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorix_app::log_buffer {

inline constexpr std::size_t kCapacity = 1000;

// Appends one formatted line, dropping the oldest once the ring is full.
void push(std::string line);
// A copy of every line, oldest first.
std::vector<std::string> get_all();
// Empties the ring (tests only: the process keeps one ring for its whole life).
void clear_for_testing();

}  // namespace quorix_app::log_buffer
