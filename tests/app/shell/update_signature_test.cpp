#include "app/shell/update_signature.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/context/updater_settings.hpp"
#include "core/text/base64.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorix_app::context;
using quorix_core::text::decode_base64;
using Kind = SignatureError::Kind;

// Runs a program with an argument vector, its output discarded; returns its exit status.
int run(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return quorix_test::wait_for_exit(pid).value_or(-1);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) n |= static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Real minisign key pairs and signatures in a temporary folder.
class UpdateSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({"minisign", "-G", "-W", "-p", path("k.pub"), "-s", path("k.key")}), 0)
        << "minisign missing?";
    ASSERT_EQ(run({"minisign", "-G", "-W", "-p", path("other.pub"), "-s", path("other.key")}), 0);
    payload_ = std::string("update archive \0\x01\x02\xff", 19);
    for (int i = 0; i < 5000; ++i) payload_ += std::to_string(i);
    write_text(dir_.path() / "update.tar.gz", payload_);
    // The current default signs a BLAKE2b-512 digest ("ED"); -l makes the older direct form ("Ed").
    ASSERT_EQ(run({"minisign", "-S", "-s", path("k.key"), "-m", path("update.tar.gz"), "-t",
                   "timestamp:1797458630\tfile:update.tar.gz"}),
              0);
    ASSERT_EQ(run({"minisign", "-S", "-l", "-s", path("k.key"), "-m", path("update.tar.gz"), "-x",
                   path("legacy.minisig"), "-t", "legacy comment"}),
              0);
    key_file_ = read_text(dir_.path() / "k.pub");
    key_ = base64(key_file_);
    prehashed_ = read_text(dir_.path() / "update.tar.gz.minisig");
    legacy_ = read_text(dir_.path() / "legacy.minisig");
  }
  std::string path(const char* name) const { return (dir_.path() / name).string(); }

  quorix_test::TempDir dir_;
  std::string payload_, key_file_, key_, prehashed_, legacy_;
};

TEST_F(UpdateSignature, AcceptsGoodSignaturesInEveryForm) {
  EXPECT_EQ(key_.size(), 152u);
  auto pre = parse_minisign_signature(prehashed_);
  auto leg = parse_minisign_signature(legacy_);
  ASSERT_TRUE(pre && leg);
  EXPECT_TRUE(pre->prehashed);
  EXPECT_FALSE(leg->prehashed);

  for (const std::string& key : {key_, key_file_, lines_of(key_file_)[1]}) {
    for (const std::string& sig : {prehashed_, base64(prehashed_)}) {
      auto ok = verify_update_signature(bytes_of(payload_), sig, key);
      ASSERT_TRUE(ok) << ok.error().message;
      EXPECT_EQ(ok->trusted_comment, "timestamp:1797458630\tfile:update.tar.gz");
      // The id minisign writes into the key file's comment (it drops leading zeros there).
      ASSERT_EQ(ok->key_id_hex.size(), 16u);
      auto significant =
          ok->key_id_hex.substr(std::min(ok->key_id_hex.find_first_not_of('0'), std::size_t{15}));
      EXPECT_NE(key_file_.find("public key " + significant + "\n"), std::string::npos) << ok->key_id_hex;
    }
    auto ok = verify_update_signature(bytes_of(payload_), legacy_, key);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->trusted_comment, "legacy comment");
  }
  for (const std::string& sig : {prehashed_, legacy_}) {
    auto ok = verify_update_file(dir_.path() / "update.tar.gz", sig, key_);
    EXPECT_TRUE(ok) << ok.error().message;
  }
}

TEST_F(UpdateSignature, EmptyFile) {
  write_text(dir_.path() / "empty", "");
  ASSERT_EQ(run({"minisign", "-S", "-s", path("k.key"), "-m", path("empty")}), 0);
  ASSERT_EQ(
      run({"minisign", "-S", "-l", "-s", path("k.key"), "-m", path("empty"), "-x", path("empty.legacy")}), 0);
  for (const char* sig : {"empty.minisig", "empty.legacy"}) {
    auto ok = verify_update_file(dir_.path() / "empty", read_text(dir_.path() / sig), key_);
    EXPECT_TRUE(ok) << sig << ": " << ok.error().message;
    auto not_empty = verify_update_signature(bytes_of(std::string("x")), read_text(dir_.path() / sig), key_);
    EXPECT_FALSE(not_empty) << sig;
  }
}

TEST_F(UpdateSignature, RefusesTamperedFile) {
  std::string tampered = payload_;
  tampered[tampered.size() / 2] ^= 1;
  for (const std::string& sig : {prehashed_, legacy_}) {
    auto r = verify_update_signature(bytes_of(tampered), sig, key_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::FileMismatch);
    EXPECT_EQ(r.error().message, "update signature does not match the file");
    auto appended = verify_update_signature(bytes_of(payload_ + "x"), sig, key_);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().kind, Kind::FileMismatch);
  }
  write_text(dir_.path() / "update.tar.gz", tampered);
  auto r = verify_update_file(dir_.path() / "update.tar.gz", prehashed_, key_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::FileMismatch);
}

TEST_F(UpdateSignature, RefusesTamperedTrustedComment) {
  for (const std::string& sig : {prehashed_, legacy_}) {
    auto lines = lines_of(sig);
    ASSERT_EQ(lines.size(), 4u);
    lines[2] += " (edited)";
    auto r = verify_update_signature(bytes_of(payload_), join(lines), key_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::CommentTampered);
    EXPECT_EQ(r.error().message, "update signature's trusted comment does not verify");
  }
}

TEST_F(UpdateSignature, RefusesOtherKeys) {
  auto other = read_text(dir_.path() / "other.pub");
  auto r = verify_update_signature(bytes_of(payload_), prehashed_, other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::KeyMismatch);
  EXPECT_NE(r.error().message.find("update was signed with key "), std::string::npos) << r.error().message;

  // The other key's bytes behind our key id: the id matches, the signature does not.
  std::string ours, theirs;
  ASSERT_TRUE(decode_base64(lines_of(key_file_)[1], ours));
  ASSERT_TRUE(decode_base64(lines_of(other)[1], theirs));
  std::string forged = ours.substr(0, 10) + theirs.substr(10);
  auto f = verify_update_signature(bytes_of(payload_), prehashed_, base64(forged));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, Kind::FileMismatch);
}

TEST_F(UpdateSignature, RefusesAlgorithmSwap) {
  // Claiming the direct form for a digest signature (and back) must not verify.
  for (const std::string& sig : {prehashed_, legacy_}) {
    auto lines = lines_of(sig);
    std::string raw;
    ASSERT_TRUE(decode_base64(lines[1], raw));
    raw[1] = raw[1] == 'D' ? 'd' : 'D';
    lines[1] = base64(raw);
    auto r = verify_update_signature(bytes_of(payload_), join(lines), key_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::FileMismatch);
  }
}

TEST_F(UpdateSignature, RefusesMalformedInput) {
  auto lines = lines_of(prehashed_);
  std::string sig_raw;
  ASSERT_TRUE(decode_base64(lines[1], sig_raw));
  auto with_line = [&](std::size_t i, std::string text) {
    auto copy = lines;
    copy[i] = std::move(text);
    return join(copy);
  };
  struct Bad {
    std::string signature, key;
    Kind kind;
    const char* message;
  };
  const Bad cases[] = {
      {prehashed_, "", Kind::InvalidPublicKey, "invalid update public key: empty"},
      {prehashed_, "not a key", Kind::InvalidPublicKey,
       "invalid update public key: the key line is not Base64"},
      {prehashed_, "untrusted comment: x\n", Kind::InvalidPublicKey,
       "invalid update public key: the key line is missing"},
      {prehashed_, base64("Ed12345678"), Kind::InvalidPublicKey,
       "invalid update public key: the key has the wrong length"},
      {prehashed_, base64(std::string("Xx") + std::string(40, 'k')), Kind::InvalidPublicKey,
       "invalid update public key: the key is not an Ed25519 key"},
      {prehashed_, key_file_ + "RWQextra\n", Kind::InvalidPublicKey,
       "invalid update public key: unexpected text after the key line"},
      {"", key_, Kind::InvalidSignature, "invalid update signature: expected four lines"},
      {join({lines[0], lines[1], lines[2]}), key_, Kind::InvalidSignature,
       "invalid update signature: expected four lines"},
      {with_line(0, "comment: x"), key_, Kind::InvalidSignature,
       "invalid update signature: the untrusted comment line is missing"},
      {with_line(2, "trusted: x"), key_, Kind::InvalidSignature,
       "invalid update signature: the trusted comment line is missing"},
      {with_line(1, "!!!!"), key_, Kind::InvalidSignature,
       "invalid update signature: the signature line is not Base64"},
      {with_line(1, base64(sig_raw.substr(0, 73))), key_, Kind::InvalidSignature,
       "invalid update signature: the signature has the wrong length"},
      {with_line(1, base64("Zz" + sig_raw.substr(2))), key_, Kind::InvalidSignature,
       "invalid update signature: unsupported signature algorithm"},
      {with_line(3, lines[3].substr(1)), key_, Kind::InvalidSignature,
       "invalid update signature: the global signature line is not Base64"},
      {with_line(3, base64("short")), key_, Kind::InvalidSignature,
       "invalid update signature: the global signature has the wrong length"},
      {prehashed_ + "fifth line\n", key_, Kind::InvalidSignature,
       "invalid update signature: unexpected text after the fourth line"},
  };
  for (const auto& c : cases) {
    auto r = verify_update_signature(bytes_of(payload_), c.signature, c.key);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  auto missing = verify_update_file(dir_.path() / "absent.tar.gz", prehashed_, key_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Io);
  EXPECT_EQ(missing.error().message, "cannot read update file " + path("absent.tar.gz"));
}

TEST(UpdaterSettings, EndpointAndKey) {
  auto s = make_updater_settings("https://backend.example/");
  EXPECT_EQ(s.endpoint, "https://backend.example/api/releases/update/{{target}}/{{arch}}");
  EXPECT_EQ(expand_update_endpoint(s.endpoint), "https://backend.example/api/releases/update/linux/x86_64");
  EXPECT_EQ(expand_update_endpoint(s.endpoint, "darwin", "x86_64"),
            "https://backend.example/api/releases/update/darwin/x86_64");
  EXPECT_EQ(s.public_key, kDefaultUpdatePublicKey);
  // The built-in key is a well-formed minisign key.
  EXPECT_EQ(kDefaultUpdatePublicKey.size(), 152u);
  EXPECT_TRUE(parse_minisign_public_key(kDefaultUpdatePublicKey));
  EXPECT_EQ(make_updater_settings("https://b", std::string("RWQother")).public_key, "RWQother");
}

TEST(UpdaterSettings, FromEnvironment) {
  auto saved_base =
      std::getenv(kApiBaseUrlEnv) ? std::optional<std::string>(std::getenv(kApiBaseUrlEnv)) : std::nullopt;
  auto saved_key = std::getenv(kUpdatePublicKeyEnv)
                       ? std::optional<std::string>(std::getenv(kUpdatePublicKeyEnv))
                       : std::nullopt;
  setenv(kApiBaseUrlEnv, "http://127.0.0.1:9000", 1);
  setenv(kUpdatePublicKeyEnv, "configured key", 1);
  auto s = updater_settings_from_environment();
  EXPECT_EQ(s.endpoint, "http://127.0.0.1:9000/api/releases/update/{{target}}/{{arch}}");
  EXPECT_EQ(s.public_key, "configured key");
  setenv(kApiBaseUrlEnv, "", 1);
  unsetenv(kUpdatePublicKeyEnv);
  s = updater_settings_from_environment();
  EXPECT_EQ(s.endpoint, std::string(kDefaultApiBaseUrl) + "/api/releases/update/{{target}}/{{arch}}");
  EXPECT_EQ(s.public_key, kDefaultUpdatePublicKey);
  saved_base ? setenv(kApiBaseUrlEnv, saved_base->c_str(), 1) : unsetenv(kApiBaseUrlEnv);
  saved_key ? setenv(kUpdatePublicKeyEnv, saved_key->c_str(), 1) : unsetenv(kUpdatePublicKeyEnv);
}

}  // namespace
