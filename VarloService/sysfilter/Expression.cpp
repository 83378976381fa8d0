#include "VarloService/sysfilter/Expression.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/Log.h"
#include "platform/BoundedRun.h"
#include "platform/DeepStack.h"

namespace sysfilter {

namespace {
constexpr int kOptions = PCRE_UTF8 | PCRE_DOTALL | PCRE_MULTILINE;

// What PCRE reads in about a millisecond.
constexpr unsigned long kReadsPerMillisecond = 1000000;

// A value this short is first matched under PCRE's own step limit at each start position, low
// enough that all starts together read at most about a millisecond's worth of characters,
// whatever the expression. Most values of events are this short, and a match that ends within the
// limit is PCRE's own result without the bound's cost; what the limit stops is matched again under
// the bound.
constexpr int kShortValue = 256;
constexpr unsigned long kShortValueReads = kReadsPerMillisecond;
constexpr unsigned long kMostStepsPerStart = 10000;

// While the bound cannot work, a match is held instead to a step limit that keeps all its starts
// within about the bound's budget of reads.
constexpr unsigned long kUnwatchedReads = cExpression::kBudget.count() * kReadsPerMillisecond;
// What a bounded run gives while the bound cannot work; no result of PCRE's.
constexpr int kUnwatched = INT_MIN;

// The steps at each start that keep all starts together within `reads`: a step may read the whole
// value, and there is a start at each character.
unsigned long StepsPerStart(int length, unsigned long reads) {
  const auto square = static_cast<unsigned long>(length) * static_cast<unsigned long>(length);
  return square == 0 ? kMostStepsPerStart : std::clamp(reads / square, 1ul, kMostStepsPerStart);
}

// The interpreter's stack: deep enough for a value of 64 KiB in ordinary shapes, which take up to
// about four levels of recursion a character (a level costs about 500 bytes).
constexpr size_t kInterpreterStackBytes = 128 * 1024 * 1024;

// What a match on the interpreter's stack may need beside its levels: the frames that call it, a
// signal's frame and handler, PCRE's allocations.
constexpr size_t kStackReserve = 64 * 1024;

platform::cDeepStack& InterpreterStack() {
  thread_local platform::cDeepStack stack(kInterpreterStackBytes);
  return stack;
}

// The levels of recursion that the stack the caller runs on holds, within PCRE's own limit.
unsigned long RecursionLimitHere() {
  const size_t left = platform::StackBytesLeft();
  const size_t levels = left > kStackReserve ? (left - kStackReserve) / PcreBytesPerLevel() : 1;
  return std::clamp<unsigned long>(levels, 1, PcreRecursionLimit());
}

// The log tells when the bound stops working and when it works again.
void NoteBound(bool works) {
  static std::atomic<bool> failing{false};
  if (works) {
    if (failing.load(std::memory_order_relaxed) && failing.exchange(false)) {
      SPDLOG_INFO("expression matches bounded again");
    }
  } else if (!failing.exchange(true)) {
    SPDLOG_ERROR("expression matches not bounded: {}; held to a step limit until the bound works",
                 ForLog(platform::BoundFailure()));
  }
}

// The JIT's stack of each matching thread: deeper than PCRE's default 32 KiB, made before the
// thread's first match, since nothing may be made inside a match that can be abandoned.
constexpr int kJitStackStart = 32 * 1024;
constexpr int kJitStackMax = 1024 * 1024;

class cThreadJitStack {
 public:
  cThreadJitStack() : m_stack(pcre_jit_stack_alloc(kJitStackStart, kJitStackMax)) {}
  ~cThreadJitStack() {
    if (m_stack) pcre_jit_stack_free(m_stack);
  }
  cThreadJitStack(const cThreadJitStack&) = delete;
  cThreadJitStack& operator=(const cThreadJitStack&) = delete;
  pcre_jit_stack* Get() const { return m_stack; }

 private:
  pcre_jit_stack* m_stack;
};

thread_local pcre_jit_stack* t_jitStack = nullptr;  // the matching thread's, for PCRE to ask

pcre_jit_stack* JitStackOfThread(void*) { return t_jitStack; }

// PCRE's interpreter takes memory within a match (a recursion saves the offsets of the groups; an
// offset vector larger than the caller's), and a match that is abandoned never gives it back. So,
// within a match, PCRE's memory comes from the matching thread's pool, which takes the last block
// back at once (PCRE gives its blocks back in the opposite order) and is emptied after the match,
// however it ended. A match so takes no lock and no time of the heap's, and leaves nothing behind.
class cMatchPool {
 public:
  // A block of at least `size` bytes, or none when memory is short.
  void* Take(size_t size) {
    const size_t whole = kHeader + (size + kHeader - 1) / kHeader * kHeader;
    if (m_chunks.empty() || m_chunks.back().top + whole > m_chunks.back().size) {
      platform::HoldAbandonment();  // the heap's lock must never be left held
      const bool added = Add(whole);
      platform::ReleaseAbandonment();
      if (!added) return nullptr;
    }
    cChunk& chunk = m_chunks.back();
    char* block = chunk.bytes.get() + chunk.top;
    std::memcpy(block, &whole, sizeof whole);
    chunk.top += whole;
    return block + kHeader;
  }

  // Whether the block is the pool's. The last one taken is free again at once, the others when the
  // pool is emptied.
  bool Give(void* block) {
    const auto header = reinterpret_cast<uintptr_t>(block) - kHeader;
    for (cChunk& chunk : m_chunks) {
      const auto start = reinterpret_cast<uintptr_t>(chunk.bytes.get());
      if (header < start || header >= start + chunk.size) continue;
      size_t whole = 0;
      std::memcpy(&whole, chunk.bytes.get() + (header - start), sizeof whole);
      if (&chunk == &m_chunks.back() && header - start + whole == chunk.top) chunk.top -= whole;
      return true;
    }
    return false;
  }

  // After a match: its first chunk stays for the next.
  void Empty() {
    if (m_chunks.size() > 1) m_chunks.resize(1);
    if (!m_chunks.empty()) m_chunks.front().top = 0;
  }

 private:
  static constexpr size_t kHeader = 16;  // the block's whole size, and alignment
  static constexpr size_t kFirstChunk = 64 * 1024;

  struct cChunk {
    std::unique_ptr<char[]> bytes;
    size_t size;
    size_t top;
  };

  bool Add(size_t whole) {
    const size_t size = std::max(whole, m_chunks.empty() ? kFirstChunk : 2 * m_chunks.back().size);
    try {
      m_chunks.push_back({std::unique_ptr<char[]>(new char[size]), size, 0});
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  std::vector<cChunk> m_chunks;
};

thread_local cMatchPool* t_matchPool = nullptr;  // the matching thread's, during a match

void* AllocateForPcre(size_t size) { return t_matchPool ? t_matchPool->Take(size) : std::malloc(size); }

void FreeForPcre(void* block) {
  if (t_matchPool && t_matchPool->Give(block)) return;
  platform::HoldAbandonment();
  std::free(block);
  platform::ReleaseAbandonment();
}

// Set before any expression is compiled; outside a match they are malloc and free.
[[maybe_unused]] const bool kAllocatorsSet = (pcre_malloc = AllocateForPcre, pcre_free = FreeForPcre, true);
}  // namespace

size_t PcreBytesPerLevel() {
  static const size_t bytes = [] {
    const int frame = pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0);
    // A library too old to tell: more than any build of it takes.
    return frame < 0 ? static_cast<size_t>(-frame) : size_t{2048};
  }();
  return bytes;
}

unsigned long PcreRecursionLimit() {
  static const unsigned long levels = [] {
    unsigned long limit = 0;
    return pcre_config(PCRE_CONFIG_MATCH_LIMIT_RECURSION, &limit) == 0 ? limit : 10000000ul;
  }();
  return levels;
}

struct cExpression::cMatch {
  const cExpression* expression;
  const char* subject;
  int length;
  int* ovector;
  unsigned long stepsPerStart = 0;  // 0: PCRE's own limit
  bool interpreted = false;         // in PCRE's interpreter, also when the JIT took the expression
};

cExpression::~cExpression() { Release(); }

cExpression::cExpression(cExpression&& other) noexcept { *this = std::move(other); }

cExpression& cExpression::operator=(cExpression&& other) noexcept {
  if (this != &other) {
    Release();
    m_code = std::exchange(other.m_code, nullptr);
    m_study = std::exchange(other.m_study, nullptr);
    m_jit = std::exchange(other.m_jit, false);
  }
  return *this;
}

void cExpression::Release() {
  if (m_study) pcre_free_study(m_study);
  if (m_code) pcre_free(m_code);
  m_code = nullptr;
  m_study = nullptr;
  m_jit = false;
}

int cExpression::Compile(const std::string& text) {
  Release();
  const char* error = nullptr;
  int offset = 0;
  m_code = pcre_compile(text.c_str(), kOptions, &error, &offset, nullptr);
  if (!m_code) return -1;
  m_study = pcre_study(m_code, PCRE_STUDY_JIT_COMPILE, &error);
  if (!m_study) return -2;
  int jit = 0;
  m_jit = pcre_fullinfo(m_code, m_study, PCRE_INFO_JIT, &jit) == 0 && jit == 1;
  if (m_jit) pcre_assign_jit_stack(m_study, &JitStackOfThread, nullptr);
  return 1;
}

int cExpression::Exec(const char* subject, int length, int* ovector) const {
  thread_local cThreadJitStack jitStack;
  t_jitStack = jitStack.Get();
  cMatch match{this, subject, length, ovector};
  return m_jit ? MatchWithinBounds(&match) : InterpreterStack().Run(&cExpression::MatchWithinBounds, &match);
}

int cExpression::MatchWithinBounds(void* context) {
  cMatch& match = *static_cast<cMatch*>(context);
  if (match.length <= kShortValue) {
    match.stepsPerStart = StepsPerStart(match.length, kShortValueReads);
    const int result = Match(&match);
    if (result != PCRE_ERROR_MATCHLIMIT) return result;
    match.stepsPerStart = 0;
  }
  thread_local cMatchPool pool;
  t_matchPool = &pool;
  const int result = platform::RunBounded(&cExpression::Match, &match, kBudget, PCRE_ERROR_MATCHLIMIT, kUnwatched);
  t_matchPool = nullptr;
  pool.Empty();
  NoteBound(result != kUnwatched);
  if (result != kUnwatched) return result;
  // The JIT's step limit lets a repeat read the rest of the value at every start uncounted; the
  // interpreter counts each of its steps.
  match.stepsPerStart = StepsPerStart(match.length, kUnwatchedReads);
  match.interpreted = true;
  return InterpreterStack().Run(&cExpression::Match, &match);
}

int cExpression::Match(void* context) {
  const cMatch& match = *static_cast<const cMatch*>(context);
  const cExpression& expression = *match.expression;
  // A copy per match, so that an expression can be matched on several threads at once.
  pcre_extra limits = expression.m_study ? *expression.m_study : pcre_extra{};
  if (match.interpreted || !expression.m_jit) {
    limits.flags &= ~PCRE_EXTRA_EXECUTABLE_JIT;
    limits.flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    limits.match_limit_recursion = RecursionLimitHere();
  }
  if (match.stepsPerStart != 0) {
    limits.flags |= PCRE_EXTRA_MATCH_LIMIT;
    limits.match_limit = match.stepsPerStart;
  }
  return pcre_exec(expression.m_code, &limits, match.subject, match.length, 0, 0, match.ovector,
                   match.ovector ? kOvectorSize : 0);
}

}  // namespace sysfilter
