// The --shortcut argument of a launch: its four values, both spellings, and the usage error
// for anything else.
#include "app/shell/shortcut_argument.hpp"

#include <gtest/gtest.h>

namespace quorix_app::shortcut_argument {
namespace {

TEST(ShortcutArgument, ValuesAreReadAndAnythingElseIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    std::optional<ShortcutArgument> want;
    std::string error;  // set: refused with a message containing it
  } cases[] = {
      {{"--shortcut", "press"}, ShortcutArgument{false, true}, ""},
      {{"--shortcut", "release"}, ShortcutArgument{false, false}, ""},
      {{"--shortcut=translate-press"}, ShortcutArgument{true, true}, ""},
      {{"--headless", "--shortcut", "translate-release"}, ShortcutArgument{true, false}, ""},
      {{"quorix://auth/callback"}, std::nullopt, ""},
      {{}, std::nullopt, ""},
      {{"--shortcut", "PRESS"}, std::nullopt, "unknown --shortcut value \"PRESS\""},
      {{"--shortcut="}, std::nullopt, "unknown --shortcut value \"\""},
      {{"--shortcut"}, std::nullopt, "--shortcut needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parse(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
      EXPECT_NE(got.error().find(kUsage), std::string::npos) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace quorix_app::shortcut_argument
