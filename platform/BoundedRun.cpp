#include "platform/BoundedRun.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

namespace {

constexpr auto kLookInterval = std::chrono::milliseconds(5);
// What one look charges a run at the most. A thread cannot use more processor time between two
// looks than passes between them; a longer step is a pause of the whole machine by its host (the
// watch slept through it too), which the system charges to whichever thread was running, often
// for tens of milliseconds. Charged in full, such a pause would end matches that take PCRE a
// millisecond; a run that does go on is still ended, a few looks later.
constexpr int64_t kMostChargeOfALookNs = std::chrono::nanoseconds(2 * kLookInterval).count();
// After this many looks without bounded work (a second), the watch sleeps until a run starts.
constexpr int kQuietLooksBeforeSleep = 200;
// A watch whose thread did not start is tried again this long after, at a run.
constexpr auto kStartRetry = std::chrono::seconds(1);

int AbandonSignal() { return SIGRTMIN + 2; }

// The handler leaves through siglongjmp. The kernel calls it with the signal mask as it was
// (SA_NODEFER), so the jump need not restore the mask, which would cost a system call at every
// run; ThreadSanitizer calls it from its own code with every signal blocked.
#if defined(__SANITIZE_THREAD__)
constexpr int kRestoreMask = 1;
#else
constexpr int kRestoreMask = 0;
#endif

// A thread's bounded work: the number of its run and what the run is at, in one word so that the
// thread and the watch can each move it on only from what they saw.
constexpr uint64_t kPhase = 3;
constexpr uint64_t kIdle = 0;
constexpr uint64_t kRunning = 1;
constexpr uint64_t kAbandoning = 2;

struct cRunner {
  std::atomic<uint64_t> state{kIdle};
  std::atomic<int64_t> budgetNs{0};
  pthread_t thread{};
  clockid_t clock{};
  sigjmp_buf* resume = nullptr;  // where the current run began
  volatile sig_atomic_t holds = 0;
  volatile sig_atomic_t deferred = 0;
  // The watch's own: the run it saw last, the thread's processor time at its last look, and what
  // it has charged the run since it first saw it.
  uint64_t seenState = kIdle;
  int64_t seenCpuNs = 0;
  int64_t chargedNs = 0;
};

// Read by the signal handler, so a plain pointer: the thread's registration owns the runner.
thread_local cRunner* t_runner = nullptr;

int64_t CpuNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void OnAbandonSignal(int) {
  cRunner* runner = t_runner;
  if (!runner || (runner->state.load() & kPhase) != kAbandoning) return;
  if (runner->holds > 0) {
    runner->deferred = 1;
    return;
  }
  siglongjmp(*runner->resume, 1);
}

class cWatch {
 public:
  // The one watch. Never destroyed: threads with bounded work may outlive the process's static
  // objects.
  static cWatch& Get() {
    static cWatch* const watch = new cWatch;
    return *watch;
  }

  // Whether the watch's thread runs. One that does not is started, unless its last try is more
  // recent than kStartRetry.
  bool Runs() {
    if (m_runs.load()) return true;
    std::lock_guard<std::mutex> lock(m_startLock);
    if (m_runs.load()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (m_tried && now - m_lastTry < kStartRetry) return false;
    m_tried = true;
    m_lastTry = now;
    try {
      std::thread(&cWatch::Watch, this).detach();
    } catch (const std::exception& error) {
      Failed(std::string("the watch's thread did not start: ") + error.what());
      return false;
    }
    m_runs.store(true);
    return true;
  }

  void Failed(const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_failureLock);
    m_failure = reason;
  }
  std::string Failure() {
    std::lock_guard<std::mutex> lock(m_failureLock);
    return m_failure;
  }

  void Add(cRunner* runner) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_runners.push_back(runner);
  }
  void Remove(cRunner* runner) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_runners.erase(std::find(m_runners.begin(), m_runners.end(), runner));
  }

  // Told by a thread right after it marked a run as started, so that a sleeping watch looks again.
  void RunStarted() {
    if (!m_asleep.load()) return;
    HoldAbandonment();  // the lock must never be left held
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_asleep.store(false);
    }
    m_wake.notify_one();
    ReleaseAbandonment();
  }

 private:
  cWatch() {
    struct sigaction action {};
    action.sa_handler = OnAbandonSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER | SA_RESTART;
    sigaction(AbandonSignal(), &action, nullptr);
  }

  void Watch() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (int quietLooks = 0;;) {
      m_wake.wait_for(lock, kLookInterval);
      if (Look()) {
        quietLooks = 0;
        continue;
      }
      if (++quietLooks < kQuietLooksBeforeSleep) continue;
      // A run that starts now either sees the watch asleep and wakes it, or is seen by this look.
      m_asleep.store(true);
      if (!Look()) m_wake.wait(lock, [this] { return !m_asleep.load(); });
      m_asleep.store(false);
      quietLooks = 0;
    }
  }

  // Abandons every run charged its budget since the watch first saw it; whether any runs.
  bool Look() {
    bool anyRuns = false;
    for (cRunner* runner : m_runners) {
      uint64_t state = runner->state.load();
      if ((state & kPhase) != kRunning) continue;
      anyRuns = true;
      const int64_t used = CpuNs(runner->clock);
      if (state != runner->seenState) {
        runner->seenState = state;
        runner->seenCpuNs = used;
        runner->chargedNs = 0;
        continue;
      }
      runner->chargedNs += std::min(used - runner->seenCpuNs, kMostChargeOfALookNs);
      runner->seenCpuNs = used;
      if (runner->chargedNs >= runner->budgetNs.load(std::memory_order_relaxed) &&
          runner->state.compare_exchange_strong(state, (state & ~kPhase) | kAbandoning)) {
        pthread_kill(runner->thread, AbandonSignal());
      }
    }
    return anyRuns;
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::vector<cRunner*> m_runners;
  std::atomic<bool> m_asleep{false};

  std::atomic<bool> m_runs{false};
  std::mutex m_startLock;
  bool m_tried = false;
  std::chrono::steady_clock::time_point m_lastTry;
  std::mutex m_failureLock;
  std::string m_failure;
};

// The thread's runner: made and registered with the watch at the thread's first bounded run, and
// taken away when the thread ends.
class cRunnerOfThread {
 public:
  cRunnerOfThread() = default;
  ~cRunnerOfThread() {
    if (!m_runner) return;
    cWatch::Get().Remove(m_runner.get());
    t_runner = nullptr;
  }
  cRunnerOfThread(const cRunnerOfThread&) = delete;
  cRunnerOfThread& operator=(const cRunnerOfThread&) = delete;

  // None when the thread's processor clock cannot be read or memory is short; tried again at the
  // next call.
  cRunner* Get() {
    if (!m_runner) Make();
    return m_runner.get();
  }

 private:
  void Make() {
    try {
      auto runner = std::make_unique<cRunner>();
      runner->thread = pthread_self();
      const int error = pthread_getcpuclockid(runner->thread, &runner->clock);
      if (error != 0) {
        cWatch::Get().Failed("the thread's processor clock cannot be read: " +
                             std::system_category().message(error));
        return;
      }
      cWatch::Get().Add(runner.get());
      m_runner = std::move(runner);
    } catch (const std::bad_alloc&) {
      cWatch::Get().Failed("out of memory");
      return;
    }
    sigset_t abandon;
    sigemptyset(&abandon);
    sigaddset(&abandon, AbandonSignal());
    pthread_sigmask(SIG_UNBLOCK, &abandon, nullptr);
    t_runner = m_runner.get();
  }

  std::unique_ptr<cRunner> m_runner;
};

// The watch is abandoning the run just as it ended: its signal is on its way and jumps back to
// where the run began, rather than reaching whatever the thread does next. Until it arrives the
// thread only waits, calling nothing: a call that the jump left midway would stay so (a sleep
// leaves the thread's cancellation state changed, the loader's lookup of a symbol its own).
// ThreadSanitizer holds the signal until the thread enters a function that it intercepts, so there
// the wait asks for pending signals, which returns at once.
void AwaitAbandonment(const cRunner& runner) {
  while ((runner.state.load(std::memory_order_relaxed) & kPhase) == kAbandoning) {
#if defined(__SANITIZE_THREAD__)
    sigset_t pending;
    sigpending(&pending);
#elif defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// Nothing that needs destroying may live in this frame: the signal leaves the work and comes back
// here.
int RunWatched(cRunner& runner, int (*work)(void*), void* context, std::chrono::milliseconds budget,
               int abandoned) {
  const uint64_t run = (runner.state.load(std::memory_order_relaxed) | kPhase) + 1;
  runner.budgetNs.store(std::chrono::nanoseconds(budget).count(), std::memory_order_relaxed);
  sigjmp_buf resume;
  runner.resume = &resume;
  if (sigsetjmp(resume, kRestoreMask) != 0) {
    runner.holds = 0;
    runner.deferred = 0;
    runner.state.store(run | kIdle);
    return abandoned;
  }
  runner.state.store(run | kRunning);
  cWatch::Get().RunStarted();
  const int result = work(context);
  uint64_t running = run | kRunning;
  if (!runner.state.compare_exchange_strong(running, run | kIdle)) AwaitAbandonment(runner);
  return result;
}

}  // namespace

int RunBounded(int (*work)(void* context), void* context, std::chrono::milliseconds budget, int abandoned,
               int unwatched) {
  if (cRunner* runner = t_runner; runner && (runner->state.load(std::memory_order_relaxed) & kPhase) != kIdle) {
    return work(context);
  }
  if (!cWatch::Get().Runs()) return unwatched;
  thread_local cRunnerOfThread registration;
  cRunner* runner = registration.Get();
  if (!runner) return unwatched;
  return RunWatched(*runner, work, context, budget, abandoned);
}

std::string BoundFailure() { return cWatch::Get().Failure(); }

void HoldAbandonment() {
  if (cRunner* runner = t_runner) {
    runner->holds = runner->holds + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
}

void ReleaseAbandonment() {
  cRunner* runner = t_runner;
  if (!runner) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  runner->holds = runner->holds - 1;
  if (runner->holds == 0 && runner->deferred) {
    runner->deferred = 0;
    siglongjmp(*runner->resume, 1);
  }
}

}  // namespace platform
