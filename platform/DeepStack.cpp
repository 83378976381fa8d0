#include "platform/DeepStack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define VARLO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARLO_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(VARLO_ADDRESS_SANITIZER)
#include <sanitizer/common_interface_defs.h>
#endif

namespace platform {

namespace {

// Below the stack, so that work that runs over its end faults there instead of writing into
// whatever lies beneath.
constexpr size_t kGuardBytes = 64 * 1024;

struct cBounds {
  uintptr_t low = 0;
  uintptr_t high = 0;
};

// The deep stack the thread runs on, if any.
thread_local const cBounds* t_deepStack = nullptr;

// The lowest address of the thread's own stack, above its guard; 0 when it cannot be told.
uintptr_t ThreadStackLow() {
  thread_local const uintptr_t low = [] {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return uintptr_t{0};
    void* address = nullptr;
    size_t size = 0;
    const bool told = pthread_attr_getstack(&attributes, &address, &size) == 0;
    pthread_attr_destroy(&attributes);
    return told ? reinterpret_cast<uintptr_t>(address) : uintptr_t{0};
  }();
  return low;
}

// AddressSanitizer keeps its own record of the stack a thread runs on, which must follow it. The
// fake stack of the stack being left is kept in `fakeStack`, or dropped (none) when the work on it
// has ended.
void LeavingStack(void** fakeStack, const void* bottom, size_t size) {
#if defined(VARLO_ADDRESS_SANITIZER)
  __sanitizer_start_switch_fiber(fakeStack, bottom, size);
#else
  (void)fakeStack;
  (void)bottom;
  (void)size;
#endif
}

void EnteredStack(void* fakeStack, const void** leftBottom, size_t* leftSize) {
#if defined(VARLO_ADDRESS_SANITIZER)
  __sanitizer_finish_switch_fiber(fakeStack, leftBottom, leftSize);
#else
  (void)fakeStack;
  (void)leftBottom;
  (void)leftSize;
#endif
}

}  // namespace

struct cDeepStack::cState {
  void* mapping = MAP_FAILED;
  size_t mappingBytes = 0;
  cBounds bounds;
  ucontext_t caller{};
  ucontext_t own{};
  int (*work)(void*) = nullptr;
  void* context = nullptr;
  int result = 0;
  const cBounds* callerDeepStack = nullptr;
  const void* callerBottom = nullptr;
  size_t callerSize = 0;

  // The state whose stack the thread is about to enter.
  static thread_local cState* entering;

  // The first frame on the stack: runs the work, then returns to the caller's stack (uc_link).
  static void Enter() {
    cState& state = *entering;
    EnteredStack(nullptr, &state.callerBottom, &state.callerSize);
    t_deepStack = &state.bounds;
    state.result = state.work(state.context);
    t_deepStack = state.callerDeepStack;
    LeavingStack(nullptr, state.callerBottom, state.callerSize);
  }
};

thread_local cDeepStack::cState* cDeepStack::cState::entering = nullptr;

cDeepStack::cDeepStack(size_t bytes) : m_state(new cState) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t whole = kGuardBytes + (bytes + page - 1) / page * page;
  void* mapping = mmap(nullptr, whole, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  if (mprotect(mapping, kGuardBytes, PROT_NONE) != 0) {
    munmap(mapping, whole);
    return;
  }
  m_state->mapping = mapping;
  m_state->mappingBytes = whole;
  m_state->bounds.low = reinterpret_cast<uintptr_t>(mapping) + kGuardBytes;
  m_state->bounds.high = reinterpret_cast<uintptr_t>(mapping) + whole;
}

cDeepStack::~cDeepStack() {
  if (m_state->mapping != MAP_FAILED) munmap(m_state->mapping, m_state->mappingBytes);
}

bool cDeepStack::Reserved() const { return m_state->mapping != MAP_FAILED; }

int cDeepStack::Run(int (*work)(void* context), void* context) {
  cState& state = *m_state;
  if (!Reserved() || t_deepStack == &state.bounds || getcontext(&state.own) != 0) {
    return work(context);
  }
  const size_t size = state.bounds.high - state.bounds.low;
  state.own.uc_stack.ss_sp = reinterpret_cast<void*>(state.bounds.low);
  state.own.uc_stack.ss_size = size;
  state.own.uc_link = &state.caller;
  makecontext(&state.own, &cState::Enter, 0);
  state.work = work;
  state.context = context;
  state.callerDeepStack = t_deepStack;
  cState::entering = &state;
  void* fakeStack = nullptr;
  LeavingStack(&fakeStack, reinterpret_cast<void*>(state.bounds.low), size);
  const bool switched = swapcontext(&state.caller, &state.own) == 0;
  EnteredStack(fakeStack, nullptr, nullptr);
  return switched ? state.result : work(context);
}

size_t StackBytesLeft() {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const cBounds* deep = t_deepStack;
  const uintptr_t low = deep && here > deep->low && here <= deep->high ? deep->low : ThreadStackLow();
  return here > low ? here - low : 0;
}

}  // namespace platform
