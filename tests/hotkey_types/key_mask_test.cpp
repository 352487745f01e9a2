#include "hotkey_types/key_mask.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace hotkey_types;
using Names = std::vector<std::string_view>;

TEST(KeyMask, NamesToMask) {
  struct Case {
    std::vector<std::string> names;
    KeyMask mask;
  };
  const std::vector<Case> cases = {
      {{"fn", "space"}, 0x140},
      {{"Fn"}, 0},
      {{"fn", "fn"}, 0x40},
      {{}, 0},
      {{"left_option", "unknown_key", "mouse_forward"}, 0x801},
      {{"fn", "left_shift"}, 0xC0},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_to_mask(c.names), c.mask) << testing::PrintToString(c.names);
  EXPECT_EQ(keys_to_mask({"right_command", "right_control"}), 0x28);
}

TEST(KeyMask, MaskToNamesInTableOrder) {
  EXPECT_EQ(mask_to_names(0x281), (Names{"left_option", "left_shift", "right_shift"}));
  EXPECT_EQ(mask_to_names(0x1000), Names{});
  EXPECT_EQ(mask_to_names(0), Names{});
  EXPECT_EQ(mask_to_names(0x140), (Names{"fn", "space"}));

  // Every name of the table round-trips to its own bit, and the bits are distinct.
  KeyMask seen = 0;
  for (const auto& entry : KEY_TABLE) {
    EXPECT_EQ(keys_to_mask({entry.name}), entry.bit);
    EXPECT_EQ(mask_to_names(entry.bit), Names{entry.name});
    EXPECT_EQ(seen & entry.bit, 0) << entry.name;
    seen |= entry.bit;
  }
  EXPECT_EQ(mask_to_names(0xFFFF).size(), KEY_TABLE.size());
}

TEST(KeyMask, AtomicUpdateReturnsThePreviousMask) {
  std::atomic<KeyMask> mask{0x140};
  EXPECT_EQ(update_atomic_mask(mask, 0x40, true), 0x140);  // already set: unchanged
  EXPECT_EQ(mask.load(), 0x140);
  EXPECT_EQ(update_atomic_mask(mask, 0x40, false), 0x140);
  EXPECT_EQ(mask.load(), 0x100);
  EXPECT_EQ(update_atomic_mask(mask, 0x80, false), 0x100);  // already clear
  EXPECT_EQ(mask.load(), 0x100);
  EXPECT_EQ(update_atomic_mask(mask, 0x201, true), 0x100);
  EXPECT_EQ(mask.load(), 0x301);
}

// Threads each toggling their own bit must never lose another thread's bit.
TEST(KeyMask, ConcurrentUpdatesOfDifferentBitsDoNotInterfere) {
  std::atomic<KeyMask> mask{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&mask, t] {
      const auto bit = static_cast<KeyMask>(1u << t);
      for (int i = 0; i < 20000; ++i) {
        update_atomic_mask(mask, bit, true);
        update_atomic_mask(mask, bit, false);
      }
      update_atomic_mask(mask, bit, t % 2 == 0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mask.load(), 0x55);
}

}  // namespace
