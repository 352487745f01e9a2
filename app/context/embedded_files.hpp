#pragma once
// The front-end compiled into the application: every file of the front-end build, Brotli-
// compressed, looked up by its URL path through a perfect hash and decompressed on each read.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix_app::context {

struct FrontendFile {
  std::string_view key;             // "/" + path inside the build folder
  std::span<const std::byte> data;  // one Brotli stream
};

// A content-security-policy hash source of one script: "'sha256-<Base64>'".
struct ScriptHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view text;
};

struct PageScriptHashes {
  std::string_view key;  // an HTML page's key
  std::span<const ScriptHash> hashes;
};

template <typename Record>
struct PerfectHashMap {
  std::uint64_t hash_key = 0;
  std::span<const std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::span<const Record> records;  // in slot order

  const Record* find(std::string_view key) const;
};

struct FrontendFileTable {
  PerfectHashMap<FrontendFile> files;
  std::span<const ScriptHash> global_script_hashes;
  PerfectHashMap<PageScriptHashes> page_script_hashes;

  // The decompressed content, or nothing when the key is absent or its data is damaged.
  std::optional<std::vector<std::byte>> read_frontend_file(std::string_view key) const;
  // Every record in slot order, data still compressed.
  std::vector<std::pair<std::string_view, std::span<const std::byte>>> list_frontend_files() const;
  // The global hashes followed by those recorded for this page.
  std::vector<ScriptHash> script_hashes_for(std::string_view page_key) const;
};

// The table generated from the front-end build at compile time.
const FrontendFileTable& embedded_frontend();

struct FrontendAsset {
  std::string key;               // the file that answered
  std::vector<std::byte> bytes;  // decompressed
  std::string_view content_type;
};

// Answers a window's request target (origin-form: "/assets/app.js?v=2", "/", "/#/card").
// Query and fragment are dropped, one trailing "/" is removed, the path is percent-decoded,
// and the first readable of: the path, path + ".html", path + "/index.html", "index.html".
// Fails with "asset not found: <path>" only when none of them reads.
std::expected<FrontendAsset, std::string> resolve_frontend_path(const FrontendFileTable& table,
                                                                std::string_view request_target);

// Content type from the leading bytes where they are recognised, else from the extension of
// `path`; an extension without a type of its own gives "text/html".
std::string_view frontend_content_type(std::string_view path, std::span<const std::byte> content);

}  // namespace quorix_app::context
