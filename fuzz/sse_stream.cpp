// Server-sent event streams from the language-model and cloud peers: the same bytes give the
// same events however the network cuts them into chunks, and the size bound holds.
#include <vector>

#include "core/net/sse.hpp"
#include "fuzz/support/check.hpp"

namespace net = quorix_core::net;

namespace {

constexpr std::size_t kMaxEventBytes = 4096;

struct Run {
  std::vector<net::SseEvent> events;
  std::optional<std::string> error;
  std::optional<net::SseEvent> last;
};

// Feeds `stream` in chunks of the given sizes (cycled), then ends it.
Run feed(std::string_view stream, const std::vector<std::size_t>& cuts) {
  net::SseParser parser(kMaxEventBytes);
  Run run;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < stream.size(); ++i) {
    const std::size_t n = std::min(cuts[i % cuts.size()], stream.size() - pos);
    auto pushed =
        parser.push(stream.substr(pos, n), [&](net::SseEvent&& e) { run.events.push_back(std::move(e)); });
    pos += n;
    if (!pushed) {
      run.error = pushed.error().message;
      // A failed parser stays failed.
      auto again = parser.push("data: x\n\n", [&](net::SseEvent&&) { FUZZ_CHECK(false); });
      FUZZ_CHECK(!again && again.error().message == *run.error);
      return run;
    }
  }
  run.last = parser.finish();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t cut_seed = quorix_fuzz::take_byte(data, size);
  const std::string_view stream = quorix_fuzz::as_text(data, size);

  const Run whole = feed(stream, {stream.size() + 1});
  const Run bytewise = feed(stream, {1});
  const Run uneven = feed(
      stream, {static_cast<std::size_t>(cut_seed % 13) + 1, 2, static_cast<std::size_t>(cut_seed % 5) + 1});

  // Where the size bound strikes depends on the cuts (a line that arrives whole is measured
  // once it is complete); streams that stay within it read the same however they arrive.
  for (const auto* run : {&bytewise, &uneven}) {
    if (whole.error || run->error) continue;
    FUZZ_CHECK(run->events == whole.events);
    FUZZ_CHECK(run->last == whole.last);
  }
  for (const auto& e : bytewise.events) {
    FUZZ_CHECK(e.data.size() <= kMaxEventBytes);
  }
  for (const auto& e : whole.events) {
    std::string joined;
    for (std::size_t i = 0; i < e.data_lines.size(); ++i) joined += (i ? "\n" : "") + e.data_lines[i];
    FUZZ_CHECK(joined == e.data);
    for (const auto& line : e.data_lines) FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  }
  return 0;
}
