#include "app/framework/log_buffer.hpp"

#include <mutex>

namespace quorix_app::log_buffer {
namespace {

// A fixed array used as a circular buffer: memory is reserved once and never grows.
struct Ring {
  std::mutex mutex;
  std::vector<std::string> slots = std::vector<std::string>(kCapacity);
  std::size_t head = 0;  // index of the oldest line
  std::size_t size = 0;
};

Ring& ring() {
  static Ring instance;
  return instance;
}

}  // namespace

void push(std::string line) {
  Ring& r = ring();
  std::lock_guard lock(r.mutex);
  if (r.size == kCapacity) {
    r.slots[r.head] = std::move(line);
    r.head = (r.head + 1) % kCapacity;
  } else {
    r.slots[(r.head + r.size) % kCapacity] = std::move(line);
    ++r.size;
  }
}

std::vector<std::string> get_all() {
  Ring& r = ring();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> out;
  out.reserve(r.size);
  for (std::size_t i = 0; i < r.size; ++i) out.push_back(r.slots[(r.head + i) % kCapacity]);
  return out;
}

void clear_for_testing() {
  Ring& r = ring();
  std::lock_guard lock(r.mutex);
  for (auto& s : r.slots) s.clear();
  r.head = 0;
  r.size = 0;
}

}  // namespace quorix_app::log_buffer
