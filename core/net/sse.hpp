#pragma once
// Push parser for server-sent event streams: fed the body in whatever chunks the network
// delivers, it hands out each event as soon as the blank line that ends it has arrived.
//
// Lines may end in LF, CRLF or CR, also when a CRLF pair is split between two chunks.
// Field handling follows the event-stream format: "data", "event", "id" and "retry"; lines
// starting with ":" are comments; other fields are ignored; one leading blank of a value is
// dropped; a UTF-8 byte-order mark at the very start is skipped.
//
// Streams of chat-completion chunks carry one JSON object per data line (and "[DONE]" at the
// end); such consumers read `data_lines` one by one rather than the joined `data`.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix_core::net {

struct SseEvent {
  // The "event" field, empty when the event named none (the format's default type "message").
  std::string event;
  // The data lines joined by "\n".
  std::string data;
  // The value of every data line, in order.
  std::vector<std::string> data_lines;
  // The last event id of the stream when this event was delivered (ids carry over to later
  // events until another "id" line changes them); empty when none was given.
  std::string id;

  bool operator==(const SseEvent&) const = default;
};

struct SseError {
  std::string message;
  const std::string& text() const { return message; }
};

class SseParser {
 public:
  using Sink = std::function<void(SseEvent&&)>;

  // Bound on what one pending event may hold (its unfinished line, data and name), so that a
  // peer that never ends a line cannot make the buffer grow without end.
  static constexpr std::size_t kDefaultMaxEventBytes = 16u << 20;

  explicit SseParser(std::size_t max_event_bytes = kDefaultMaxEventBytes);

  // Parses one chunk; every event completed by it goes to `on_event`, in order, before the
  // call returns. After an error the parser stays failed until finish(): later calls return
  // the same error.
  std::expected<void, SseError> push(std::string_view chunk, const Sink& on_event);
  // The same, collecting the completed events.
  std::expected<std::vector<SseEvent>, SseError> push(std::string_view chunk);

  // End of stream: a pending unterminated line counts as a complete line and a pending event
  // without its closing blank line is returned. The parser is then ready for a new stream
  // (the last event id and retry value are kept, as a reconnect needs them). A consumer that
  // must drop an unfinished final event simply does not call this.
  std::optional<SseEvent> finish();

  const std::string& last_event_id() const { return last_event_id_; }
  // The last valid "retry" value in milliseconds.
  std::optional<std::uint64_t> retry_ms() const { return retry_ms_; }

 private:
  void consume(std::string_view bytes, const Sink& on_event);
  void process_line(std::string_view line, const Sink& on_event);
  std::optional<SseEvent> take_event();
  std::size_t pending_bytes() const;
  void check_size();

  std::size_t max_event_bytes_;
  std::string line_;
  std::string event_type_;
  std::vector<std::string> data_lines_;
  std::size_t data_bytes_ = 0;
  std::string last_event_id_;
  std::optional<std::uint64_t> retry_ms_;
  std::string bom_probe_;
  bool at_stream_start_ = true;
  bool skip_lf_ = false;
  std::optional<SseError> error_;
};

}  // namespace quorix_core::net
