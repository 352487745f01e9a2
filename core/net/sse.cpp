#include "core/net/sse.hpp"

#include <fmt/format.h>

namespace quorix_core::net {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

SseParser::SseParser(std::size_t max_event_bytes) : max_event_bytes_(max_event_bytes) {}

std::expected<void, SseError> SseParser::push(std::string_view chunk, const Sink& on_event) {
  if (error_) return std::unexpected(*error_);

  if (at_stream_start_) {
    // The byte-order mark may itself arrive split over chunks.
    const std::size_t want = kBom.size() - bom_probe_.size();
    const std::string_view head = chunk.substr(0, want);
    bom_probe_.append(head);
    if (kBom.starts_with(bom_probe_)) {
      chunk.remove_prefix(head.size());
      if (bom_probe_.size() < kBom.size()) return {};
      at_stream_start_ = false;
      bom_probe_.clear();
    } else {
      // Not a mark: the probed bytes are ordinary stream bytes, ahead of the rest.
      chunk.remove_prefix(head.size());
      std::string probed;
      probed.swap(bom_probe_);
      at_stream_start_ = false;
      consume(probed, on_event);
      if (error_) return std::unexpected(*error_);
    }
  }
  consume(chunk, on_event);
  if (error_) return std::unexpected(*error_);
  return {};
}

std::expected<std::vector<SseEvent>, SseError> SseParser::push(std::string_view chunk) {
  std::vector<SseEvent> events;
  auto result = push(chunk, [&](SseEvent&& e) { events.push_back(std::move(e)); });
  if (!result) return std::unexpected(result.error());
  return events;
}

void SseParser::consume(std::string_view bytes, const Sink& on_event) {
  std::size_t pos = 0;
  if (skip_lf_ && !bytes.empty()) {
    // The LF of a CRLF pair whose CR ended the previous chunk.
    if (bytes[0] == '\n') pos = 1;
    skip_lf_ = false;
  }
  while (pos < bytes.size() && !error_) {
    const std::size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(pos));
      check_size();
      return;
    }
    // A CR ends the line at once; a following LF, here or at the start of the next chunk,
    // belongs to it.
    std::size_t next = end + 1;
    if (bytes[end] == '\r') {
      if (next < bytes.size()) {
        if (bytes[next] == '\n') ++next;
      } else {
        skip_lf_ = true;
      }
    }
    if (line_.empty()) {
      process_line(bytes.substr(pos, end - pos), on_event);
    } else {
      line_.append(bytes.substr(pos, end - pos));
      std::string line;
      line.swap(line_);
      process_line(line, on_event);
    }
    pos = next;
  }
}

void SseParser::process_line(std::string_view line, const Sink& on_event) {
  if (line.empty()) {
    if (auto event = take_event()) on_event(std::move(*event));
    return;
  }
  if (line.front() == ':') return;

  std::string_view field = line;
  std::string_view value;
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }

  if (field == "data") {
    data_lines_.emplace_back(value);
    data_bytes_ += value.size() + 1;
    check_size();
  } else if (field == "event") {
    event_type_.assign(value);
  } else if (field == "id") {
    // An id with a NUL in it is ignored, as the format requires.
    if (value.find('\0') == std::string_view::npos) last_event_id_.assign(value);
  } else if (field == "retry") {
    if (value.empty()) return;
    std::uint64_t ms = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      if (ms > (UINT64_MAX - digit) / 10) return;
      ms = ms * 10 + digit;
    }
    retry_ms_ = ms;
  }
}

std::optional<SseEvent> SseParser::take_event() {
  std::optional<SseEvent> event;
  // A block without data lines is no event; its name does not carry over.
  if (!data_lines_.empty()) {
    event.emplace();
    event->event = std::move(event_type_);
    std::size_t size = 0;
    for (const auto& l : data_lines_) size += l.size() + 1;
    event->data.reserve(size);
    for (std::size_t i = 0; i < data_lines_.size(); ++i) {
      if (i) event->data.push_back('\n');
      event->data.append(data_lines_[i]);
    }
    event->data_lines = std::move(data_lines_);
    event->id = last_event_id_;
  }
  event_type_.clear();
  data_lines_.clear();
  data_bytes_ = 0;
  return event;
}

std::optional<SseEvent> SseParser::finish() {
  if (!error_) {
    // Unconsumed mark-probe bytes are stream content that never reached a line end.
    if (!bom_probe_.empty()) {
      line_.insert(0, bom_probe_);
      bom_probe_.clear();
    }
    if (!line_.empty()) {
      std::string line;
      line.swap(line_);
      // A non-empty line never completes an event by itself.
      process_line(line, [](SseEvent&&) {});
    }
  }
  std::optional<SseEvent> event = error_ ? std::nullopt : take_event();
  line_.clear();
  event_type_.clear();
  data_lines_.clear();
  data_bytes_ = 0;
  bom_probe_.clear();
  at_stream_start_ = true;
  skip_lf_ = false;
  error_.reset();
  return event;
}

std::size_t SseParser::pending_bytes() const { return line_.size() + data_bytes_ + event_type_.size(); }

void SseParser::check_size() {
  if (!error_ && pending_bytes() > max_event_bytes_)
    error_ = SseError{fmt::format("server-sent event larger than {} bytes", max_event_bytes_)};
}

}  // namespace quorix_core::net
