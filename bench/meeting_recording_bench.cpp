// A meeting's recording handed over the bridge the way the recorder page does it: 100 MB saved
// as a raw body (meeting_save_audio) and read back as a byte answer (meeting_read_audio), each
// timed from the page's first byte out to the answer's last byte in, with the growth of the
// process's peak resident memory while it runs. And the conversion of a finished transcription
// task of 5,000 utterances × 20 words into segments, participants and `raw_asr_json`.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "app/bridge/bridge.hpp"
#include "app/bridge/frame.hpp"
#include "app/framework/window_host.hpp"
#include "app/commands/meeting.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/meeting/file_asr.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using namespace quorix_app;
using nlohmann::json;

constexpr std::size_t kRecordingBytes = 100u << 20;

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

// Restarts the kernel's count of peak resident memory and answers the resident size now.
long restart_peak_kb() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kb("VmRSS:");
}

// A temporary HOME for the meetings store, put back as it was at the end (the other meeting
// benchmarks keep theirs for the whole run).
class TempHome {
 public:
  TempHome() {
    if (const char* h = ::getenv("HOME")) old_ = h;
    std::string pattern = (fs::temp_directory_path() / "quorix-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    ::setenv("HOME", dir_.c_str(), 1);
    commands::meeting::close_meetings_db();
  }
  ~TempHome() {
    commands::meeting::close_meetings_db();
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  std::optional<std::string> old_;
  fs::path dir_;
};

// The hub page's socket, in this process.
struct Page {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket, false> ws{io};
  beast::flat_buffer in;
  int next_id = 1;

  Page(std::uint16_t port, const std::string& token) {
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.read_message_max(0);
    // A browser hands a large body to its socket in large writes; this client's default of
    // 4 KiB per masked write would make the page, not the bridge, the thing measured.
    ws.write_buffer_bytes(1 << 20);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ipc?label=hub&token=" + token);
    ws.read(in);  // the window's state, pushed on connect
  }
  // Reads until the answer to `id`; events on the way are skipped.
  void await_answer(int id) {
    for (;;) {
      in.clear();
      ws.read(in);
      const std::string_view data(static_cast<const char*>(in.cdata().data()), in.size());
      const json head = ws.got_binary() ? json::parse(bridge::binary_frame_header(data), nullptr, false)
                                        : json::parse(data, nullptr, false);
      if (!head.is_object() || !head.contains("id") || head["id"] != id) continue;
      if (head.contains("err")) throw std::runtime_error(head["err"].get<std::string>());
      return;
    }
  }
  json invoke(const std::string& cmd, json args) {
    const int id = next_id++;
    ws.text(true);
    ws.write(asio::buffer(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump()));
    await_answer(id);
    return json::parse(static_cast<const char*>(in.cdata().data()),
                       static_cast<const char*>(in.cdata().data()) + in.size())["ok"];
  }
};

// A bridge with every command, on a runtime as large as the application's.
struct Rig {
  quorix_core::runtime::Runtime runtime{"bench", quorix_core::runtime::kAppRuntimeThreads};
  commands::CommandTable table;
  AppState app_state;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  WindowHost host;
  std::shared_ptr<bridge::Bridge> bridge;
  std::unique_ptr<Page> page;

  Rig() {
    commands::register_all_commands(table);
    dispatcher = std::make_unique<commands::Dispatcher>(table, runtime, commands::CommandContext{&app_state});
    bridge = *bridge::Bridge::start(runtime, *dispatcher, host, {});
    page = std::make_unique<Page>(bridge->port(), bridge->token());
  }
  ~Rig() {
    page.reset();
    bridge->stop();
  }
};

std::vector<std::uint8_t> recording() {
  std::vector<std::uint8_t> body(kRecordingBytes);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < body.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(body.data() + i, &x, std::min<std::size_t>(8, body.size() - i));
  }
  return body;
}

void report_rss(benchmark::State& state, long growth_kb) {
  state.counters["peak_rss_growth_MB"] = static_cast<double>(growth_kb) / 1024.0;
  state.counters["growth_per_body"] = static_cast<double>(growth_kb) * 1024.0 / kRecordingBytes;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordingBytes));
}

// Page → meeting_save_audio → audio.webm on disk and the meeting's path updated → answer.
// The frame is built before the peak count restarts: what grows is the bridge's and the
// command's share.
void BM_MeetingSaveAudio100MBOverBridge(benchmark::State& state) {
  quorix_core::runtime::log::init({}, "warn", stderr);
  TempHome home;
  Rig rig;
  const std::string id = rig.page->invoke("meeting_create", {{"input", json::object()}}).get<std::string>();
  std::string frame;
  {
    const auto body = recording();
    frame = bridge::encode_binary_frame(
        {{"id", 0}, {"cmd", "meeting_save_audio"}, {"headers", {{"x-meeting-id", id}}}}, body);
  }
  long growth_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int call = rig.page->next_id++;
    // The id sits in the header at a fixed place: rewrite it without copying the body again.
    const std::string head =
        json{{"id", call}, {"cmd", "meeting_save_audio"}, {"headers", {{"x-meeting-id", id}}}}.dump();
    const std::string old_head(bridge::binary_frame_header(frame));
    if (head.size() != old_head.size()) {
      const auto body = recording();
      frame = bridge::encode_binary_frame(json::parse(head), body);
    } else {
      std::memcpy(frame.data() + 4, head.data(), head.size());
    }
    const long before = restart_peak_kb();
    state.ResumeTiming();
    rig.page->ws.binary(true);
    rig.page->ws.write(asio::buffer(frame));
    rig.page->await_answer(call);
    state.PauseTiming();
    growth_kb = std::max(growth_kb, status_kb("VmHWM:") - before);
    state.ResumeTiming();
  }
  report_rss(state, growth_kb);
}
BENCHMARK(BM_MeetingSaveAudio100MBOverBridge)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Page → meeting_read_audio → the whole file as a byte answer. The page's receive buffer is
// grown and touched before the peak count restarts, so the growth is the bridge's and the
// command's share.
void BM_MeetingReadAudio100MBOverBridge(benchmark::State& state) {
  quorix_core::runtime::log::init({}, "warn", stderr);
  TempHome home;
  Rig rig;
  const std::string id = rig.page->invoke("meeting_create", {{"input", json::object()}}).get<std::string>();
  {
    const auto body = recording();
    const int call = rig.page->next_id++;
    rig.page->ws.binary(true);
    rig.page->ws.write(asio::buffer(bridge::encode_binary_frame(
        {{"id", call}, {"cmd", "meeting_save_audio"}, {"headers", {{"x-meeting-id", id}}}}, body)));
    rig.page->await_answer(call);
  }
  rig.page->in.clear();
  auto room = rig.page->in.prepare(kRecordingBytes + 4096);
  std::memset(room.data(), 0, room.size());
  rig.page->in.clear();

  long growth_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int call = rig.page->next_id++;
    const std::string request =
        json{{"id", call}, {"cmd", "meeting_read_audio"}, {"args", {{"meetingId", id}}}}.dump();
    const long before = restart_peak_kb();
    state.ResumeTiming();
    rig.page->ws.text(true);
    rig.page->ws.write(asio::buffer(request));
    rig.page->await_answer(call);
    state.PauseTiming();
    growth_kb = std::max(growth_kb, status_kb("VmHWM:") - before);
    const std::string_view data(static_cast<const char*>(rig.page->in.cdata().data()), rig.page->in.size());
    auto answer = bridge::decode_binary_frame(data);
    if (!answer || answer->body.size() != kRecordingBytes)
      state.SkipWithError("the answer is not the recording");
    state.ResumeTiming();
  }
  report_rss(state, growth_kb);
}
BENCHMARK(BM_MeetingReadAudio100MBOverBridge)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A finished task's utterances as the service sends them: 5,000 of 20 words, four speakers.
std::vector<quorix_core::meeting::Utterance> utterances() {
  std::vector<quorix_core::meeting::Utterance> out;
  out.reserve(5'000);
  for (int u = 0; u < 5'000; ++u) {
    nlohmann::ordered_json words = nlohmann::ordered_json::array();
    std::string text;
    for (int w = 0; w < 20; ++w) {
      const std::string word = "word" + std::to_string(w);
      text += (w ? " " : "") + word;
      words.push_back(
          {{"text", word}, {"start_time", u * 6'000 + w * 250}, {"end_time", u * 6'000 + w * 250 + 200}});
    }
    out.push_back(quorix_core::meeting::parse_utterance({{"text", text},
                                                         {"start_time", u * 6'000},
                                                         {"end_time", u * 6'000 + 5'000},
                                                         {"definite", true},
                                                         {"words", words},
                                                         {"additions", {{"speaker_id", u % 4 + 1}}}}));
  }
  return out;
}

// What a finished task costs before the store: the rows and the `raw_asr_json` text.
void BM_UtterancesToSegments5000x20(benchmark::State& state) {
  const auto input = utterances();
  if (!input.front().speaker_id || input.front().words.size() != 20) {
    state.SkipWithError("the utterances did not decode as the service sends them");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration rows_time{}, raw_time{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto rows = quorix_core::meeting::utterances_to_segments("m1", input);
    benchmark::DoNotOptimize(rows);
    const auto between = Clock::now();
    auto raw = quorix_core::meeting::utterances_to_json(input);
    benchmark::DoNotOptimize(raw);
    rows_time += between - start;
    raw_time += Clock::now() - between;
  }
  // Where the time goes: the rows (with each segment's words as JSON) and the stored answer.
  const double n = static_cast<double>(state.iterations());
  state.counters["rows_ms"] = std::chrono::duration<double, std::milli>(rows_time).count() / n;
  state.counters["raw_asr_json_ms"] = std::chrono::duration<double, std::milli>(raw_time).count() / n;
}
BENCHMARK(BM_UtterancesToSegments5000x20)->Unit(benchmark::kMillisecond);

}  // namespace
