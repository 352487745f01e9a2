#pragma once
// The step of a dictation between recognition and insertion: a language model corrects the
// recognised text (or translates it), on the device or through the remote chat-completions
// service, with one fallback to the other. It never fails: whatever goes wrong, the
// recognised text is the result and a note says why.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/engine/run_session.hpp"
#include "core/errors/errors.hpp"

namespace quorix_core::session {

struct CorrectionOutcome {
  std::string text;
  // Why the model's answer was not used; absent when it was (or when no model was asked).
  std::optional<std::string> note;
  bool operator==(const CorrectionOutcome&) const = default;
};

// The longest error text a note or a log line carries: a failing service's body can be long
// and may echo what was sent.
inline constexpr std::size_t kErrorTextMaxBytes = 300;

// The display text of an error, cut to kErrorTextMaxBytes.
std::string shown_error(const errors::QuorixError& e);

// Milliseconds from `start` until now.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start);

// Characters (code points) of `text`, at or below which an input counts as short.
bool is_short_input(std::uint64_t in_chars, std::uint64_t threshold);

// Corrects `normalized` (which holds at least one letter or digit). Reads the mode once, from
// `inputs.mode_rx`; streamed pieces of a remote answer go out as InterimCorrected without
// waiting for room. `dictionary_used` receives the dictionary words the prompt carried (none
// when no model was asked).
boost::asio::awaitable<CorrectionOutcome> run_correction(const std::string& session_id, SessionInputs& inputs,
                                                         const std::string& normalized,
                                                         std::vector<std::string>& dictionary_used);

}  // namespace quorix_core::session
