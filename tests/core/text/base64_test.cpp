#include "core/text/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using quorix_core::text::decode_base64;

TEST(Base64, DecodesPaddedGroupsToTheirRealLength) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"TQ==", "M"},
      {"TWE=", "Ma"},
      {"TWFu", "Man"},
      {"TWFuTQ==", "ManM"},
      {"AAA=", std::string(2, '\0')},
      {"+/+/", "\xFB\xFF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "stale";
    ASSERT_TRUE(decode_base64(c.in, out));
    EXPECT_EQ(out, c.out);
  }
}

TEST(Base64, RefusesWhatTheLibraryWouldSkipOrMisread) {
  struct Case {
    const char* name;
    const char* in;
  } cases[] = {
      {"length not a multiple of four", "TWF"},
      {"padding inside a group", "TW=u"},
      {"three padding characters", "T==="},
      {"only padding", "===="},
      {"line break", "TWFu\n"},
      {"white space in front, four-aligned", " TWE"},
      {"white space at the end, four-aligned", "TWE "},
      {"white space inside", "TW u"},
      {"character outside the alphabet", "TWF*"},
      {"URL-safe alphabet", "-_-_"},
      {"padding before more groups", "TQ==TQ=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    EXPECT_FALSE(decode_base64(c.in, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(Base64, CheckedDecodingSaysWhyItRefused) {
  using quorix_core::text::decode_base64_checked;
  EXPECT_EQ(decode_base64_checked("aGk=").value(), "hi");
  EXPECT_EQ(decode_base64_checked("aGk").error(), "invalid length 3");
  EXPECT_EQ(decode_base64_checked("aG\nk").error(), "invalid character at offset 2");
  EXPECT_EQ(decode_base64_checked("aGl=").error(), "invalid padding");
  EXPECT_EQ(decode_base64_checked("a===").error(), "invalid padding");
  EXPECT_EQ(decode_base64_checked("").value(), "");
}

}  // namespace
