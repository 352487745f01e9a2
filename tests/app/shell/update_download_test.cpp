// Downloading an offered update: streamed into the staging folder with progress, kept only when
// its minisign signature (made with a real key) holds.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/shell/update_download.hpp"
#include "app/shell/updater.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorix_app::updater::DownloadProgress;

class UpdateDownload : public ::testing::Test {
 protected:
  static int run(const std::vector<std::string>& args) { return quorix_test::run_to_end(args); }
  void SetUp() override {
    ASSERT_EQ(run({"/usr/bin/minisign", "-G", "-W", "-p", path("k.pub"), "-s", path("k.key")}), 0);
    for (int i = 0; i < 200000; ++i) file_ += static_cast<char>(i * 7919 % 251);
    std::ofstream(path("update.bin"), std::ios::binary) << file_;
    ASSERT_EQ(run({"/usr/bin/minisign", "-S", "-s", path("k.key"), "-m", path("update.bin")}), 0);
    key_ = read(path("k.pub"));
    signature_ = read(path("update.bin.minisig"));
  }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  quorix_app::updater::UpdateOffer offer(const std::string& url) const {
    auto feed = json{{"version", "1.0.0"},
                     {"platforms", {{"linux-x86_64", {{"signature", signature_}, {"url", url}}}}}}
                    .dump();
    return quorix_app::updater::read_feed(200, feed, "0.3.26", key_).value().value();
  }

  quorix_test::TempDir dir_;
  std::string file_, key_, signature_;
};

TEST_F(UpdateDownload, KeepsOnlyAVerifiedCompleteFile) {
  struct Case {
    const char* name;
    std::string served;
    int status = 200;
    quorix_test::Fault fault = quorix_test::Fault::none;
    const char* url = nullptr;  // none: the server's address
    std::string error;          // empty: the download is kept
  };
  std::string altered = file_;
  altered[1234] ^= 0x5a;
  const std::vector<Case> cases = {
      {"the signed file", file_},
      {"one byte changed", altered, 200, quorix_test::Fault::none, nullptr,
       "update signature does not match the file"},
      {"not found", "", 404, quorix_test::Fault::none, nullptr, "download the update: HTTP 404 Not Found"},
      {"cut short", file_, 200, quorix_test::Fault::close_mid_body, nullptr, "download the update: "},
      {"not a web address", file_, 200, quorix_test::Fault::none, "file:///etc/hostname",
       "the update's address is not http or https"},
  };
  quorix_core::runtime::Runtime runtime("test", 1);
  quorix_core::net::HttpClient client;
  for (const auto& c : cases) {
    quorix_test::FakeHttpServer server;
    quorix_test::FakeRoute route;
    route.status = c.status;
    route.body = c.served;
    route.fault = c.fault;
    server.on("GET", "/u.bin", route);
    const fs::path folder = dir_.path() / c.name;
    std::vector<DownloadProgress> seen;
    auto result = runtime.block_on(
        quorix_app::updater::download_update(client, offer(c.url ? c.url : server.url("/u.bin")), key_,
                                             folder, [&](const DownloadProgress& p) { seen.push_back(p); }));
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_EQ(result->version, "1.0.0");
      EXPECT_EQ(result->file, folder / "quorix-1.0.0.update");
      EXPECT_EQ(read(result->file.string()), file_) << c.name;
      ASSERT_GE(seen.size(), 2u) << c.name;
      EXPECT_EQ(seen.back().downloaded, file_.size());
      EXPECT_EQ(seen.back().total, file_.size());
      for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].downloaded, seen[i - 1].downloaded);
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
      // Nothing is left behind, not even the partial file.
      EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder)) << c.name;
    }
  }
}

}  // namespace
