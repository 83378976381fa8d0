#pragma once
// A stack of its own for work that recurses deeply (PCRE's interpreter recurses on the machine
// stack about once a character of a value), whatever stack the thread was given. Its whole size is
// reserved when it is made, and memory is taken only as deep as work goes; like a thread's own
// stack, it keeps what it took for the next run. One object serves one thread at a time: make one
// per thread.
#include <cstddef>
#include <memory>

namespace platform {

class cDeepStack {
 public:
  explicit cDeepStack(size_t bytes);
  ~cDeepStack();
  cDeepStack(const cDeepStack&) = delete;
  cDeepStack& operator=(const cDeepStack&) = delete;

  // Whether the stack's whole size could be reserved.
  bool Reserved() const;

  // Runs work on this stack and gives its result. Work that runs on it already, or a stack that
  // could not be reserved, runs on the caller's stack. Work leaves only by returning: a jump from
  // it to a frame of the caller's would leave this stack taken.
  int Run(int (*work)(void* context), void* context);

 private:
  struct cState;
  std::unique_ptr<cState> m_state;
};

// The bytes of the stack the caller runs on (a deep stack or its thread's own) that lie beyond
// the caller's frame: how deep the work it calls may go. 0 when the stack cannot be told.
size_t StackBytesLeft();

}  // namespace platform
