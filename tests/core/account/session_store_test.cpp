#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core/account/session_store.hpp"
#include "tests/core/account/account_fixture.hpp"

namespace account = quorix_core::account;
using quorix_test::AccountTest;

namespace {

class SessionStoreTest : public AccountTest {};

const char* kValid = R"({
  "tokens": {"access_token": "a", "refresh_token": "r", "expires_at": 1700000000},
  "user": {"id": "u1", "email": "e@x", "name": "N"},
  "extra": 1
})";

}  // namespace

TEST_F(SessionStoreTest, ReadsWhatTheFileHoldsOrSignedOut) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool signed_in;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false},
      {"not json", "hello", false},
      {"not utf-8", "{\"tokens\": \"\xff\xfe\"}", false},
      {"valid with extra key", kValid, true},
      {"tokens without expires_at",
       R"({"tokens": {"access_token": "a", "refresh_token": "r"}, "user": null})", false},
      {"damaged user discards the tokens",
       R"({"tokens": {"access_token": "a", "refresh_token": "r", "expires_at": 1.5}, "user": {"id": "u"}})",
       false},
      {"key given twice",
       R"({"tokens": null, "tokens": {"access_token": "a", "refresh_token": "r", "expires_at": 1.5}})",
       false},
      {"nulls", R"({"tokens": null, "user": null})", false},
      {"trailing garbage", std::string(kValid) + " x", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(auth_file());
    if (c.text) write_auth_file(*c.text);
    const auto data = account::load_auth_data();
    EXPECT_EQ(data.tokens.has_value(), c.signed_in) << c.name;
    if (!c.signed_in) {
      EXPECT_EQ(data, account::AuthData{}) << c.name;
    }
  }
}

TEST_F(SessionStoreTest, WritesPrettyJsonOwnerOnlyAndDropsUnknownKeys) {
  write_auth_file(kValid);
  auto data = account::load_auth_data();
  ASSERT_TRUE(data.tokens);
  EXPECT_EQ(data.tokens->expires_at, 1700000000.0);
  ASSERT_TRUE(data.user);
  EXPECT_FALSE(data.user->avatar);
  ASSERT_TRUE(account::save_auth_data(data).has_value());
  EXPECT_EQ(read_auth_file(),
            "{\n"
            "  \"tokens\": {\n"
            "    \"access_token\": \"a\",\n"
            "    \"refresh_token\": \"r\",\n"
            "    \"expires_at\": 1700000000.0\n"
            "  },\n"
            "  \"user\": {\n"
            "    \"id\": \"u1\",\n"
            "    \"email\": \"e@x\",\n"
            "    \"name\": \"N\",\n"
            "    \"avatar\": null\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(auth_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "auth.json.tmp"));

  ASSERT_TRUE(account::save_auth_data(account::AuthData{}).has_value());
  EXPECT_EQ(read_auth_file(), "{\n  \"tokens\": null,\n  \"user\": null\n}");
}

TEST_F(SessionStoreTest, SaveIntoMissingFolderFailsWithTheSystemText) {
  std::filesystem::remove_all(data_dir());
  auto saved = account::store_session({"a", "r", 1.0}, {"u", "e", "n", std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

TEST_F(SessionStoreTest, ClearRemovesTheFileAndAMissingFileIsNoError) {
  sign_in(100);
  EXPECT_TRUE(account::load_auth_data().tokens);
  EXPECT_TRUE(account::clear_session().has_value());
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
  EXPECT_TRUE(account::clear_session().has_value());
  EXPECT_EQ(account::load_auth_data(), account::AuthData{});
}

TEST_F(SessionStoreTest, AFifoInPlaceOfTheFileReadsAsSignedOutWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo(auth_file().c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [] { return account::load_auth_data(); });
  const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) {
    // A reader stuck in open() is let go by a writer that comes and goes, so a failure ends.
    int writer = ::open(auth_file().c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  EXPECT_TRUE(answered) << "the read of a FIFO waited for a writer";
  EXPECT_EQ(read.get(), account::AuthData{});
  // A sign-in replaces the FIFO with a file.
  sign_in(100);
  EXPECT_TRUE(account::load_auth_data().tokens);
}
