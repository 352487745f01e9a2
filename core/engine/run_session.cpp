// g++ 12 reports Asio's own frame allocator as a mismatched new/delete once a coroutine frame
// holds a large record; Asio allocates and frees the frames with the matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/engine/run_session.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/asr/sherpa_local/recognizer.hpp"
#include "core/engine/correction_step.hpp"
#include "core/engine/dictation_asr.hpp"
#include "core/engine/interim_recognition.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/text/log_text.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"
#include "core/text/words.hpp"

namespace quorix_core::session {
namespace {

namespace log = runtime::log;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRunSessionLog = "quorix_core::session";
constexpr auto kOnDeviceResultWait = std::chrono::seconds(60);

// How long the recording loop waits for a frame before it looks for results again: about one
// frame of audio, so results keep flowing while the microphone is silent.
constexpr auto kResultPollInterval = std::chrono::milliseconds(20);

bool has_meaningful_content(std::string_view s) {
  for (char32_t c : text::code_points(s))
    if (text::is_alphabetic(c) || text::is_numeric(c)) return true;
  return false;
}

template <typename E>
awaitable<bool> send(runtime::mpsc::Sender<SessionEvent>& tx, E event) {
  // The send is bound to a local before it is awaited: g++ 12 destroys temporaries of an
  // awaited call's arguments twice.
  auto op = tx.send(SessionEvent(std::move(event)));
  co_return co_await std::move(op);
}

// Closes a recogniser the worker no longer reads, owning it until the close is done.
awaitable<void> close_recognizer(std::unique_ptr<DictationRecognizer> asr) { co_await asr->close(); }

}  // namespace

bool is_meaningful_text(std::string_view text) { return has_meaningful_content(text); }

awaitable<void> run_session(SessionInputs in) {
  auto& tx = in.event_tx;
  const Session session = Session::create(in.mode_rx.borrow());
  const std::string& id = session.id;
  const bool is_streaming_ws = in.route == asr::DictationAsrRoute::Member;
  const bool is_batch = !is_streaming_ws;

  // 1-3. The recogniser.
  log::info(kRunSessionLog, "[{}] worker spawned, provider_resolved={}", id, in.route);
  co_await send(tx, StateChanged{SessionState::ConnectingAsr});
  auto asr = in.recognizer ? in.recognizer() : make_recognizer(in.route);
  if (!asr) asr = make_recognizer(in.route);
  {
    auto connect = asr->connect(in.asr_config);
    auto connected = co_await std::move(connect);
    if (!connected) {
      const std::string why = shown_error(connected.error());
      log::error(kRunSessionLog, "[{}] ASR connection failed: {}", id, why);
      {
        auto op = send(tx, Error{why});
        co_await std::move(op);
      }
      co_await send(tx, StateChanged{SessionState::Failed});
      co_await asr->close();
      co_return;
    }
  }
  if (is_streaming_ws) log::info(kRunSessionLog, "[{}] member ASR relay connected", id);
  log::info(kRunSessionLog, "[{}] ASR connect ok", id);
  co_await send(tx, StateChanged{SessionState::Recording});
  co_await send(tx, Ready{});

  // 4. Interim text: only the on-device route has a task making it; the relay sends its own.
  auto interim_samples = std::make_shared<InterimSamples>();
  auto [interim_tx, interim_rx] = runtime::mpsc::channel<std::string>(kInterimQueueCapacity);
  // However the worker ends, the interim task stops at its next tick.
  struct StopInterim {
    InterimSamples& shared;
    ~StopInterim() { shared.running = false; }
  } stop_interim{*interim_samples};
  if (is_batch) {
    interim_samples->running = true;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          run_interim_recognition(interim_samples, std::move(interim_tx)),
                          [](std::exception_ptr e) {
                            if (e) runtime::report_task_failure("interim recognition", e);
                          });
  } else {
    auto dropped = std::move(interim_tx);
  }

  // 5. Recording.
  log::info(kRunSessionLog, "[{}] worker entering audio loop, provider={}", id, in.route);
  const auto started = Clock::now();
  TranscriptAggregator aggregator;
  std::uint64_t frames = 0;
  bool asr_done = false;
  bool send_failed = false;
  std::optional<std::string> batch_error;
  // The relay went away while the user was still speaking: said at once, so that the
  // application stops listening and tells the user, instead of recording into nothing.
  std::optional<std::string> relay_lost;
  auto lose_relay = [&](std::string why) {
    if (relay_lost || !is_streaming_ws) return false;
    relay_lost = "ASR relay connection lost: " + why;
    return true;
  };

  // Results are taken without waiting, and frames with the channel's own time limit: neither
  // is ever raced against the other in a select, which could take a result (or a frame) and
  // then throw it away when the other side won.
  for (bool recording = true; recording;) {
    while (recording) {
      auto result = asr->try_next_event();
      if (!result) break;
      if (!*result) {
        log::error(kRunSessionLog, "[{}] ASR read error: {}", id, shown_error(result->error()));
        {
          if (lose_relay(shown_error(result->error()))) {
            auto op = send(tx, Error{*relay_lost});
            co_await std::move(op);
          }
        }
        recording = false;
        break;
      }
      switch ((*result)->kind) {
        case AsrEvent::Kind::Partial:
          if (!(*result)->text.empty()) {
            aggregator.update_interim((*result)->text);
            auto op = send(tx, InterimText{std::move((*result)->text)});
            co_await std::move(op);
          }
          break;
        case AsrEvent::Kind::Final:
          aggregator.update_final((*result)->text);
          break;
        case AsrEvent::Kind::Error:
          log::error(kRunSessionLog, "[{}] ASR error event: {}", id,
                     text::cut_for_log((*result)->text, kErrorTextMaxBytes));
          break;
        case AsrEvent::Kind::Closed:
          log::info(kRunSessionLog, "[{}] ASR closed event during audio loop, breaking", id);
          asr_done = true;
          recording = false;
          if (!aggregator.has_final) {
            if (lose_relay("closed by the relay")) {
              auto op = send(tx, Error{*relay_lost});
              co_await std::move(op);
            }
          }
          break;
      }
    }
    if (!recording) break;
    while (auto text = interim_rx.try_recv()) {
      aggregator.update_interim(*text);
      auto op = send(tx, InterimText{std::move(*text)});
      co_await std::move(op);
    }

    auto receiving = in.audio_rx.recv_until(Clock::now() + kResultPollInterval);
    auto frame = co_await std::move(receiving);
    if (frame) {
      ++frames;
      if (is_batch) {
        std::lock_guard lock(interim_samples->mutex);
        asr::sherpa_local::append_pcm_samples(interim_samples->samples, *frame);
      }
      auto sending = asr->send_audio(*frame);
      auto sent = co_await std::move(sending);
      if (!sent) {
        log::error(kRunSessionLog, "[{}] ASR send error: {}", id, shown_error(sent.error()));
        send_failed = true;
        recording = false;
        if (lose_relay(shown_error(sent.error()))) {
          auto op = send(tx, Error{*relay_lost});
          co_await std::move(op);
        }
      }
      continue;
    }
    if (frame.error() == runtime::RecvError::Timeout) continue;
    log::info(kRunSessionLog, "[{}] audio_rx closed after {} frames in {}ms, calling finish_input", id,
              frames, ms_since(started));
    interim_samples->running = false;
    const auto finishing_at = Clock::now();
    auto finishing = asr->finish_input();
    auto finished = co_await std::move(finishing);
    if (finished) {
      log::info(kRunSessionLog, "[{}] finish_input ok in {}ms", id, ms_since(finishing_at));
    } else if (is_batch) {
      log::error(kRunSessionLog, "[{}] batch ASR finish_input failed in {}ms: {}", id, ms_since(finishing_at),
                 shown_error(finished.error()));
      asr_done = true;
      batch_error = "ASR finish_input failed: " + shown_error(finished.error());
    } else {
      log::warn(kRunSessionLog, "[{}] finish_input error (non-fatal for streaming) in {}ms: {}", id,
                ms_since(finishing_at), shown_error(finished.error()));
    }
    recording = false;
  }

  // 6-8. The final result.
  const std::uint64_t recording_ms = ms_since(started);
  log::info(kRunSessionLog, "[{}] audio loop exited, recording_ms={} asr_done={}", id, recording_ms,
            asr_done);
  log::info(kRunSessionLog,
            "[{}] entering FinalizingAsr (is_streaming_ws={} is_batch={} has_final={} asr_done={})", id,
            is_streaming_ws, is_batch, aggregator.has_final, asr_done);
  co_await send(tx, StateChanged{SessionState::FinalizingAsr});

  if (is_streaming_ws && !aggregator.has_final && !asr_done && !send_failed) {
    // A relay whose audio could not be sent will not answer either: no wait after a send error.
    const auto deadline = Clock::now() + std::chrono::milliseconds(in.asr_config.timeout_ms);
    for (bool waiting = true; waiting;) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        log::warn(kRunSessionLog, "[{}] ASR final result timed out", id);
        break;
      }
      auto read = asr->next_event_for(left);
      auto got = co_await std::move(read);
      if (!got) {
        log::warn(kRunSessionLog, "[{}] ASR final result timed out", id);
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
    auto read = asr->next_event_for(kOnDeviceResultWait);
    auto got = co_await std::move(read);
    if (!got) {
      log::warn(kRunSessionLog, "[{}] batch ASR next_event timed out after 60s", id);
      batch_error = "ASR result timed out";
    } else if (!*got) {
      log::error(kRunSessionLog, "[{}] batch ASR next_event failed: {}", id, shown_error(got->error()));
      batch_error = "ASR failed: " + shown_error(got->error());
    } else if ((*got)->kind == AsrEvent::Kind::Final) {
      aggregator.update_final((*got)->text);
    } else if ((*got)->kind == AsrEvent::Kind::Error) {
      const std::string why = text::cut_for_log((*got)->text, kErrorTextMaxBytes);
      log::error(kRunSessionLog, "[{}] batch ASR returned error: {}", id, why);
      batch_error = "ASR error: " + why;
    }
  }
  if (is_streaming_ws) {
    // The text is complete: the relay's close handshake, a round trip to it, goes on beside the
    // correction instead of before it.
    log::info(kRunSessionLog, "[{}] finalize done, closing ASR beside the correction", id);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, close_recognizer(std::move(asr)),
                          [](std::exception_ptr e) {
                            if (e) runtime::report_task_failure("ASR close", e);
                          });
  } else {
    log::info(kRunSessionLog, "[{}] finalize done, closing ASR", id);
    co_await asr->close();
  }

  // 9-11. The recognised text.
  std::string raw_text =
      aggregator.has_final && !aggregator.final_text.empty() ? aggregator.final_text : aggregator.interim;
  log::info(kRunSessionLog, "[{}] raw_asr_text len={} chars", id, text::count_code_points(raw_text));
  std::string normalized = text_normalization::apply(in.normalization, raw_text);
  if (normalized != raw_text)
    log::info(kRunSessionLog, "[{}] text_normalization applied: {} -> {} chars", id,
              text::count_code_points(raw_text), text::count_code_points(normalized));

  if (!has_meaningful_content(normalized)) {
    if (batch_error) {
      log::error(kRunSessionLog, "[{}] batch ASR failed and produced no text: {}", id, *batch_error);
      {
        auto op = send(tx, Error{*batch_error});
        co_await std::move(op);
      }
      co_await send(tx, StateChanged{SessionState::Failed});
      co_return;
    }
    if (relay_lost) {
      // The loss was reported when it happened; nothing heard is left to insert.
      log::error(kRunSessionLog, "[{}] relay lost and nothing was heard", id);
      co_await send(tx, StateChanged{SessionState::Failed});
      co_return;
    }
    log::info(kRunSessionLog, "[{}] no meaningful ASR content ({} chars), completing silently", id,
              text::count_code_points(normalized));
    {
      auto op = send(tx, FinalText{std::string()});
      co_await std::move(op);
    }
    co_await send(tx, StateChanged{SessionState::Completed});
    co_return;
  }

  // 12-13. Correction and completion.
  co_await send(tx, StateChanged{SessionState::Correcting});
  std::vector<std::string> dictionary_used;
  auto correcting = run_correction(id, in, normalized, dictionary_used);
  CorrectionOutcome corrected = co_await std::move(correcting);

  co_await send(tx, StateChanged{SessionState::PreparingPaste});
  {
    auto op = send(tx, FinalText{corrected.text});
    co_await std::move(op);
  }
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
      .dictionary_used = std::move(dictionary_used),
  };
  log::info(kRunSessionLog, "[{}] sending SessionCompleted (final_text_chars={})", id, record.char_count);
  if (co_await send(tx, std::move(record)))
    log::info(kRunSessionLog, "[{}] SessionCompleted sent", id);
  else
    log::warn(kRunSessionLog, "[{}] SessionCompleted send failed (listener gone): receiver dropped", id);
  log::info(kRunSessionLog, "[{}] worker exiting normally", id);
}

}  // namespace quorix_core::session
