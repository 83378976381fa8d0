#pragma once
// Plain PCRE, the reference that a filter's expression is held to: the same text and options
// (UTF-8, dot-all, multi-line), studied for the JIT, PCRE's own limits and JIT stack, an offset
// vector of 120 integers, nothing else. It runs on a stack that holds PCRE's own recursion limit,
// since an expression that the JIT cannot take recurses in PCRE's interpreter about once a
// character. Beside it, one match of the filter with the processor time it took.
#include <pcre.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "VarloService/sysfilter/Expression.h"
#include "platform/DeepStack.h"

// The calling thread's stack for plain PCRE: as deep as PCRE's own recursion limit goes, at the
// machine stack PCRE says a level takes, with a megabyte to spare. A host that cannot reserve it
// (one that refuses to overcommit memory) cannot run the reference.
inline platform::cDeepStack& PlainPcreStack() {
  static const size_t bytes = sysfilter::PcreRecursionLimit() * sysfilter::PcreBytesPerLevel() + (1u << 20);
  thread_local platform::cDeepStack stack(bytes);
  if (!stack.Reserved()) {
    std::fprintf(stderr, "plain PCRE's stack of %zu bytes cannot be reserved on this host\n", bytes);
    std::abort();
  }
  return stack;
}

// work() run on that stack.
template <class Work>
int OnPlainPcreStack(Work work) {
  return PlainPcreStack().Run([](void* context) { return (*static_cast<Work*>(context))(); }, &work);
}

// The calling thread's processor time, in milliseconds.
inline double ThreadCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

class cPlainPcre {
 public:
  static constexpr int kOptions = PCRE_UTF8 | PCRE_DOTALL | PCRE_MULTILINE;
  static constexpr int kOvectorSize = sysfilter::cExpression::kOvectorSize;

  explicit cPlainPcre(const std::string& text) {
    const char* error = nullptr;
    int offset = 0;
    m_code = pcre_compile(text.c_str(), kOptions, &error, &offset, nullptr);
    if (m_code) m_study = pcre_study(m_code, PCRE_STUDY_JIT_COMPILE, &error);
  }
  ~cPlainPcre() {
    if (m_study) pcre_free_study(m_study);
    if (m_code) pcre_free(m_code);
  }
  cPlainPcre(const cPlainPcre&) = delete;
  cPlainPcre& operator=(const cPlainPcre&) = delete;

  bool Compiled() const { return m_code != nullptr; }

  // pcre_exec's result over the whole subject, its offsets in `ovector` (kOvectorSize integers).
  int Exec(const std::string& subject, int* ovector) const {
    return OnPlainPcreStack([&] {
      return pcre_exec(m_code, m_study, subject.data(), static_cast<int>(subject.size()), 0, 0, ovector,
                       kOvectorSize);
    });
  }

  // The processor time of one Exec, in milliseconds.
  double ExecMilliseconds(const std::string& subject) const {
    int ovector[kOvectorSize];
    const double begin = ThreadCpuMilliseconds();
    Exec(subject, ovector);
    return ThreadCpuMilliseconds() - begin;
  }

 private:
  pcre* m_code = nullptr;
  pcre_extra* m_study = nullptr;
};

// One match of a filter's expression, and the processor time of its thread that it took.
struct cFilterMatch {
  int result = PCRE_ERROR_MATCHLIMIT;
  double milliseconds = 0;
};

inline cFilterMatch MatchFilter(const sysfilter::cExpression& filter, const std::string& subject, int* ovector) {
  const double begin = ThreadCpuMilliseconds();
  const int result = filter.Exec(subject.data(), static_cast<int>(subject.size()), ovector);
  return {result, ThreadCpuMilliseconds() - begin};
}

// For a match that ended at the bound where plain PCRE decides. A host that throttles or pauses its
// machine lets processor time run on while a match makes little progress, so there even a cheap
// match ends at the bound now and then; a fault of the bound ends it there every time. The match
// tried again while it ends at the bound, a few times at most.
inline cFilterMatch MatchFilterAgain(const sysfilter::cExpression& filter, const std::string& subject, int* ovector) {
  cFilterMatch match;
  for (int attempt = 0; attempt < 4 && match.result == PCRE_ERROR_MATCHLIMIT; ++attempt) {
    match = MatchFilter(filter, subject, ovector);
  }
  return match;
}

// A bound that ends a match before it has used its budget is at fault, whatever the host does.
inline bool EndedBeforeItsBudget(const cFilterMatch& match) {
  return match.result == PCRE_ERROR_MATCHLIMIT &&
         match.milliseconds < std::chrono::duration<double, std::milli>(sysfilter::cExpression::kBudget).count();
}
