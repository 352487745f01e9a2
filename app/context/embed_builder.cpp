#include "app/context/embed_builder.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "app/context/perfect_hash.hpp"

namespace quorix_app::context::embed {
namespace fs = std::filesystem;
namespace {

constexpr int kWindowBits = 22;
constexpr std::size_t kLargeFile = 2u << 20;
constexpr int kMaxHashKeyTries = 10000;

int quality_for(std::size_t size) { return size <= kLargeFile ? BROTLI_MAX_QUALITY : 9; }

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return std::move(s).str();
}

std::expected<void, std::string> write_if_changed(const fs::path& path, const std::string& text) {
  if (auto old = read_file(path); old && *old == text) return {};
  // One temporary name per thread: two identical files share a blob and may be written at once.
  fs::path tmp = path;
  tmp += "." + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) return std::unexpected("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected("cannot write " + path.string() + ": " + ec.message());
  return {};
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : digest) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// A C++ string literal holding exactly these bytes.
std::string cpp_literal(std::string_view bytes) {
  std::string s = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {  // "?" would risk trigraph-like sequences
      s += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      s += buf;
    }
  }
  return s + "\"";
}

std::string asm_string(const std::string& path) {
  std::string s = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') s += '\\';
    s += c;
  }
  return s + "\"";
}

}  // namespace

std::string compress(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality_for(data.size()), kWindowBits, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string script_hash_source(std::string_view content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::expected<Placement, std::string> place_keys(const std::vector<std::string>& keys) {
  Placement p;
  const std::size_t n = keys.size();
  p.slot_of.assign(n, 0);
  if (n == 0) return p;
  if (std::set<std::string>(keys.begin(), keys.end()).size() != n)
    return std::unexpected(std::string("duplicate key in the embedded file table"));
  const std::size_t buckets = (n + perfect_hash::kBucketSize - 1) / perfect_hash::kBucketSize;

  for (std::uint64_t hash_key = 1; hash_key <= kMaxHashKeyTries; ++hash_key) {
    std::vector<perfect_hash::Hashes> hashes(n);
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = perfect_hash::hash(hash_key, keys[i]);
      members[perfect_hash::bucket(hashes[i], buckets)].push_back(i);
    }
    std::vector<std::size_t> order(buckets);
    for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

    std::vector<bool> taken(n, false);
    p.displacements.assign(buckets, {0, 0});
    bool ok = true;
    for (std::size_t b : order) {
      if (members[b].empty()) continue;
      bool placed = false;
      std::vector<std::uint64_t> slots;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          slots.clear();
          bool fits = true;
          for (std::size_t i : members[b]) {
            auto s = perfect_hash::slot(hashes[i], d1, d2, n);
            if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
              fits = false;
              break;
            }
            slots.push_back(s);
          }
          if (!fits) continue;
          for (std::size_t k = 0; k < slots.size(); ++k) {
            taken[slots[k]] = true;
            p.slot_of[members[b][k]] = static_cast<std::uint32_t>(slots[k]);
          }
          p.displacements[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) {
      p.hash_key = hash_key;
      return p;
    }
  }
  return std::unexpected(std::string("no perfect hash found for the embedded file table"));
}

std::expected<EmbedBuild, std::string> build_frontend_embed(const fs::path& folder,
                                                            const EmbedOptions& options) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected("not a folder: " + folder.string());

  std::map<std::string, fs::path> sources;  // sorted by key, so every run lays out alike
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    sources.emplace("/" + it->path().lexically_relative(folder).generic_string(), it->path());
  }
  if (ec) return std::unexpected("cannot list " + folder.string() + ": " + ec.message());
  if (!options.blob_dir.empty()) {
    fs::create_directories(options.blob_dir, ec);
    if (ec) return std::unexpected("cannot create " + options.blob_dir.string() + ": " + ec.message());
  }

  std::vector<std::string> keys;
  std::vector<fs::path> paths;
  for (auto& [k, p] : sources) {
    keys.push_back(k);
    paths.push_back(p);
  }
  const std::size_t n = keys.size();
  std::vector<BuiltFile> files(n);
  std::vector<std::string> hashes(n);
  std::vector<std::string> errors;
  std::mutex errors_mutex;
  std::atomic<std::size_t> next{0};

  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      auto content = read_file(paths[i]);
      if (!content) {
        std::lock_guard lock(errors_mutex);
        errors.push_back(content.error());
        continue;
      }
      files[i].key = keys[i];
      if (keys[i].ends_with(".js")) hashes[i] = script_hash_source(*content);
      fs::path blob;
      if (!options.blob_dir.empty()) {
        blob =
            options.blob_dir / (sha256_hex(*content) + "-q" + std::to_string(quality_for(content->size())) +
                                "-w" + std::to_string(kWindowBits) + ".br");
        if (auto cached = read_file(blob)) {
          files[i].compressed = std::move(*cached);
          files[i].blob_path = blob;
          continue;
        }
      }
      files[i].compressed = compress(*content);
      if (!blob.empty()) {
        if (auto w = write_if_changed(blob, files[i].compressed); !w) {
          std::lock_guard lock(errors_mutex);
          errors.push_back(w.error());
        }
        files[i].blob_path = blob;
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < std::max(1, options.threads); ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  if (!errors.empty()) return std::unexpected(errors.front());

  auto placement = place_keys(keys);
  if (!placement) return std::unexpected(placement.error());

  EmbedBuild build;
  build.hash_key = placement->hash_key;
  build.displacements = placement->displacements;
  build.records.resize(n);
  for (std::size_t i = 0; i < n; ++i) build.records[placement->slot_of[i]] = std::move(files[i]);
  for (auto& h : hashes)
    if (!h.empty()) build.script_hashes.push_back(std::move(h));

  // Blobs of files that are gone or changed would pile up run after run.
  if (!options.blob_dir.empty()) {
    std::set<fs::path> used;
    for (const auto& r : build.records) used.insert(r.blob_path);
    for (const auto& entry : fs::directory_iterator(options.blob_dir, ec))
      if (entry.path().extension() == ".br" && !used.contains(entry.path())) fs::remove(entry.path(), ec);
  }
  return build;
}

std::expected<void, std::string> write_sources(const EmbedBuild& build, const fs::path& out) {
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return std::unexpected("cannot create " + out.string() + ": " + ec.message());

  std::ostringstream s;
  s << "// Generated from the front-end build: one compressed blob per file.\n"
       "\t.section .rodata.quorix_frontend,\"a\",@progbits\n";
  for (std::size_t i = 0; i < build.records.size(); ++i) {
    const auto& r = build.records[i];
    if (r.blob_path.empty()) return std::unexpected("no blob file for " + r.key);
    std::string sym = "quorix_frontend_blob_" + std::to_string(i);
    s << "\t.globl " << sym << "\n\t.hidden " << sym << "\n\t.type " << sym
      << ", @object\n\t.balign 16\n"
      // The directive is spelled in two literals: the compiler cache refuses any source whose
      // text holds it whole, which would recompile this file on every build.
      << sym
      << ":\n\t.inc"
         "bin "
      << asm_string(fs::absolute(r.blob_path).string()) << "\n\t.size " << sym << ", .-" << sym << "\n";
  }
  s << "\t.section .note.GNU-stack,\"\",@progbits\n";
  if (auto w = write_if_changed(out / "frontend_blobs.S", s.str()); !w) return w;

  std::ostringstream c;
  c << "// Generated from the front-end build: the table of embedded front-end files.\n"
       "#include <cstdint>\n#include <span>\n#include <utility>\n\n"
       "#include \"app/context/embedded_files.hpp\"\n\n";
  if (!build.records.empty()) {
    c << "extern \"C\" {\n";
    for (std::size_t i = 0; i < build.records.size(); ++i)
      c << "extern const unsigned char quorix_frontend_blob_" << i << "[];\n";
    c << "}\n\n";
  }
  c << "namespace quorix_app::context {\nnamespace {\n\n";
  if (!build.records.empty()) {
    c << "const FrontendFile kFiles[] = {\n";
    for (std::size_t i = 0; i < build.records.size(); ++i)
      c << "    {" << cpp_literal(build.records[i].key)
        << ", {reinterpret_cast<const std::byte*>(quorix_frontend_blob_" << i << "), "
        << build.records[i].compressed.size() << "u}},\n";
    c << "};\n\nconstexpr std::pair<std::uint32_t, std::uint32_t> kDisplacements[] = {\n";
    for (const auto& [d1, d2] : build.displacements) c << "    {" << d1 << "u, " << d2 << "u},\n";
    c << "};\n\n";
  }
  if (!build.script_hashes.empty()) {
    c << "constexpr ScriptHash kScriptHashes[] = {\n";
    for (const auto& h : build.script_hashes)
      c << "    {ScriptHash::Kind::Script, " << cpp_literal(h) << "},\n";
    c << "};\n\n";
  }
  c << "}  // namespace\n\nconst FrontendFileTable& embedded_frontend() {\n"
       "  static const FrontendFileTable table{\n";
  if (build.records.empty())
    c << "      {0u, {}, {}},\n";
  else
    c << "      {" << build.hash_key << "u, kDisplacements, kFiles},\n";
  c << "      " << (build.script_hashes.empty() ? "{}" : "kScriptHashes") << ",\n"
    << "      {0u, {}, {}},\n  };\n  return table;\n}\n\n}  // namespace quorix_app::context\n";
  return write_if_changed(out / "frontend_table.cpp", c.str());
}

OwnedTable::OwnedTable(const EmbedBuild& build) {
  for (const auto& r : build.records)
    files_.push_back({r.key, std::as_bytes(std::span(r.compressed.data(), r.compressed.size()))});
  for (const auto& h : build.script_hashes) hashes_.push_back({ScriptHash::Kind::Script, h});
  table_.files = {build.hash_key, build.displacements, files_};
  table_.global_script_hashes = hashes_;
}

}  // namespace quorix_app::context::embed
