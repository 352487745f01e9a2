#include "app/context/embedded_files.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <brotli/decode.h>

#include "app/context/perfect_hash.hpp"
#include "core/text/bytes.hpp"
#include "core/text/percent.hpp"

namespace quorix_app::context {
namespace {

constexpr std::size_t kChunk = 4096;

std::string_view key_of(const FrontendFile& f) { return f.key; }
std::string_view key_of(const PageScriptHashes& p) { return p.key; }

bool starts_with_bytes(std::span<const std::byte> content, std::string_view magic, std::size_t at = 0) {
  return content.size() >= at + magic.size() &&
         std::memcmp(content.data() + at, magic.data(), magic.size()) == 0;
}

// The HTML signatures of content sniffing: after white space, one of these tags (any
// case) followed by a blank or ">".
bool looks_like_html(std::span<const std::byte> content) {
  static constexpr std::string_view kTags[] = {
      "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
      "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<!--"};
  std::size_t i = 0;
  auto ch = [&](std::size_t k) { return static_cast<char>(content[k]); };
  while (i < content.size() &&
         (ch(i) == ' ' || ch(i) == '\t' || ch(i) == '\n' || ch(i) == '\r' || ch(i) == '\f'))
    ++i;
  for (auto tag : kTags) {
    if (content.size() < i + tag.size() + 1) continue;
    const std::string_view head(reinterpret_cast<const char*>(content.data()) + i, tag.size());
    if (!quorix_core::text::equals_ascii_ignore_case_bytes(head, tag)) continue;
    char after = ch(i + tag.size());
    // A comment opener needs no separator after it.
    if (tag == "<!--" || after == ' ' || after == '>') return true;
  }
  return false;
}

std::string_view extension_type(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "text/html";
  const std::string ext = quorix_core::text::to_ascii_lower_bytes(name.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"html", "text/html"},
      {"htm", "text/html"},         {"json", "application/json"},
      {"map", "application/json"},  {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/vnd.microsoft.icon"},
      {"avif", "image/avif"},       {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"wasm", "application/wasm"},
      {"txt", "text/plain"},        {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},         {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},         {"webm", "video/webm"},
      {"glb", "model/gltf-binary"}, {"gltf", "model/gltf+json"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "text/html";
}

}  // namespace

template <typename Record>
const Record* PerfectHashMap<Record>::find(std::string_view key) const {
  if (displacements.empty() || records.empty()) return nullptr;
  auto h = perfect_hash::hash(hash_key, key);
  const auto& [d1, d2] = displacements[perfect_hash::bucket(h, displacements.size())];
  const Record& r = records[perfect_hash::slot(h, d1, d2, records.size())];
  return key_of(r) == key ? &r : nullptr;
}

template struct PerfectHashMap<FrontendFile>;
template struct PerfectHashMap<PageScriptHashes>;

std::optional<std::vector<std::byte>> FrontendFileTable::read_frontend_file(std::string_view key) const {
  const FrontendFile* f = files.find(key);
  if (f == nullptr) return std::nullopt;
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::vector<std::byte> out;
  out.reserve(f->data.size());
  std::array<std::uint8_t, kChunk> buf;
  const auto* in = reinterpret_cast<const std::uint8_t*>(f->data.data());
  std::size_t remaining = f->data.size();
  while (true) {
    std::size_t feed = std::min(remaining, kChunk);
    std::size_t avail_in = feed;
    const std::uint8_t* next_in = in;
    BrotliDecoderResult r;
    do {
      std::size_t avail_out = buf.size();
      std::uint8_t* next_out = buf.data();
      r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      auto produced = buf.size() - avail_out;
      auto* p = reinterpret_cast<const std::byte*>(buf.data());
      out.insert(out.end(), p, p + produced);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    std::size_t used = feed - avail_in;
    in += used;
    remaining -= used;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the record is not one clean stream.
      if (remaining != 0 || avail_in != 0) return std::nullopt;
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input.
    if (remaining == 0) return std::nullopt;
  }
}

std::vector<std::pair<std::string_view, std::span<const std::byte>>> FrontendFileTable::list_frontend_files()
    const {
  std::vector<std::pair<std::string_view, std::span<const std::byte>>> all;
  all.reserve(files.records.size());
  for (const auto& f : files.records) all.emplace_back(f.key, f.data);
  return all;
}

std::vector<ScriptHash> FrontendFileTable::script_hashes_for(std::string_view page_key) const {
  std::vector<ScriptHash> all(global_script_hashes.begin(), global_script_hashes.end());
  if (const auto* page = page_script_hashes.find(page_key))
    all.insert(all.end(), page->hashes.begin(), page->hashes.end());
  return all;
}

std::string_view frontend_content_type(std::string_view path, std::span<const std::byte> content) {
  if (starts_with_bytes(content, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(content, "RIFF") && starts_with_bytes(content, "WEBP", 8)) return "image/webp";
  if (starts_with_bytes(content, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(content, "GIF87a") || starts_with_bytes(content, "GIF89a")) return "image/gif";
  if (looks_like_html(content)) return "text/html";
  return extension_type(path);
}

std::expected<FrontendAsset, std::string> resolve_frontend_path(const FrontendFileTable& table,
                                                                std::string_view request_target) {
  auto cut = request_target.find_first_of("?#");
  std::string_view raw = request_target.substr(0, cut);
  if (!raw.starts_with('/')) raw = {};
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = quorix_core::text::percent_decode_lossy(raw, quorix_core::text::PlusSign::Literal);
  if (path.empty())
    path = "index.html";
  else
    path.erase(0, 1);

  auto key_for = [](const std::string& p) { return p.starts_with('/') ? p : "/" + p; };
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    std::string key = key_for(candidate);
    if (auto bytes = table.read_frontend_file(key)) {
      FrontendAsset asset;
      asset.content_type = frontend_content_type(key, *bytes);
      asset.key = std::move(key);
      asset.bytes = std::move(*bytes);
      return asset;
    }
  }
  return std::unexpected("asset not found: " + path);
}

}  // namespace quorix_app::context
