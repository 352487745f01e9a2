#include "core/conversation/store.hpp"

#include <chrono>

#include "core/text/unicode.hpp"

namespace quorix_core::conversation {
namespace {

std::uint64_t now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::string_view role_name(TurnRole role) { return role == TurnRole::Bot ? "bot" : "user"; }

std::shared_ptr<ConversationStore> ConversationStore::create() {
  return std::make_shared<ConversationStore>();
}

void ConversationStore::record(TurnRole role, std::string text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return;
  ConversationTurn turn{std::string(trimmed), now_unix_seconds(), role};
  std::lock_guard lock(mutex_);
  if (turns_.size() >= kCapacity) turns_.pop_front();
  turns_.push_back(std::move(turn));
}

void ConversationStore::clear() {
  std::lock_guard lock(mutex_);
  turns_.clear();
}

std::vector<ConversationTurn> ConversationStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return {turns_.begin(), turns_.end()};
}

std::size_t ConversationStore::size() const {
  std::lock_guard lock(mutex_);
  return turns_.size();
}

}  // namespace quorix_core::conversation
