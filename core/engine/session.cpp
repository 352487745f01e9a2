#include "core/engine/session.hpp"

#include <stdexcept>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/runtime/clock.hpp"

namespace quorix_core::session {

SessionMode SessionMode::from_request(std::string_view mode) {
  return mode == "translation" ? translation() : transcript();
}

std::string_view mode_name(const SessionMode& mode) {
  return mode.kind == SessionMode::Kind::Translation ? "translation" : "transcript";
}

runtime::mpsc::Sender<AudioFrame> SessionHandle::take_audio_tx() {
  if (!audio_tx_) throw std::logic_error("audio_tx already taken");
  auto tx = std::move(*audio_tx_);
  audio_tx_.reset();
  return tx;
}

runtime::watch::Sender<SessionMode> SessionHandle::take_mode_tx() {
  if (!mode_tx_) throw std::logic_error("mode_tx already taken");
  auto tx = std::move(*mode_tx_);
  mode_tx_.reset();
  return tx;
}

Session Session::create(SessionMode mode) {
  // One generator per thread: it is not safe to share, and seeding one per call is slow.
  thread_local boost::uuids::random_generator generator;
  return Session{boost::uuids::to_string(generator()), std::move(mode), runtime::clock().mono_now()};
}

void TranscriptAggregator::update_interim(std::string_view text) {
  if (text.empty()) return;
  if (interim_history.empty() || interim_history.back() != text) interim_history.emplace_back(text);
  interim.assign(text);
}

void TranscriptAggregator::update_final(std::string_view segment) {
  has_final = true;
  final_text.append(segment);
}

}  // namespace quorix_core::session
