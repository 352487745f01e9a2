#include "core/engine/dictation_asr.hpp"

#include <mutex>
#include <utility>

#include "core/asr/sherpa_local/model_files.hpp"

namespace quorix_core::session {
namespace {

using boost::asio::awaitable;

std::mutex factory_mutex;
OnDeviceRecognizerFactory& factory_slot() {
  static OnDeviceRecognizerFactory factory;
  return factory;
}

// Stands in for the on-device recogniser until one is registered: it fails at connect the
// way the recogniser does when it cannot run, and has nothing to give afterwards.
class MissingOnDevice final : public DictationRecognizer {
 public:
  awaitable<asr::AsrResult> connect(const asr::AsrConfig&) override {
    const auto dir = asr::sherpa_local::resolve_model_dir();
    if (!asr::sherpa_local::model_exists(dir))
      co_return std::unexpected(
          QuorixError::asr_model_not_found("SenseVoice model not found in: " + dir.string()));
    co_return std::unexpected(QuorixError::asr_protocol("SenseVoice not initialized"));
  }
  awaitable<asr::AsrResult> send_audio(std::span<const std::uint8_t>) override { co_return asr::AsrResult{}; }
  awaitable<asr::AsrResult> finish_input() override {
    co_return std::unexpected(QuorixError::asr_protocol("SenseVoice not initialized"));
  }
  awaitable<AsrEventResult> next_event() override { co_return AsrEvent::closed(); }
  awaitable<std::optional<AsrEventResult>> next_event_for(std::chrono::steady_clock::duration) override {
    co_return AsrEvent::closed();
  }
  std::optional<AsrEventResult> try_next_event() override { return AsrEvent::closed(); }
  awaitable<void> close() override { co_return; }
};

}  // namespace

awaitable<asr::AsrResult> RelayRecognizer::connect(const asr::AsrConfig& config) {
  co_return co_await relay_.connect(config);
}

awaitable<asr::AsrResult> RelayRecognizer::send_audio(std::span<const std::uint8_t> pcm) {
  co_return co_await relay_.send_audio(pcm);
}

awaitable<asr::AsrResult> RelayRecognizer::finish_input() { co_return co_await relay_.finish_input(); }

namespace {

AsrEventResult to_asr_event(std::expected<asr::RelayEvent, QuorixError> event) {
  if (!event) return std::unexpected(std::move(event.error()));
  switch (event->kind) {
    case asr::RelayEvent::Kind::Partial:
      return AsrEvent::partial(std::move(event->text));
    case asr::RelayEvent::Kind::Final:
      return AsrEvent::final_segment(std::move(event->text));
    case asr::RelayEvent::Kind::Error:
      return AsrEvent::error(std::move(event->text));
    case asr::RelayEvent::Kind::Closed:
      break;
  }
  return AsrEvent::closed();
}

}  // namespace

awaitable<AsrEventResult> RelayRecognizer::next_event() {
  auto event = co_await relay_.next_event();
  co_return to_asr_event(std::move(event));
}

awaitable<std::optional<AsrEventResult>> RelayRecognizer::next_event_for(
    std::chrono::steady_clock::duration limit) {
  auto event = co_await relay_.next_event_for(limit);
  if (!event) co_return std::nullopt;
  co_return to_asr_event(std::move(*event));
}

std::optional<AsrEventResult> RelayRecognizer::try_next_event() {
  auto event = relay_.try_next_event();
  if (!event) return std::nullopt;
  return to_asr_event(std::move(*event));
}

awaitable<void> RelayRecognizer::close() { co_await relay_.close(); }

void set_on_device_recognizer_factory(OnDeviceRecognizerFactory factory) {
  std::lock_guard lock(factory_mutex);
  factory_slot() = std::move(factory);
}

std::unique_ptr<DictationRecognizer> make_recognizer(asr::DictationAsrRoute route) {
  if (route == asr::DictationAsrRoute::Member) return std::make_unique<RelayRecognizer>();
  OnDeviceRecognizerFactory factory;
  {
    std::lock_guard lock(factory_mutex);
    factory = factory_slot();
  }
  if (factory)
    if (auto made = factory()) return made;
  return std::make_unique<MissingOnDevice>();
}

}  // namespace quorix_core::session
