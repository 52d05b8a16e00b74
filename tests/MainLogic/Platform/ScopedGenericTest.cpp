#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "MainLogic/Platform/ScopedGeneric.h"

namespace {

// A resource that is a plain number; every give-back is written down.
std::vector<int> g_freed;

struct CountedTraits {
  using Value = int;
  static int Invalid() { return -1; }
  static bool IsValid(int value) { return value >= 0; }
  static void Free(int value) { g_freed.push_back(value); }
};

using Scoped = Platform::ScopedGeneric<CountedTraits>;

class ScopedGenericTest : public testing::Test {
 protected:
  void SetUp() override { g_freed.clear(); }
};

TEST_F(ScopedGenericTest, GivesBackOnceWhateverPathTheResourceTakes) {
  {
    Scoped owner(1);
    Scoped moved(std::move(owner));
    Scoped assigned(2);
    assigned = std::move(moved);  // 2 goes back, 1 moves on
    EXPECT_EQ(g_freed, std::vector<int>{2});
    assigned.Reset(3);  // 1 goes back
    const int released = Scoped(4).Release();
    EXPECT_EQ(released, 4);
    EXPECT_EQ(g_freed, (std::vector<int>{2, 1}));
  }
  // 3 goes back at the end of the scope; 4 was released and is the caller's.
  EXPECT_EQ(g_freed, (std::vector<int>{2, 1, 3}));
}

TEST_F(ScopedGenericTest, EmptyOwnersGiveNothingBack) {
  {
    Scoped none;
    Scoped invalid(-1);
    none.Reset();
    invalid = std::move(none);
    EXPECT_FALSE(invalid.Valid());
  }
  EXPECT_TRUE(g_freed.empty());
}

#ifndef NDEBUG
// Handing an owner the resource it holds means two owners of one resource
// somewhere; debug builds stop there instead of going on to a double close.
TEST_F(ScopedGenericTest, SelfResetStopsDebugBuilds) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        Scoped owner(5);
        owner.Reset(owner.Get());
      },
      "already holds");
}
#endif

}  // namespace
