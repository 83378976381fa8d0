// A deep stack: work recurses on it deeper than its thread's own stack holds, is told how much of
// it is left, takes memory only as deep as it goes, and may be abandoned by the bound there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/BoundedRun.h"
#include "platform/DeepStack.h"
#include "tests/support/ThreadLimits.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Recurses `levels` deep, each level a kilobyte of stack, and gives the bytes left at the bottom.
size_t Recurse(int levels) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(levels);
  const size_t left = levels == 0 ? platform::StackBytesLeft() : Recurse(levels - 1);
  return left + static_cast<size_t>(frame[0] - static_cast<char>(levels));
}

struct cDepth {
  int levels;
  size_t leftAtStart = 0;
  size_t leftAtBottom = 0;
  static int Run(void* context) {
    auto& depth = *static_cast<cDepth*>(context);
    depth.leftAtStart = platform::StackBytesLeft();
    depth.leftAtBottom = Recurse(depth.levels);
    return 1;
  }
};

// The process's resident anonymous memory.
size_t ResidentBytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "RssAnon: %zu kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib * 1024;
}

TEST(DeepStack, WorkRecursesDeeperThanItsThreadsStackHoldsAndIsToldWhatIsLeft) {
  const bool ran = RunOnThreadWithStack(256 * 1024, [] {
    EXPECT_LT(platform::StackBytesLeft(), 256 * 1024u);
    platform::cDeepStack stack(64 * kMiB);
    cDepth depth{16 * 1024};  // 16 MiB of frames
    ASSERT_EQ(stack.Run(&cDepth::Run, &depth), 1);
    EXPECT_LE(depth.leftAtStart, 64 * kMiB);
    EXPECT_GT(depth.leftAtStart, 63 * kMiB);
    EXPECT_LT(depth.leftAtBottom, depth.leftAtStart - 16 * kMiB);
    // Work that runs on the stack already goes on where it stands.
    struct cNested {
      platform::cDeepStack* stack;
      cDepth inner{0};
      size_t left = 0;
    } nested{&stack};
    stack.Run(
        [](void* context) {
          auto& nested = *static_cast<cNested*>(context);
          nested.left = platform::StackBytesLeft();
          Recurse(64);
          return nested.stack->Run(&cDepth::Run, &nested.inner);
        },
        &nested);
    EXPECT_LT(nested.inner.leftAtStart, nested.left);
  });
  EXPECT_TRUE(ran);
}

TEST(DeepStack, MemoryIsTakenOnlyAsDeepAsWorkGoes) {
  const size_t before = ResidentBytes();
  platform::cDeepStack stack(1024 * kMiB);
  ASSERT_TRUE(stack.Reserved());
  cDepth depth{1024};  // a megabyte of frames
  ASSERT_EQ(stack.Run(&cDepth::Run, &depth), 1);
  EXPECT_LT(ResidentBytes(), before + 16 * kMiB);
}

// Reads the clock as it goes: ThreadSanitizer holds the bound's signal until the thread enters a
// function that it intercepts.
int Endless(void*) {
  for (;;) {
    Recurse(256);
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  }
}

int BoundedEndless(void*) { return platform::RunBounded(&Endless, nullptr, std::chrono::milliseconds(20), -1, -2); }

// The bound abandons work on a deep stack where it stands, and the stack serves the next work.
TEST(DeepStack, BoundedWorkOnItIsAbandonedAndItServesAgain) {
  platform::cDeepStack stack(8 * kMiB);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(stack.Run(&BoundedEndless, nullptr), -1);
    cDepth depth{1024};
    EXPECT_EQ(stack.Run(&cDepth::Run, &depth), 1);
  }
}

}  // namespace
