// Work under a bound of the thread's processor time: what ends in time gives its result, what runs
// on is left once it has used its budget and never before, a hold keeps it from being left
// midway, and every thread's work is bounded on its own. What cannot be bounded is not run.
#include <gtest/gtest.h>
#include <link.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/BoundedRun.h"
#include "tests/support/InChild.h"
#include "tests/support/ThreadLimits.h"
#include "tests/support/WaitUntil.h"

namespace {

constexpr int kAbandoned = -1;
constexpr int kUnwatched = -2;
constexpr std::chrono::milliseconds kBudget{20};

int Bounded(int (*work)(void*), void* context) {
  return platform::RunBounded(work, context, kBudget, kAbandoned, kUnwatched);
}

int64_t ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Runs until it is left, telling how much of the thread's processor time it has used.
struct cEndless {
  volatile int64_t usedNs = 0;
  volatile bool afterHold = false;
  bool holds = false;

  static int Run(void* context) {
    auto& work = *static_cast<cEndless*>(context);
    const int64_t start = ThreadCpuNs();
    if (work.holds) {
      platform::HoldAbandonment();
      while ((work.usedNs = ThreadCpuNs() - start) < 3 * std::chrono::nanoseconds(kBudget).count()) {
      }
      platform::ReleaseAbandonment();
      work.afterHold = true;
    }
    for (;;) work.usedNs = ThreadCpuNs() - start;
  }
};

int Seven(void*) { return 7; }

TEST(BoundedRun, WorkThatEndsInTimeGivesItsResult) {
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Bounded(&Seven, nullptr), 7);
}

TEST(BoundedRun, WorkThatRunsOnIsLeftOnceItHasUsedItsBudget) {
  for (int round = 0; round < 3; ++round) {
    cEndless work;
    ASSERT_EQ(Bounded(&cEndless::Run, &work), kAbandoned);
    // The last reading lags the work by one reading of the clock at most.
    EXPECT_GE(work.usedNs, std::chrono::nanoseconds(kBudget).count() - 100000);
  }
  EXPECT_EQ(Bounded(&Seven, nullptr), 7);
}

TEST(BoundedRun, AHoldDefersTheAbandonmentToItsRelease) {
  cEndless work;
  work.holds = true;
  ASSERT_EQ(Bounded(&cEndless::Run, &work), kAbandoned);
  EXPECT_GE(work.usedNs, 3 * std::chrono::nanoseconds(kBudget).count());
  EXPECT_FALSE(work.afterHold);
}

// Work started by bounded work runs as part of it, under its budget.
TEST(BoundedRun, NestedWorkIsPartOfTheRunAroundIt) {
  cEndless endless;
  struct cOuter {
    cEndless* inner;
    int innerResult = 0;
  } outer{&endless};
  const int result = Bounded(
      [](void* context) {
        auto& outer = *static_cast<cOuter*>(context);
        outer.innerResult = Bounded(&Seven, nullptr);
        return platform::RunBounded(&cEndless::Run, outer.inner, std::chrono::hours(1), kAbandoned - 1, kUnwatched);
      },
      &outer);
  EXPECT_EQ(result, kAbandoned);
  EXPECT_EQ(outer.innerResult, 7);
}

TEST(BoundedRun, EveryThreadIsBoundedOnItsOwn) {
  std::atomic<int> abandoned{0};
  std::atomic<int> results{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      cEndless work;
      if (Bounded(&cEndless::Run, &work) == kAbandoned) ++abandoned;
    });
    threads.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) {
        if (Bounded(&Seven, nullptr) == 7) ++results;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(abandoned, 4);
  EXPECT_EQ(results, 40000);
}

// A host at its limit of threads, where the watch cannot start: no work runs unbounded, the caller
// is told why, and once threads start again so does the watch. In a process of its own, whose
// watch has not started before.
TEST(BoundedRunDeathTest, AWatchThatCannotStartIsToldAndTriedAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int runs = 0;
        const auto counted = [](void* context) { return ++*static_cast<int*>(context); };
        {
          const cNoNewThreads limit;
          for (int attempt = 0; attempt < 3; ++attempt) {
            RequireInChild(Bounded(counted, &runs) == kUnwatched, "not told");
          }
          RequireInChild(runs == 0, "work ran without a watch");
          RequireInChild(platform::BoundFailure().find("did not start") != std::string::npos, platform::BoundFailure());
        }
        RequireInChild(WaitUntil(kLongWaitMs, [&] { return Bounded(counted, &runs) == 1; }), "the watch never started");
        cEndless work;
        RequireInChild(Bounded(&cEndless::Run, &work) == kAbandoned, "the started watch does not bound");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A signal's jump may leave bounded work anywhere, which must never be the loader's lookup of a
// symbol: the program binds its symbols when it loads.
TEST(BoundedRun, TheProgramBindsItsSymbolsWhenItLoads) {
  bool now = false;
  for (const ElfW(Dyn)* entry = _DYNAMIC; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_BIND_NOW)) now = true;
    if (entry->d_tag == DT_FLAGS_1 && (entry->d_un.d_val & DF_1_NOW)) now = true;
  }
  EXPECT_TRUE(now);
}

}  // namespace
