#pragma once
// Runtime releases for the installer's tests: tar.gz archives built with libarchive, split into
// shards and served with their manifest by a loopback HTTP peer.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/archive_into_string.hpp"
#include "tests/support/fake_http_server.hpp"

namespace pelion_test {

struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
  TarEntry(std::string p, std::string c = "", Kind k = Kind::File, std::string l = "", int m = 0644)
      : path(std::move(p)), content(std::move(c)), kind(k), link(std::move(l)), mode(m) {}
  std::string path;
  std::string content;
  Kind kind = Kind::File;
  std::string link;
  int mode = 0644;
};

inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  quorix_test::open_archive_into(a, out);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_write_header(a, entry);
    if (e.kind == TarEntry::Kind::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Splits `bytes` into `n` nearly equal pieces.
inline std::vector<std::string> split(const std::string& bytes, std::size_t n) {
  std::vector<std::string> out;
  const std::size_t piece = (bytes.size() + n - 1) / n;
  for (std::size_t at = 0; at < bytes.size(); at += piece) out.push_back(bytes.substr(at, piece));
  return out;
}

struct Shard {
  std::string name;
  std::string bytes;
};

struct Release {
  std::string version;
  std::vector<Shard> shards;

  nlohmann::json manifest(const std::string& manifest_version) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : shards)
      list.push_back({{"name", s.name}, {"sha256", sha256_hex(s.bytes)}, {"size", s.bytes.size()}});
    return {{"version", manifest_version}, {"platform", "linux"}, {"arch", "x86_64"}, {"shards", list}};
  }
};

inline Release make_release(const std::string& version, const std::vector<TarEntry>& entries,
                            std::size_t shards = 3) {
  Release r{version, {}};
  auto pieces = split(make_tar_gz(entries), shards);
  for (std::size_t i = 0; i < pieces.size(); ++i)
    r.shards.push_back({fmt::format("pelion.tar.gz.{:02}", i), pieces[i]});
  return r;
}

// The release folder's path on the peer for `version` ("/pelion/<v>/linux-<arch>").
inline std::string release_path(const std::string& version, std::string_view arch) {
  return fmt::format("/pelion/{}/linux-{}", version, arch);
}

inline void serve(quorix_test::FakeHttpServer& server, const Release& r, std::string_view arch,
                  std::optional<std::string> manifest_version = std::nullopt) {
  const std::string base = release_path(r.version, arch);
  quorix_test::FakeRoute manifest;
  manifest.headers = {{"Content-Type", "application/json"}};
  manifest.body = r.manifest(manifest_version.value_or(r.version)).dump();
  server.on("GET", base + "/manifest.json", manifest);
  for (const auto& s : r.shards) {
    quorix_test::FakeRoute shard;
    shard.body = s.bytes;
    shard.ranges = true;
    server.on("GET", base + "/" + s.name, shard);
  }
}

inline std::vector<TarEntry> runtime_files(bool with_top_folder) {
  const std::string top = with_top_folder ? "pelion/" : "";
  std::vector<TarEntry> out;
  if (with_top_folder) out.push_back({"pelion", "", TarEntry::Kind::Dir, "", 0755});
  out.push_back({top + "run.sh", "#!/bin/sh\nexec true\n", TarEntry::Kind::File, "", 0644});
  out.push_back({top + "lib", "", TarEntry::Kind::Dir, "", 0755});
  out.push_back({top + "lib/agent.py", std::string(3000, 'a'), TarEntry::Kind::File, "", 0644});
  return out;
}

}  // namespace pelion_test
