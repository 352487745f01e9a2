// g++ 12 reports Asio's own frame allocator as a mismatched new/delete once a coroutine frame
// holds a large record; Asio allocates and frees the frames with the matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/engine/run_session.hpp"

#include <chrono>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/engine/correction_step.hpp"
#include "core/engine/dictation_asr.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/timer.hpp"
#include "core/text/log_text.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"
#include "core/text/words.hpp"

namespace quorix_core::session {
namespace {

namespace log = runtime::log;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quorix_core::session";
constexpr auto kOnDeviceResultWait = std::chrono::seconds(60);

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string shown(const QuorixError& e) { return text::cut_for_log(e.message(), kErrorTextMaxBytes); }

// One pass of the recording loop: a frame (or the audio queue's end) or a recogniser result.
struct FromAudio {
  std::optional<AudioFrame> frame;
};
struct FromAsr {
  AsrEventResult event;
};
// A struct, not a bare variant: the select operator would flatten a variant result.
struct LoopInput {
  std::variant<FromAudio, FromAsr> source;
};

awaitable<LoopInput> next_audio(runtime::mpsc::Receiver<AudioFrame>& audio) {
  auto frame = co_await audio.recv();
  co_return LoopInput{FromAudio{std::move(frame)}};
}

awaitable<LoopInput> next_asr(DictationRecognizer& asr) {
  auto event = co_await asr.next_event();
  co_return LoopInput{FromAsr{std::move(event)}};
}

// Whichever source is ready first; the two are started in a random order each pass so that a
// busy one never shuts the other out. Both receives lose nothing when abandoned.
awaitable<LoopInput> next_input(runtime::mpsc::Receiver<AudioFrame>& audio, DictationRecognizer& asr,
                                bool audio_first) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (audio_first) {
    auto a = next_audio(audio);
    auto b = next_asr(asr);
    auto either = co_await (std::move(a) || std::move(b));
    co_return std::visit([](auto& v) -> LoopInput { return std::move(v); }, either);
  }
  auto b = next_asr(asr);
  auto a = next_audio(audio);
  auto either = co_await (std::move(b) || std::move(a));
  co_return std::visit([](auto& v) -> LoopInput { return std::move(v); }, either);
}

bool has_meaningful_content(std::string_view s) {
  for (char32_t c : text::code_points(s))
    if (text::is_alphabetic(c) || text::is_numeric(c)) return true;
  return false;
}

template <typename E>
awaitable<bool> send(runtime::mpsc::Sender<SessionEvent>& tx, E event) {
  co_return co_await tx.send(SessionEvent(std::move(event)));
}

}  // namespace

bool is_meaningful_text(std::string_view text) { return has_meaningful_content(text); }

awaitable<void> run_session(SessionInputs in) {
  auto& tx = in.event_tx;
  const Session session = Session::create(in.mode_rx.borrow());
  const std::string& id = session.id;
  const bool is_streaming_ws = in.route == asr::DictationAsrRoute::Member;
  const bool is_batch = !is_streaming_ws;

  // 1-3. The recogniser.
  log::info(kTarget, "[{}] worker spawned, provider_resolved={}", id, in.route);
  co_await send(tx, StateChanged{SessionState::ConnectingAsr});
  auto asr = in.recognizer ? in.recognizer() : make_recognizer(in.route);
  if (!asr) asr = make_recognizer(in.route);
  {
    auto connect = asr->connect(in.asr_config);
    auto connected = co_await std::move(connect);
    if (!connected) {
      const std::string why = shown(connected.error());
      log::error(kTarget, "[{}] ASR connection failed: {}", id, why);
      co_await send(tx, Error{why});
      co_await send(tx, StateChanged{SessionState::Failed});
      co_await asr->close();
      co_return;
    }
  }
  if (is_streaming_ws) log::info(kTarget, "[{}] member ASR relay connected", id);
  log::info(kTarget, "[{}] ASR connect ok", id);
  co_await send(tx, StateChanged{SessionState::Recording});
  co_await send(tx, Ready{});

  // 4-5. Recording.
  log::info(kTarget, "[{}] worker entering audio loop, provider={}", id, in.route);
  const auto started = Clock::now();
  TranscriptAggregator aggregator;
  std::uint64_t frames = 0;
  bool asr_done = false;
  bool send_failed = false;
  std::optional<std::string> batch_error;
  std::minstd_rand coin(static_cast<std::uint32_t>(std::random_device{}()));

  for (bool recording = true; recording;) {
    auto pass = next_input(in.audio_rx, *asr, (coin() & 1U) != 0);
    LoopInput input = co_await std::move(pass);
    if (auto* audio = std::get_if<FromAudio>(&input.source)) {
      if (audio->frame) {
        ++frames;
        auto sending = asr->send_audio(*audio->frame);
        auto sent = co_await std::move(sending);
        if (!sent) {
          log::error(kTarget, "[{}] ASR send error: {}", id, shown(sent.error()));
          send_failed = true;
          recording = false;
        }
        continue;
      }
      log::info(kTarget, "[{}] audio_rx closed after {} frames in {}ms, calling finish_input", id, frames,
                ms_since(started));
      const auto finishing_at = Clock::now();
      auto finishing = asr->finish_input();
      auto finished = co_await std::move(finishing);
      if (finished) {
        log::info(kTarget, "[{}] finish_input ok in {}ms", id, ms_since(finishing_at));
      } else if (is_batch) {
        log::error(kTarget, "[{}] batch ASR finish_input failed in {}ms: {}", id, ms_since(finishing_at),
                   shown(finished.error()));
        asr_done = true;
        batch_error = "ASR finish_input failed: " + shown(finished.error());
      } else {
        log::warn(kTarget, "[{}] finish_input error (non-fatal for streaming) in {}ms: {}", id,
                  ms_since(finishing_at), shown(finished.error()));
      }
      recording = false;
      continue;
    }
    auto& result = std::get<FromAsr>(input.source).event;
    if (!result) {
      log::error(kTarget, "[{}] ASR read error: {}", id, shown(result.error()));
      recording = false;
      continue;
    }
    switch (result->kind) {
      case AsrEvent::Kind::Partial:
        if (!result->text.empty()) {
          aggregator.update_interim(result->text);
          co_await send(tx, InterimText{std::move(result->text)});
        }
        break;
      case AsrEvent::Kind::Final:
        aggregator.update_final(result->text);
        break;
      case AsrEvent::Kind::Error:
        log::error(kTarget, "[{}] ASR error event: {}", id,
                   text::cut_for_log(result->text, kErrorTextMaxBytes));
        break;
      case AsrEvent::Kind::Closed:
        log::info(kTarget, "[{}] ASR closed event during audio loop, breaking", id);
        asr_done = true;
        recording = false;
        break;
    }
  }

  // 6-8. The final result.
  const std::uint64_t recording_ms = ms_since(started);
  log::info(kTarget, "[{}] audio loop exited, recording_ms={} asr_done={}", id, recording_ms, asr_done);
  log::info(kTarget, "[{}] entering FinalizingAsr (is_streaming_ws={} is_batch={} has_final={} asr_done={})",
            id, is_streaming_ws, is_batch, aggregator.has_final, asr_done);
  co_await send(tx, StateChanged{SessionState::FinalizingAsr});

  if (is_streaming_ws && !aggregator.has_final && !asr_done && !send_failed) {
    // A relay whose audio could not be sent will not answer either: no wait after a send error.
    const auto deadline = Clock::now() + std::chrono::milliseconds(in.asr_config.timeout_ms);
    for (bool waiting = true; waiting;) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        log::warn(kTarget, "[{}] ASR final result timed out", id);
        break;
      }
      auto read = asr->next_event();
      auto timed = runtime::with_timeout(std::move(read), left);
      auto got = co_await std::move(timed);
      if (!got) {
        log::warn(kTarget, "[{}] ASR final result timed out", id);
        break;
      }
      if (!*got) break;
      switch ((*got)->kind) {
        case AsrEvent::Kind::Partial:
          aggregator.update_interim((*got)->text);
          break;
        case AsrEvent::Kind::Final:
          aggregator.update_final((*got)->text);
          waiting = false;
          break;
        case AsrEvent::Kind::Error:
          break;
        case AsrEvent::Kind::Closed:
          waiting = false;
          break;
      }
    }
  } else if (is_batch && !asr_done) {
    auto read = asr->next_event();
    auto timed = runtime::with_timeout(std::move(read), kOnDeviceResultWait);
    auto got = co_await std::move(timed);
    if (!got) {
      log::warn(kTarget, "[{}] batch ASR next_event timed out after 60s", id);
      batch_error = "ASR result timed out";
    } else if (!*got) {
      log::error(kTarget, "[{}] batch ASR next_event failed: {}", id, shown(got->error()));
      batch_error = "ASR failed: " + shown(got->error());
    } else if ((*got)->kind == AsrEvent::Kind::Final) {
      aggregator.update_final((*got)->text);
    } else if ((*got)->kind == AsrEvent::Kind::Error) {
      const std::string why = text::cut_for_log((*got)->text, kErrorTextMaxBytes);
      log::error(kTarget, "[{}] batch ASR returned error: {}", id, why);
      batch_error = "ASR error: " + why;
    }
  }
  log::info(kTarget, "[{}] finalize done, closing ASR", id);
  co_await asr->close();

  // 9-11. The recognised text.
  std::string raw_text =
      aggregator.has_final && !aggregator.final_text.empty() ? aggregator.final_text : aggregator.interim;
  log::info(kTarget, "[{}] raw_asr_text len={} chars", id, text::count_code_points(raw_text));
  std::string normalized = text_normalization::apply(in.normalization, raw_text);
  if (normalized != raw_text)
    log::info(kTarget, "[{}] text_normalization applied: {} -> {} chars", id,
              text::count_code_points(raw_text), text::count_code_points(normalized));

  if (!has_meaningful_content(normalized)) {
    if (batch_error) {
      log::error(kTarget, "[{}] batch ASR failed and produced no text: {}", id, *batch_error);
      co_await send(tx, Error{*batch_error});
      co_await send(tx, StateChanged{SessionState::Failed});
      co_return;
    }
    log::info(kTarget, "[{}] no meaningful ASR content ({} chars), completing silently", id,
              text::count_code_points(normalized));
    co_await send(tx, FinalText{std::string()});
    co_await send(tx, StateChanged{SessionState::Completed});
    co_return;
  }

  // 12-13. Correction and completion.
  co_await send(tx, StateChanged{SessionState::Correcting});
  auto correcting = run_correction(id, in, normalized);
  CorrectionOutcome corrected = co_await std::move(correcting);

  co_await send(tx, StateChanged{SessionState::PreparingPaste});
  co_await send(tx, FinalText{corrected.text});
  co_await send(tx, StateChanged{SessionState::Completed});
  SessionCompleted record{
      .asr_text = normalized,
      .refined_text = corrected.text,
      .mode = std::string(mode_name(in.mode_rx.borrow())),
      .context = in.context,
      .error_message = std::move(corrected.note),
      .duration_ms = recording_ms,
      .char_count = static_cast<std::uint32_t>(text::count_code_points(corrected.text)),
      .word_count = static_cast<std::uint32_t>(count_words(corrected.text)),
  };
  log::info(kTarget, "[{}] sending SessionCompleted (final_text_chars={})", id, record.char_count);
  if (co_await send(tx, std::move(record)))
    log::info(kTarget, "[{}] SessionCompleted sent", id);
  else
    log::warn(kTarget, "[{}] SessionCompleted send failed (listener gone): receiver dropped", id);
  log::info(kTarget, "[{}] worker exiting normally", id);
}

}  // namespace quorix_core::session
