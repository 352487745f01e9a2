// The pieces of a page's renewal that do not need a running bridge: the proof's wire form and
// the one-time challenges.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/bridge/renewal.hpp"
#include "core/runtime/clock.hpp"
#include "tests/support/planted_file.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace bridge = quorix_app::bridge;
namespace rt = quorix_core::runtime;

TEST(BridgeRenewalProof, IsTheHmacThePageComputes) {
  // The same vector is checked on the page's side: both must agree byte for byte.
  EXPECT_EQ(bridge::renewal_proof("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                  "challenge-1", 43117),
            "88a56240e8341f6301990115589e3c63b67e4080a6a6746a1965544c1164222a");
}

class RenewalChallengeTest : public ::testing::Test {
 protected:
  void SetUp() override { rt::set_clock_for_testing(&clock_); }
  void TearDown() override { rt::set_clock_for_testing(nullptr); }
  rt::ManualClock clock_;
  bridge::RenewalChallenges challenges_;
};

TEST(BridgeRenewalProof, TheAnswerIsTheHmacThePageChecks) {
  EXPECT_EQ(bridge::renewal_answer_proof("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                         "page-1", 43117, "token-1", "key-1"),
            "2e692f0007f843b87a5670488cdfdec41192ea60c64368fb3918991bd2430ef5");
}

TEST_F(RenewalChallengeTest, EachChallengeIsAnsweredOnceAndOnlyInTime) {
  const auto nonce = challenges_.issue();
  EXPECT_TRUE(challenges_.valid(nonce));
  EXPECT_TRUE(challenges_.spend(nonce));
  EXPECT_FALSE(challenges_.valid(nonce));
  EXPECT_FALSE(challenges_.spend(nonce));

  const auto late = challenges_.issue();
  clock_.advance(bridge::RenewalChallenges::kLifetime);
  EXPECT_FALSE(challenges_.valid(late));
}

TEST_F(RenewalChallengeTest, OnlyThisRunsUnalteredChallengesAreValid) {
  const auto nonce = challenges_.issue();
  bridge::RenewalChallenges other_run;
  const auto dot = nonce.find('.');
  ASSERT_NE(dot, std::string::npos);
  // Later expiry, same rest: the HMAC no longer matches.
  std::string stretched = nonce;
  stretched[dot - 1] = stretched[dot - 1] == 'f' ? 'e' : 'f';
  for (const std::string& forged : {std::string("never-issued"), std::string(), std::string("."), stretched,
                                    nonce.substr(0, nonce.size() - 1), nonce + "0", other_run.issue()}) {
    SCOPED_TRACE(forged);
    EXPECT_FALSE(challenges_.valid(forged));
  }
  EXPECT_TRUE(challenges_.valid(nonce));
}

TEST_F(RenewalChallengeTest, AFloodOfChallengesPushesOutNone) {
  const auto first = challenges_.issue();
  for (int i = 0; i < 10000; ++i) {
    clock_.advance(1ms);
    (void)challenges_.issue();
  }
  EXPECT_TRUE(challenges_.valid(first));
  EXPECT_TRUE(challenges_.spend(first));
}

class RenewalRecordTest : public quorix_test::TempHomeTest {};

TEST_F(RenewalRecordTest, ARecordThatIsNotWellFormedIsIgnored) {
  const std::string key(64, 'a');
  ASSERT_TRUE(bridge::write_renewal_record(home(), {43117, key}));
  auto kept = bridge::read_renewal_record(home());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->port, 43117);
  EXPECT_EQ(kept->key, key);
  EXPECT_EQ(
      std::filesystem::status(home() / bridge::kRenewalFile).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  for (const std::string& text : std::vector<std::string>{
           "",
           "{\"port\": 43117}",
           "{\"port\": 0, \"key\": \"" + key + "\"}",
           "{\"port\": 70000, \"key\": \"" + key + "\"}",
           "{\"port\": -1, \"key\": \"" + key + "\"}",
           "{\"port\": \"43117\", \"key\": \"" + key + "\"}",
           "{\"port\": 43117, \"key\": \"short\"}",
           "{\"port\": 43117, \"key\": \"" + std::string(64, 'G') + "\"}",
           "[43117]",
           "{\"port\": 43117, \"key\": \"" + key,
       }) {
    SCOPED_TRACE(text);
    std::ofstream(home() / bridge::kRenewalFile, std::ios::trunc) << text;
    EXPECT_FALSE(bridge::read_renewal_record(home()));
  }
}

// The record is read before the bridge listens: what a stranger leaves under its name must not
// hold up the start or fill memory.
TEST_F(RenewalRecordTest, APlantedRecordIsNeitherWaitedOnNorTakenIn) {
  const std::string record = "{\"port\": 43117, \"key\": \"" + std::string(64, 'a') + "\"}";
  for (auto kind :
       {quorix_test::Planted::Fifo, quorix_test::Planted::Padded, quorix_test::Planted::DeviceLink}) {
    SCOPED_TRACE(quorix_test::planted_name(kind));
    const auto path = home() / bridge::kRenewalFile;
    ASSERT_TRUE(quorix_test::plant(path, kind, record, 1 << 20));
    auto read = quorix_test::answered_within(path, [&] { return bridge::read_renewal_record(home()); });
    ASSERT_TRUE(read) << "the read waited on the file";
    EXPECT_FALSE(*read);
  }
}

}  // namespace
