#include "mini_sbc/io.hpp"

#include <algorithm>

namespace mini_sbc {

bool ByteInput::read(std::span<std::uint8_t> out) {
  if (out.size() > remaining()) return false;
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
  pos_ += out.size();
  return true;
}

}  // namespace mini_sbc
