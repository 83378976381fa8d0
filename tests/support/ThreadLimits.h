#pragma once
// Threads as a host may limit them: a thread with a small stack of its own, and a spell in which
// no new thread can start.
#include <pthread.h>

#include <cstddef>
#include <functional>

// Runs `body` on a thread of its own whose stack is `bytes`; whether the thread started.
inline bool RunOnThreadWithStack(size_t bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, bytes);
  pthread_t thread;
  const bool started = pthread_create(
                           &thread, &attributes,
                           [](void* context) -> void* {
                             (*static_cast<std::function<void()>*>(context))();
                             return nullptr;
                           },
                           &body) == 0;
  pthread_attr_destroy(&attributes);
  if (started) pthread_join(thread, nullptr);
  return started;
}

// While it lives, no new thread of the process can start, as on a host at its limit of threads or
// of memory: every thread is made with a stack larger than any host gives.
class cNoNewThreads {
 public:
  cNoNewThreads() {
    pthread_getattr_default_np(&m_previous);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 44);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~cNoNewThreads() {
    pthread_setattr_default_np(&m_previous);
    pthread_attr_destroy(&m_previous);
  }
  cNoNewThreads(const cNoNewThreads&) = delete;
  cNoNewThreads& operator=(const cNoNewThreads&) = delete;

 private:
  pthread_attr_t m_previous;
};
