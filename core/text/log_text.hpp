#pragma once
// Text from outside (links, files, servers, settings) on its way into a log line. Whoever can
// write such text must not be able to forge log lines, hide them from a terminal, or fill the
// log, its in-memory ring and crash reports with megabytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorix_core::text {

// How much of one piece of outside text a log line shows.
inline constexpr std::size_t kLogTextMaxBytes = 512;
// The longest log line the logger writes, whatever its parts (message and prefix).
inline constexpr std::size_t kLogLineMaxBytes = 4096;

// Control characters (C0, DEL) and the bytes of ill-formed UTF-8 as \xNN, C1 controls as
// \u{NN}; everything else as it is. Longer than `max_bytes`, the text is first cut at a
// character boundary and marked as by cut_for_log.
std::string escape_for_log(std::string_view text, std::size_t max_bytes = kLogTextMaxBytes);

// The text when it fits in `max_bytes`; otherwise its first bytes up to a character boundary
// at or before `max_bytes`, followed by "…(cut, <original size> bytes)".
std::string cut_for_log(std::string_view text, std::size_t max_bytes);

}  // namespace quorix_core::text
