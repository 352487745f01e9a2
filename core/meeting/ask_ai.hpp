#pragma once
// Questions about one meeting answered by a language model from its transcript and the chat's
// earlier turns. One provider call; the caller stores the question and the answer.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/llm/provider.hpp"
#include "core/meeting/types.hpp"

namespace quorix_core::meeting::ask_ai {

extern const std::string_view kSystemPrompt;

// A transcript longer than this many characters keeps only its head and tail.
inline constexpr std::size_t kTranscriptMaxChars = 20'000;
inline constexpr std::size_t kHeadChars = 12'000;
inline constexpr std::size_t kTailChars = 8'000;
inline constexpr std::string_view kOmission = "\n…（中间省略）…\n";
// Only the oldest turns of a chat go into the prompt.
inline constexpr std::size_t kMaxTurns = 10;

// The transcript whole up to the limit, else its head, the omission mark and its tail.
std::string cut_transcript(std::string transcript);

// The user message: transcript (cut), up to ten earlier turns, then the question as given.
std::string user_message(std::span<const Segment> segments, std::span<const AiChatMessage> turns,
                         std::string_view question);

// The provider, the segments and the turns must outlive the awaited call.
template <llm::LlmProvider P>
boost::asio::awaitable<llm::LlmResult> ask(const P& provider, std::span<const Segment> segments,
                                           std::span<const AiChatMessage> turns, std::string question) {
  llm::CorrectionRequest request;
  request.system_prompt = std::string(kSystemPrompt);
  request.user_prompt = user_message(segments, turns, question);
  co_return co_await provider.correct(request);
}

}  // namespace quorix_core::meeting::ask_ai
