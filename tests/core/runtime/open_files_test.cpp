#include "core/runtime/open_files.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max <= 256)
    GTEST_SKIP() << "hard limit " << original.rlim_max << " leaves nothing to raise";
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const auto raised = quorix_core::runtime::raise_open_file_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(raised.has_value()) << raised.error();
  EXPECT_EQ(*raised, original.rlim_max);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
}

}  // namespace
