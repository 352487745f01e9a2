// The recogniser's model download against a loopback HTTP server: resumption, the 206/416/200
// answers, digests, size floors, the second source, the idle limit, cancellation, progress, and
// the one-task-per-process rule.
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/asr/sherpa_local/model_download.hpp"
#include "core/asr/sherpa_local/model_files.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_home.hpp"

// Routes are written with designated initializers; the fields left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
namespace sl = quorix_core::asr::sherpa_local;
using quorix_core::errors::QuorixError;
using quorix_test::FakeHttpServer;
using quorix_test::FakeRoute;
using quorix_test::Fault;

std::string sha256_hex(const std::string& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string pattern(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xff);
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

const std::string kPath = "/models/sensevoice-int8-2024-07-17/tokens.txt";

class ModelDownloadTest : public ::testing::Test {
 protected:
  quorix_test::TempDir tmp;
  FakeHttpServer server;
  fs::path target = tmp.path() / "tokens.txt";
  fs::path temp = tmp.path() / "tokens.download";
  std::string body = pattern(200'000);
  std::string digest = sha256_hex(body);
  std::string url() const { return sl::model_file_url(server.url("/"), "tokens.txt"); }

  sl::DownloadResult fetch(std::uint64_t floor = 1, sl::DownloadOptions options = {}) {
    return sl::download_file_resumable(url(), "tokens.txt", target, digest, floor, options);
  }
};

TEST_F(ModelDownloadTest, FreshTransferLandsVerifiedAndReportsProgressUpToTheTotal) {
  server.on("GET", kPath, FakeRoute{.status = 200, .body = body});
  std::vector<sl::DownloadProgress> seen;
  sl::DownloadOptions options;
  options.on_progress = [&](const sl::DownloadProgress& p) { seen.push_back(p); };
  auto done = fetch(1, options);
  ASSERT_TRUE(done) << done.error().debug();
  EXPECT_EQ(read_file(target), body);
  EXPECT_FALSE(fs::exists(temp));
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].received, seen[i - 1].received);
  EXPECT_EQ(seen.back().received, body.size());
  EXPECT_EQ(seen.back().total, body.size());
  EXPECT_EQ(seen.back().file_name, "tokens.txt");
  EXPECT_FALSE(server.requests().front().headers.contains("Range"));
}

TEST_F(ModelDownloadTest, ACutTransferIsResumedFromTheBytesOnDisk) {
  server.on_sequence("GET", kPath,
                     {FakeRoute{.status = 200, .body = body, .fault = Fault::close_mid_body},
                      FakeRoute{.status = 200, .body = body, .ranges = true}});
  auto first = fetch();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), QuorixError::Kind::AsrConnection);
  EXPECT_TRUE(first.error().detail().starts_with("download chunk: ")) << first.error().detail();
  EXPECT_FALSE(fs::exists(target));
  const auto kept = fs::file_size(temp);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, body.size());

  ASSERT_TRUE(fetch());
  EXPECT_EQ(read_file(target), body);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].headers.get("Range").value_or(""), fmt::format("bytes={}-", kept));
}

// What the server answers to a resume of a 5,000,000-byte temporary file.
struct ResumeCase {
  std::string name;
  FakeRoute first;       // the answer to the Range request
  bool second_expected;  // whether a second request (without Range) follows
};

TEST_F(ModelDownloadTest, ResumeAnswersDecideBetweenAppendRestartAndKeep) {
  const std::string big = pattern(5'000'100, 3);
  const std::string big_digest = sha256_hex(big);
  const std::string head = big.substr(0, 5'000'000);
  const std::string tail = big.substr(5'000'000);
  const FakeRoute whole{.status = 200, .body = big};
  const std::vector<ResumeCase> cases = {
      {"206 at the offset appends",
       {.status = 206, .headers = {{"Content-Range", "bytes 5000000-5000099/5000100"}}, .body = tail},
       false},
      {"206 elsewhere restarts without a range",
       {.status = 206, .headers = {{"Content-Range", "bytes 4000000-5000099/5000100"}}, .body = "x"},
       true},
      {"416 without the total restarts", {.status = 416, .headers = {{"Content-Range", "bytes */9"}}}, true},
      {"200 to the range request rewrites the file", whole, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer peer;
    write_file(temp, head);
    fs::remove(target);
    peer.on_sequence("GET", kPath, {c.first, whole});
    const auto u = sl::model_file_url(peer.url("/"), "tokens.txt");
    auto done = sl::download_file_resumable(u, "tokens.txt", target, big_digest, 1);
    ASSERT_TRUE(done) << done.error().debug();
    EXPECT_EQ(read_file(target), big);
    EXPECT_FALSE(fs::exists(temp));
    const auto reqs = peer.requests();
    EXPECT_EQ(reqs.front().headers.get("Range").value_or(""), "bytes=5000000-");
    ASSERT_EQ(reqs.size(), c.second_expected ? 2u : 1u);
    if (c.second_expected) {
      EXPECT_FALSE(reqs[1].headers.contains("Range"));
    }
  }
}

TEST_F(ModelDownloadTest, A416NamingTheFileSizeFinishesACompleteTemporaryFileWithoutTransfer) {
  write_file(temp, body);
  server.on("GET", kPath,
            FakeRoute{.status = 416, .headers = {{"Content-Range", fmt::format("bytes */{}", body.size())}}});
  ASSERT_TRUE(fetch());
  EXPECT_EQ(read_file(target), body);
  EXPECT_EQ(server.request_count(), 1u);

  // The same answer over a temporary file that does not verify: removed, reported.
  fs::remove(target);
  std::string bad = body;
  bad[10] ^= 1;
  write_file(temp, bad);
  auto done = fetch();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), QuorixError::Kind::AsrModelNotFound);
  EXPECT_EQ(done.error().detail(), "downloaded file checksum mismatch: " + url());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ModelDownloadTest, FailuresLeaveNoFileUnderTheTargetName) {
  struct Case {
    std::string name;
    FakeRoute route;
    std::uint64_t floor;
    QuorixError::Kind kind;
    std::string detail_prefix;
    bool temp_kept;
  };
  const std::vector<Case> cases = {
      {"digest mismatch",
       {.status = 200, .body = body + "!"},
       1,
       QuorixError::Kind::AsrModelNotFound,
       "downloaded file checksum mismatch: ",
       false},
      {"empty body below the floor",
       {.status = 200, .body = ""},
       1,
       QuorixError::Kind::AsrModelNotFound,
       "downloaded file too small: 0 bytes from ",
       false},
      {"body below a 1 MiB floor",
       {.status = 200, .body = body},
       1024 * 1024,
       QuorixError::Kind::AsrModelNotFound,
       fmt::format("downloaded file too small: {} bytes from ", body.size()),
       false},
      {"HTTP error status",
       {.status = 503, .body = "busy"},
       1,
       QuorixError::Kind::AsrConnection,
       "download ",
       false},
      {"416 on a fresh request", {.status = 416}, 1, QuorixError::Kind::AsrConnection, "download ", false},
      {"connection closed before the head",
       {.status = 200, .body = body, .fault = Fault::close_before_headers},
       1,
       QuorixError::Kind::AsrConnection,
       "download ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(temp);
    server.on("GET", kPath, c.route);
    auto done = fetch(c.floor);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), c.kind);
    EXPECT_TRUE(done.error().detail().starts_with(c.detail_prefix)) << done.error().detail();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(fs::exists(temp), c.temp_kept);
  }
  fs::remove(temp);
  server.on("GET", kPath, FakeRoute{.status = 503});
  auto done = fetch();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().detail(), fmt::format("download {}: HTTP 503 Service Unavailable", url()));
}

TEST_F(ModelDownloadTest, AStalledBodyHitsTheIdleLimitAndKeepsWhatArrived) {
  server.on("GET", kPath, FakeRoute{.status = 200, .body = body, .fault = Fault::stall_mid_body});
  sl::DownloadOptions options;
  options.idle_timeout = std::chrono::milliseconds(500);
  auto done = fetch(1, options);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), QuorixError::Kind::AsrConnection);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::exists(temp));
}

TEST_F(ModelDownloadTest, CancellingEndsAStalledTransfer) {
  server.on("GET", kPath, FakeRoute{.status = 200, .body = body, .fault = Fault::stall_mid_body});
  sl::DownloadOptions options;
  options.cancel.cancel();
  auto done = fetch(1, options);
  ASSERT_FALSE(done);
  EXPECT_FALSE(fs::exists(target));

  quorix_core::net::CancelToken later;
  options.cancel = later;
  options.on_progress = [later](const sl::DownloadProgress& p) {
    if (p.received > 0) later.cancel();
  };
  done = fetch(1, options);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), QuorixError::Kind::AsrConnection);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ModelDownloadTest, RequiredFileTriesTheSecondSourceAndChecksWhatIsThere) {
  FakeHttpServer broken;
  broken.on("GET", kPath, FakeRoute{.status = 500});
  server.on("GET", kPath, FakeRoute{.status = 200, .body = body});
  const std::vector<std::string> bases = {broken.url("/"), server.url("/") + "//"};
  ASSERT_TRUE(sl::download_required_file(bases, "tokens.txt", target, digest, 1));
  EXPECT_EQ(read_file(target), body);
  EXPECT_EQ(broken.request_count(), 1u);
  EXPECT_EQ(server.request_count(), 1u);

  // A verified file is kept without a request.
  ASSERT_TRUE(sl::download_required_file(bases, "tokens.txt", target, digest, 1));
  EXPECT_EQ(server.request_count(), 1u);

  // A file that does not verify is removed and fetched again.
  write_file(target, body + "tampered");
  ASSERT_TRUE(sl::download_required_file(bases, "tokens.txt", target, digest, 1));
  EXPECT_EQ(read_file(target), body);
  EXPECT_EQ(server.request_count(), 2u);

  // Every source failing gives the last one's error; no source at all its own error.
  fs::remove(target);
  auto done = sl::download_required_file({server.url("/") + "missing", broken.url("/")}, "tokens.txt", target,
                                         digest, 1);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().detail(), fmt::format("download {}: HTTP 500 Internal Server Error",
                                               sl::model_file_url(broken.url("/"), "tokens.txt")));
  done = sl::download_required_file({}, "tokens.txt", target, digest, 1);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), QuorixError::Kind::AsrModelNotFound);
  EXPECT_EQ(done.error().detail(), "no download source configured for tokens.txt");
}

TEST(ModelDownloadHeaders, ContentRangeForms) {
  using quorix_core::net::Headers;
  struct Case {
    std::string value;
    bool starts_at_100;
    std::optional<std::uint64_t> total;
  };
  const std::vector<Case> cases = {
      {"bytes 100-199/200", true, std::nullopt},
      {"  bytes +100-199/200 ", true, std::nullopt},
      {"bytes 99-199/200", false, std::nullopt},
      {"bytes -199/200", false, std::nullopt},
      {"bytes 100/200", false, std::nullopt},
      {"items 100-199/200", false, std::nullopt},
      {"bytes 1\x01"
       "00-199/200",
       false, std::nullopt},
      {"bytes */200", false, 200},
      {"bytes */+200", false, 200},
      {"bytes */+", false, std::nullopt},
      {"bytes */", false, std::nullopt},
      {"bytes */18446744073709551616", false, std::nullopt},
      {"bytes */18446744073709551615", false, 18446744073709551615ull},
      {"bytes */12x", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Headers h{{"Content-Range", c.value}};
    EXPECT_EQ(sl::content_range_starts_at(h, 100), c.starts_at_100);
    EXPECT_EQ(sl::content_range_total_len(h), c.total);
  }
  EXPECT_FALSE(sl::content_range_starts_at(Headers{}, 0));
  EXPECT_EQ(sl::content_range_total_len(Headers{}), std::nullopt);
}

TEST(ModelDownloadLocale, ChineseLocalesPutTheMirrorFirst) {
  struct Case {
    std::vector<std::string> candidates;
    bool chinese;
  };
  const std::vector<Case> cases = {
      {{"zh_CN.UTF-8"}, true},
      {{"en_US.UTF-8", "C"}, false},
      {{"en", "zh-Hans-CN"}, true},
      {{" ZH_hans "}, true},
      {{"CN"}, true},
      {{"China"}, true},
      {{"zh_TW.UTF-8"}, false},
      {{}, false},
      {{"en-GB", "fr"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sl::locale_is_chinese(c.candidates), c.chinese) << c.candidates.size();

  quorix_test::ScopedEnv global("QUORIX_ASR_MODEL_BASE_URL", "http://127.0.0.1:1/global");
  quorix_test::ScopedEnv mirror("QUORIX_ASR_MODEL_MIRROR_URL", "http://127.0.0.1:1/mirror");
  quorix_test::ScopedEnv all("LC_ALL", "");
  quorix_test::ScopedEnv messages("LC_MESSAGES", "  ");
  quorix_test::ScopedEnv language("LANGUAGE", "");
  {
    quorix_test::ScopedEnv lang("LANG", "zh_CN.UTF-8");
    EXPECT_EQ(sl::model_base_urls(),
              (std::vector<std::string>{"http://127.0.0.1:1/mirror", "http://127.0.0.1:1/global"}));
  }
  quorix_test::ScopedEnv lang("LANG", "en_US.UTF-8");
  EXPECT_EQ(sl::model_base_urls(),
            (std::vector<std::string>{"http://127.0.0.1:1/global", "http://127.0.0.1:1/mirror"}));
  EXPECT_EQ(sl::model_file_url("http://h/base///", "model.int8.onnx"),
            "http://h/base/models/sensevoice-int8-2024-07-17/model.int8.onnx");
  EXPECT_EQ(sl::temporary_path("/m/model.int8.onnx"), fs::path("/m/model.int8.download"));
  EXPECT_EQ(sl::temporary_path("/m/tokens.txt"), fs::path("/m/tokens.download"));
}

TEST(ModelDownloadCommand, OutputOnlyOfASuccessfulProgramThatPrintedSomething) {
  EXPECT_EQ(sl::command_output("printf", {"  %s\\n", "zh-Hans"}), "zh-Hans");
  EXPECT_EQ(sl::command_output("printf", {"a\\377b"}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(sl::command_output("sh", {"-c", "echo out; exit 3"}), std::nullopt);
  EXPECT_EQ(sl::command_output("true", {}), std::nullopt);
  EXPECT_EQ(sl::command_output("quorix-no-such-program", {}), std::nullopt);
}

// The whole task: both files, retries with pauses, the in-flight flag.
class ModelDownloadTaskTest : public ::testing::Test {
 protected:
  quorix_test::TempDir tmp;
  FakeHttpServer server;
  std::string model = pattern(1024 * 1024 + 10, 1);
  std::string tokens = "<unk> 0\nhello 1\n";

  sl::ModelDownloadPlan plan() {
    sl::ModelDownloadPlan p;
    p.dir = tmp.path() / "models" / "sense";
    p.bases = {server.url("/")};
    p.files = {{"model.int8.onnx", sha256_hex(model), 1024 * 1024}, {"tokens.txt", sha256_hex(tokens), 1}};
    p.backoff_unit = std::chrono::milliseconds(1);
    return p;
  }
  void TearDown() override { sl::MODEL_DOWNLOAD_IN_FLIGHT = false; }
};

TEST_F(ModelDownloadTaskTest, RetriesUntilBothFilesAreInPlace) {
  server.on_sequence("GET", "/models/sensevoice-int8-2024-07-17/model.int8.onnx",
                     {FakeRoute{.status = 502}, FakeRoute{.status = 200, .body = model}});
  server.on_sequence("GET", "/models/sensevoice-int8-2024-07-17/tokens.txt",
                     {FakeRoute{.status = 502}, FakeRoute{.status = 200, .body = tokens}});
  sl::MODEL_DOWNLOAD_IN_FLIGHT = true;
  auto p = plan();
  ASSERT_TRUE(sl::download_default_model_with_retries(p));
  EXPECT_FALSE(sl::MODEL_DOWNLOAD_IN_FLIGHT);
  EXPECT_TRUE(sl::model_exists(p.dir));
  EXPECT_EQ(read_file(p.dir / "model.int8.onnx"), model);
  EXPECT_EQ(server.request_count(), 4u);  // model fails, model, tokens fails, tokens

  // A complete model: an attempt succeeds at once and no task starts.
  EXPECT_TRUE(sl::download_default_model_once(p));
  EXPECT_FALSE(sl::spawn_background_download_if_missing(p));
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(ModelDownloadTaskTest, GivesUpAfterTheLastAttemptWithItsError) {
  server.on("GET", "/models/sensevoice-int8-2024-07-17/model.int8.onnx", FakeRoute{.status = 404});
  sl::MODEL_DOWNLOAD_IN_FLIGHT = true;
  auto p = plan();
  p.attempts = 3;
  auto done = sl::download_default_model_with_retries(p);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), QuorixError::Kind::AsrConnection);
  EXPECT_FALSE(sl::MODEL_DOWNLOAD_IN_FLIGHT);
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_FALSE(fs::exists(p.dir / "model.int8.onnx"));

  // A folder that cannot be created.
  write_file(tmp.path() / "blocker", "x");
  p.dir = tmp.path() / "blocker" / "sense";
  done = sl::download_default_model_once(p);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), QuorixError::Kind::Config);
  EXPECT_TRUE(done.error().detail().starts_with("create ASR model dir: "));
}

TEST_F(ModelDownloadTaskTest, OnlyOneTaskRunsAtATime) {
  quorix_test::Signal arrived;
  server.on("GET", "/models/sensevoice-int8-2024-07-17/model.int8.onnx",
            [&](const quorix_test::RecordedRequest&) {
              // The answer is built before the test hears of the request: once it has, the test
              // may end and free `model` while this server thread is still here.
              FakeRoute stalled{.status = 200, .body = model, .fault = Fault::stall_mid_body};
              arrived.raise();
              return stalled;
            });
  auto p = plan();
  quorix_core::net::CancelToken cancel;
  p.options.cancel = cancel;
  ASSERT_TRUE(sl::spawn_background_download_if_missing(p));
  ASSERT_TRUE(arrived.wait());
  EXPECT_TRUE(sl::MODEL_DOWNLOAD_IN_FLIGHT);
  EXPECT_FALSE(sl::spawn_background_download_if_missing(p));
  cancel.cancel();
  // The cancelled task clears the flag as it ends.
  const auto limit = std::chrono::steady_clock::now() + quorix_test::kWaitLimit;
  while (sl::MODEL_DOWNLOAD_IN_FLIGHT.load() && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  EXPECT_FALSE(sl::MODEL_DOWNLOAD_IN_FLIGHT);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(fs::exists(p.dir / "model.int8.onnx"));
}

}  // namespace
