// The environment that keeps GL out of the application process: the render node it names and
// the user's own settings, which it never overrides and never takes away.
#include "app/framework/gl_free_views.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorix_test {
namespace {

namespace gl = quorix_app::gl_free_views;

TEST(GlFreeViews, TheRenderNodeIsTheLowestNumberedOneOrTheFirstNodesPath) {
  struct Case {
    const char* name;
    std::vector<std::string> dri;
    const char* node;
  };
  const Case cases[] = {
      {"no /dev/dri", {}, "/dev/dri/renderD128"},
      {"only a display node", {"card0", "by-path"}, "/dev/dri/renderD128"},
      {"one GPU", {"by-path", "card0", "renderD128"}, "/dev/dri/renderD128"},
      {"two GPUs, listed in any order",
       {"renderD129", "card1", "renderD128", "card0"},
       "/dev/dri/renderD128"},
      {"the first one gone", {"card1", "renderD129"}, "/dev/dri/renderD129"},
      {"by number, not by text", {"renderD1000", "renderD200"}, "/dev/dri/renderD200"},
      {"names that only look like nodes",
       {"renderD", "renderD12a", "xrenderD130", "card0"},
       "/dev/dri/renderD128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gl::render_node(c.dri), c.node);
  }
}

TEST(GlFreeViews, TheUsersOwnValuesStayAndOnlyWhatWasSetIsTakenBack) {
  const char* chosen = "QUORIX_TEST_GL_CHOSEN";  // the user set it: even to 0, it is theirs
  const char* empty = "QUORIX_TEST_GL_EMPTY";    // set to nothing, on purpose
  const char* free = "QUORIX_TEST_GL_FREE";      // not set: ours to set and to take back
  ::setenv(chosen, "0", 1);
  ::setenv(empty, "", 1);
  ::unsetenv(free);

  const auto set = gl::set_unless_set({{chosen, "1"}, {empty, "1"}, {free, "1"}});
  EXPECT_EQ(set, std::vector<std::string>{free});
  EXPECT_STREQ(std::getenv(chosen), "0");
  EXPECT_STREQ(std::getenv(empty), "");
  EXPECT_STREQ(std::getenv(free), "1");

  gl::take_back(set);
  EXPECT_EQ(std::getenv(free), nullptr);
  EXPECT_STREQ(std::getenv(chosen), "0");
  EXPECT_STREQ(std::getenv(empty), "");
  ::unsetenv(chosen);
  ::unsetenv(empty);
}

}  // namespace
}  // namespace quorix_test
