#pragma once
// The fuzz targets linked into the corpus driver, each under its file name. In that build every
// target's entry point is renamed after its target (see fuzz/CMakeLists.txt), so all of them
// fit in one program.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorix_fuzz {

struct Target {
  std::string_view name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

const Target* find_target(std::string_view name);

}  // namespace quorix_fuzz
