// Runs fuzz targets over their committed corpus as an ordinary program, without libFuzzer:
// every file of fuzz/corpus/<target>/ goes through the target once. A crash, a sanitizer
// report or a failed property ends the program, so an input that once broke a parser keeps
// being tried by every test run.
//
//   quorix_fuzz_corpus <target> <folder or file>...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/registry.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs_of(const fs::path& where) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_directory(where, ec)) {
    for (const auto& entry : fs::directory_iterator(where, ec))
      if (entry.is_regular_file()) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
  } else if (fs::is_regular_file(where, ec)) {
    out.push_back(where);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <folder or file>...\n", argv[0]);
    return 2;
  }
  const std::string_view name = argv[1];
  const auto* target = quorix_fuzz::find_target(name);
  if (!target) {
    std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
    return 2;
  }
  std::size_t runs = 0;
  for (int i = 2; i < argc; ++i) {
    for (const auto& path : inputs_of(argv[i])) {
      std::ifstream in(path, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      std::fprintf(stderr, "%s: %s (%zu bytes)\n", argv[1], path.filename().c_str(), bytes.size());
      // A copy of exactly the input's length, so a read past its end is seen by the sanitizer.
      std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
      std::uint8_t* data = exact.empty() ? nullptr : exact.data();
      target->run(data, exact.size());
      ++runs;
    }
  }
  // An empty or missing corpus would let the test pass without trying anything.
  if (runs == 0) {
    std::fprintf(stderr, "%s: no corpus inputs found\n", argv[1]);
    return 1;
  }
  std::fprintf(stderr, "%s: %zu inputs ran\n", argv[1], runs);
  return 0;
}
