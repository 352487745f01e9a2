#include "app/context/embedded_files.hpp"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/context/embed_builder.hpp"
#include "app/context/perfect_hash.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorix_app::context;
namespace embed = quorix_app::context::embed;

std::string as_string(const std::vector<std::byte>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kIndex =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><title>Quorix</title></head><body><div "
    "id=\"app\"></div></body></html>\n";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, '\x7f');
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(32, 'w');

// A small front-end build: nested folders, a dot-file, an empty file, binary content and
// a file large enough to need many decoder rounds.
class FrontendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string big;
    for (int i = 0; i < 40000; ++i)
      big += "export const v" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
    files_ = {
        {"index.html", kIndex},
        {"assets/index-EE__2PyQ.js", "import './echarts.js';\nconsole.log('hub');\n"},
        {"assets/big-chunk.js", big},
        {"assets/index-5AkC0czH.css", "html,body{background:transparent}"},
        {"assets/kb-alt-Ac67eSPW.png", kPng},
        {"assets/kb-fn-DFTEPrsg.webp", kWebp},
        {"animations/spin.vrma", std::string("glTF\2\0\0\0", 8) + std::string(500, '\x01')},
        {"models/avatar_v2.vrm", std::string("glTF\2\0\0\0", 8) + std::string(300, '\x02')},
        {".DS_Store", std::string("\0\0\0\1Bud1", 8)},
        {"about.html", "<html><body>about</body></html>"},
        {"docs/index.html", "<p>docs</p>"},
        {"data/empty.json", ""},
        {"fonts/ui.woff2", "wOF2binary"},
        {"assets/a b%.js", "// odd name\n"},
        {"assets/\xC3\xA9t\xC3\xA9.js", "// accented name\n"},
    };
    for (const auto& [rel, content] : files_) {
      fs::path p = dir_.path() / "dist" / rel;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    embed::EmbedOptions options;
    options.blob_dir = dir_.path() / "out" / "blobs";
    auto build = embed::build_frontend_embed(dir_.path() / "dist", options);
    ASSERT_TRUE(build) << build.error();
    build_ = std::move(*build);
    owned_.emplace(build_);
  }
  const FrontendFileTable& table() const { return owned_->table(); }

  quorix_test::TempDir dir_;
  std::map<std::string, std::string> files_;
  embed::EmbedBuild build_;
  std::optional<embed::OwnedTable> owned_;
};

TEST_F(FrontendFixture, EveryFileDecompressesToItsBytes) {
  ASSERT_EQ(build_.records.size(), files_.size());
  EXPECT_EQ(build_.displacements.size(), (files_.size() + 4) / 5);
  std::set<std::string> keys;
  for (const auto& [key, data] : table().list_frontend_files()) keys.insert(std::string(key));
  for (const auto& [rel, content] : files_) {
    std::string key = "/" + rel;
    EXPECT_TRUE(keys.contains(key)) << key;
    auto got = table().read_frontend_file(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(as_string(*got), content) << key;
  }
  // One script hash per ".js" file, over the bytes before compression.
  EXPECT_EQ(build_.script_hashes.size(), 4u);
  EXPECT_EQ(table().script_hashes_for("/index.html").size(), 4u);
  EXPECT_EQ(table().script_hashes_for("/about.html").size(), 4u);
  EXPECT_NE(std::find(build_.script_hashes.begin(), build_.script_hashes.end(),
                      "'sha256-"
                      "d7z5LZlohSOEfgzts1bfDFredv5sBIGYdKkMqWYFmAg='"),
            build_.script_hashes.end())
      << "hash of \"// odd name\\n\"";
  for (const auto& h : build_.script_hashes) EXPECT_EQ(h.size(), 53u) << h;
}

TEST_F(FrontendFixture, LookupIsExact) {
  for (const char* key : {"/INDEX.HTML", "/Index.html", "index.html", "/index.htm", "/index.html/", "",
                          "/assets", "/assets/", "//index.html", "/no-such-file.js"})
    EXPECT_FALSE(table().read_frontend_file(key)) << key;

  // Every slot holds a record, so any absent key lands on some file's slot: only the key
  // comparison keeps it from being answered with that file.
  const auto& files = table().files;
  ASSERT_EQ(files.records.size(), files_.size());
  for (int i = 0; i < 50; ++i) {
    std::string key = "/probe-" + std::to_string(i);
    auto h = perfect_hash::hash(files.hash_key, key);
    auto [d1, d2] = files.displacements[perfect_hash::bucket(h, files.displacements.size())];
    ASSERT_LT(perfect_hash::slot(h, d1, d2, files.records.size()), files.records.size());
    EXPECT_EQ(files.find(key), nullptr) << key;
    EXPECT_FALSE(table().read_frontend_file(key)) << key;
  }
}

TEST_F(FrontendFixture, DamagedDataCountsAsAbsent) {
  std::string good = build_.records[0].compressed;
  std::vector<std::pair<std::string, std::string>> variants = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"trailing bytes", good + "junk"},
      {"garbage", std::string(64, '\xff')},
      {"empty", ""},
  };
  for (auto& [name, data] : variants) {
    auto copy = build_;
    copy.records[0].compressed = data;
    embed::OwnedTable damaged(copy);
    EXPECT_FALSE(damaged.table().read_frontend_file(copy.records[0].key)) << name;
  }
}

struct PathCase {
  const char* target;
  const char* key;
};

TEST_F(FrontendFixture, ResolvesRequestTargets) {
  const PathCase cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/#/floating-bar", "/index.html"},
      {"/?label=hub&token=abc", "/index.html"},
      {"/assets/index-EE__2PyQ.js?v=3", "/assets/index-EE__2PyQ.js"},
      {"/assets/index-EE__2PyQ.js#frag", "/assets/index-EE__2PyQ.js"},
      {"/assets/index-EE__2PyQ.js/", "/assets/index-EE__2PyQ.js"},
      {"/assets/index%2DEE__2PyQ.js", "/assets/index-EE__2PyQ.js"},
      {"/assets/a%20b%25.js", "/assets/a b%.js"},
      {"/assets/%C3%A9t%C3%A9.js", "/assets/\xC3\xA9t\xC3\xA9.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/.DS_Store", "/.DS_Store"},
      {"/data/empty.json", "/data/empty.json"},
      // Names that are not in the table get the page.
      {"/assets/missing-chunk.js", "/index.html"},
      {"/meetings/42", "/index.html"},
      {"/ASSETS/index-EE__2PyQ.js", "/index.html"},
      {"/assets/../index.html", "/index.html"},
      {"/%FF%FE", "/index.html"},
      {"/%zz", "/index.html"},
      {"http://127.0.0.1:1/about", "/index.html"},
  };
  for (const auto& c : cases) {
    auto asset = resolve_frontend_path(table(), c.target);
    ASSERT_TRUE(asset) << c.target << ": " << asset.error();
    EXPECT_EQ(asset->key, c.key) << c.target;
    EXPECT_EQ(as_string(asset->bytes), files_.at(std::string(c.key).substr(1))) << c.target;
  }
}

TEST_F(FrontendFixture, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/assets/index-EE__2PyQ.js?x=1", "text/javascript"},
      {"/assets/index-5AkC0czH.css", "text/css"},
      {"/assets/kb-alt-Ac67eSPW.png", "image/png"},
      {"/assets/kb-fn-DFTEPrsg.webp", "image/webp"},
      {"/", "text/html"},
      {"/about", "text/html"},
      {"/assets/missing-chunk.js", "text/html"},
      {"/animations/spin.vrma", "text/html"},
      {"/models/avatar_v2.vrm", "text/html"},
      {"/.DS_Store", "text/html"},
      {"/data/empty.json", "application/json"},
      {"/fonts/ui.woff2", "font/woff2"},
      {"/docs", "text/html"},
  };
  for (const auto& [target, type] : cases) {
    auto asset = resolve_frontend_path(table(), target);
    ASSERT_TRUE(asset) << target;
    EXPECT_EQ(asset->content_type, type) << target;
  }
}

TEST(FrontendContentType, LeadingBytesBeforeExtension) {
  const struct {
    const char* path;
    std::string content;
    const char* type;
  } cases[] = {
      {"/x.js", kPng, "image/png"},
      {"/x.bin", kWebp, "image/webp"},
      {"/x.txt", "  \n<!doctype HTML>\n<p>", "text/html"},
      {"/x.js", "<!-- comment -->", "text/html"},
      {"/x.js", "<p>hi</p>", "text/html"},
      {"/x.js", "<pre>", "text/javascript"},
      {"/x.css", "<br", "text/css"},
      {"/x.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {"/x.JS", "let a;", "text/javascript"},
      {"/x", "plain", "text/html"},
      {"/.hidden", "plain", "text/html"},
      {"/dir.v2/file", "plain", "text/html"},
      {"/x.vrma", "glTF", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(frontend_content_type(c.path, bytes_of(c.content)), c.type) << c.path;
}

TEST(FrontendPaths, NotFoundWithoutAPage) {
  quorix_test::TempDir dir;
  std::ofstream(dir.path() / "app.js") << "1;";
  auto build = embed::build_frontend_embed(dir.path(), {});
  ASSERT_TRUE(build) << build.error();
  embed::OwnedTable owned(*build);
  auto found = resolve_frontend_path(owned.table(), "/app.js");
  ASSERT_TRUE(found);
  EXPECT_EQ(as_string(found->bytes), "1;");
  auto missing = resolve_frontend_path(owned.table(), "/assets/x.js?y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "asset not found: assets/x.js");
  EXPECT_EQ(resolve_frontend_path(owned.table(), "/").error(), "asset not found: index.html");
}

TEST(EmbedBuilder, EmptyFolderAndBadInput) {
  quorix_test::TempDir dir;
  auto build = embed::build_frontend_embed(dir.path(), {});
  ASSERT_TRUE(build);
  EXPECT_TRUE(build->records.empty() && build->displacements.empty());
  embed::OwnedTable owned(*build);
  EXPECT_FALSE(owned.table().read_frontend_file("/index.html"));
  EXPECT_TRUE(owned.table().list_frontend_files().empty());

  auto missing = embed::build_frontend_embed(dir.path() / "nope", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "not a folder: " + (dir.path() / "nope").string());
  EXPECT_FALSE(embed::place_keys({"/a", "/b", "/a"}));
}

TEST(EmbedBuilder, PlacesManyKeys) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("/assets/chunk-" + std::to_string(i) + ".js");
  auto p = embed::place_keys(keys);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->displacements.size(), 200u);
  std::set<std::uint32_t> slots(p->slot_of.begin(), p->slot_of.end());
  EXPECT_EQ(slots.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto h = perfect_hash::hash(p->hash_key, keys[i]);
    auto [d1, d2] = p->displacements[perfect_hash::bucket(h, p->displacements.size())];
    EXPECT_EQ(perfect_hash::slot(h, d1, d2, keys.size()), p->slot_of[i]) << keys[i];
  }
}

TEST_F(FrontendFixture, WritesSourcesAndReusesBlobs) {
  fs::path out = dir_.path() / "out";
  ASSERT_TRUE(embed::write_sources(build_, out));
  std::string s = read_text(out / "frontend_blobs.S");
  std::string cpp = read_text(out / "frontend_table.cpp");
  for (std::size_t i = 0; i < build_.records.size(); ++i) {
    // Two literals, so the compiler cache does not refuse this file (see embed_builder.cpp).
    EXPECT_NE(s.find(".inc"
                     "bin \"" +
                     fs::absolute(build_.records[i].blob_path).string() + "\""),
              std::string::npos);
    EXPECT_EQ(read_text(build_.records[i].blob_path), build_.records[i].compressed);
    EXPECT_NE(cpp.find("quorix_frontend_blob_" + std::to_string(i) + "), " +
                       std::to_string(build_.records[i].compressed.size()) + "u}"),
              std::string::npos);
  }
  EXPECT_NE(cpp.find("\"/assets/a b%.js\""), std::string::npos);
  EXPECT_NE(cpp.find("\"/assets/\\303\\251t\\303\\251.js\""), std::string::npos);

  // A second run with one file changed keeps the other blobs and drops the stale one.
  std::ofstream(dir_.path() / "dist" / "index.html", std::ios::trunc) << "<p>changed</p>";
  embed::EmbedOptions options;
  options.blob_dir = out / "blobs";
  auto again = embed::build_frontend_embed(dir_.path() / "dist", options);
  ASSERT_TRUE(again);
  std::size_t blobs = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out / "blobs")) ++blobs;
  EXPECT_EQ(blobs, files_.size());
  embed::OwnedTable owned(*again);
  EXPECT_EQ(as_string(*owned.table().read_frontend_file("/index.html")), "<p>changed</p>");
}

#ifdef QUORIX_EMBEDDED_FRONTEND_DIR
// The table linked into the library holds exactly the files of the folder it was built from.
TEST(EmbeddedFrontend, MatchesItsSourceFolder) {
  fs::path dir = QUORIX_EMBEDDED_FRONTEND_DIR;
  std::map<std::string, fs::path> expected;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) expected["/" + e.path().lexically_relative(dir).generic_string()] = e.path();
  const auto& table = embedded_frontend();
  auto listed = table.list_frontend_files();
  ASSERT_EQ(listed.size(), expected.size());
  for (const auto& [key, path] : expected) {
    auto got = table.read_frontend_file(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(as_string(*got), read_text(path)) << key;
  }
  auto page = resolve_frontend_path(table, "/#/floating-bar");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->content_type, "text/html");
}
#endif

}  // namespace
