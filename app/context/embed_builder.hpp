#pragma once
// Build-time side of the embedded front-end: compresses every file of a front-end build
// folder, places the keys with the perfect hash and writes the sources that carry them into
// the library (an assembler file with one .incbin per blob, and a small table source).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/context/embedded_files.hpp"

namespace quorix_app::context::embed {

struct BuiltFile {
  std::string key;
  std::string compressed;           // one Brotli stream
  std::filesystem::path blob_path;  // where the blob lies on disk, when written
};

struct EmbedBuild {
  std::uint64_t hash_key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<BuiltFile> records;          // in slot order
  std::vector<std::string> script_hashes;  // one per ".js" file, in key order
};

struct EmbedOptions {
  // Where compressed blobs are kept between runs, named after their content and settings,
  // so an unchanged file is not compressed again. Empty: nothing is written.
  std::filesystem::path blob_dir;
  int threads = 4;
};

// Reads every regular file under `folder` (keys are "/" + the path relative to it).
std::expected<EmbedBuild, std::string> build_frontend_embed(const std::filesystem::path& folder,
                                                            const EmbedOptions& options);

// Places keys by hash-and-displace; the result is a hash key, the pairs and, for every
// key's index in `keys`, its slot.
struct Placement {
  std::uint64_t hash_key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::uint32_t> slot_of;
};
std::expected<Placement, std::string> place_keys(const std::vector<std::string>& keys);

// Brotli with a 22-bit window; quality drops for very large files to keep builds quick.
std::string compress(std::string_view data);

// "'sha256-<standard Base64 of the SHA-256 digest>'".
std::string script_hash_source(std::string_view content);

// Writes "<out>/frontend_blobs.S" and "<out>/frontend_table.cpp", each only when its text
// changed. Every record needs its blob_path.
std::expected<void, std::string> write_sources(const EmbedBuild& build, const std::filesystem::path& out);

// A run-time table over a build held in memory (for tests of the generator).
class OwnedTable {
 public:
  explicit OwnedTable(const EmbedBuild& build);
  const FrontendFileTable& table() const { return table_; }

 private:
  std::vector<FrontendFile> files_;
  std::vector<ScriptHash> hashes_;
  FrontendFileTable table_;
};

}  // namespace quorix_app::context::embed
