#pragma once
// The far-end reference: a lock-free ring of 16 kHz mono samples from exactly one producer
// (the speech playback's output callback) to exactly one consumer (an echo-cancelling capture).
// Neither side ever waits: a push into a full ring fails, a pop from an empty one finds nothing.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorix_app::plugins::audio {

namespace detail {
struct RingState {
  explicit RingState(std::size_t capacity) : slots(capacity + 1) {}
  std::vector<std::int16_t> slots;               // one slot stays free to tell full from empty
  alignas(64) std::atomic<std::size_t> head{0};  // next to read; written by the consumer
  alignas(64) std::atomic<std::size_t> tail{0};  // next to write; written by the producer
};
}  // namespace detail

class RefProducer {
 public:
  explicit RefProducer(std::shared_ptr<detail::RingState> state) : state_(std::move(state)) {}
  bool push(std::int16_t sample) {
    auto& s = *state_;
    std::size_t tail = s.tail.load(std::memory_order_relaxed);
    std::size_t next = (tail + 1) % s.slots.size();
    if (next == s.head.load(std::memory_order_acquire)) return false;
    s.slots[tail] = sample;
    s.tail.store(next, std::memory_order_release);
    return true;
  }

 private:
  std::shared_ptr<detail::RingState> state_;
};

class RefConsumer {
 public:
  explicit RefConsumer(std::shared_ptr<detail::RingState> state) : state_(std::move(state)) {}
  std::optional<std::int16_t> pop() {
    auto& s = *state_;
    std::size_t head = s.head.load(std::memory_order_relaxed);
    if (head == s.tail.load(std::memory_order_acquire)) return std::nullopt;
    std::int16_t sample = s.slots[head];
    s.head.store((head + 1) % s.slots.size(), std::memory_order_release);
    return sample;
  }
  std::size_t size() const {
    auto& s = *state_;
    std::size_t n = s.slots.size();
    return (s.tail.load(std::memory_order_acquire) + n - s.head.load(std::memory_order_acquire)) % n;
  }

 private:
  std::shared_ptr<detail::RingState> state_;
};

// A ring with room for `capacity` samples; the session creates it with 16000 (1 s).
inline std::pair<RefProducer, RefConsumer> far_end_ring(std::size_t capacity = 16000) {
  auto state = std::make_shared<detail::RingState>(capacity);
  return {RefProducer(state), RefConsumer(state)};
}

}  // namespace quorix_app::plugins::audio
