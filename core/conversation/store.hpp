#pragma once
// The recent turns of the voice-assistant conversation, kept in memory for the session that
// resumes it and for the user context handed to agent tasks.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorix_core::conversation {

enum class TurnRole : std::uint8_t { User = 0, Bot = 1 };

// "user" or "bot".
std::string_view role_name(TurnRole role);

struct ConversationTurn {
  std::string text;      // trimmed, never empty
  std::uint64_t at = 0;  // seconds since the Unix epoch
  TurnRole role = TurnRole::User;

  bool operator==(const ConversationTurn&) const = default;
};

// Holds at most kCapacity turns, oldest first; recording one more drops the oldest. Shared
// between threads through the pointer `create` returns; every operation locks.
class ConversationStore {
 public:
  static constexpr std::size_t kCapacity = 20;

  static std::shared_ptr<ConversationStore> create();
  ConversationStore() = default;
  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;

  // Trims white space from both ends; an empty result records nothing.
  void record(TurnRole role, std::string text);
  void record_user(std::string_view text) { record(TurnRole::User, std::string(text)); }
  void record_bot(std::string_view text) { record(TurnRole::Bot, std::string(text)); }
  void clear();

  // A copy of the turns, oldest first.
  std::vector<ConversationTurn> snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ConversationTurn> turns_;
};

}  // namespace quorix_core::conversation
