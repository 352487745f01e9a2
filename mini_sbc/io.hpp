#pragma once
// The byte source a frame is decoded from: reads only when enough bytes remain, so a frame
// that ends early fails cleanly instead of reading past its buffer.
#include <cstddef>
#include <cstdint>
#include <span>

namespace mini_sbc {

class ByteInput {
 public:
  explicit ByteInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Copies `out.size()` bytes and advances; false (nothing consumed) when fewer remain.
  bool read(std::span<std::uint8_t> out);
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace mini_sbc
