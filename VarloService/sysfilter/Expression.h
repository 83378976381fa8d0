#pragma once
// A PCRE expression (UTF-8, dot-all, multi-line, studied for the JIT) matched by PCRE as it stands,
// with PCRE's own result and cost, under a bound of processor time: a match that runs away (a
// rule's expression over a long value can take PCRE minutes, and PCRE's step limit bounds no time,
// since it starts again at every start position) is abandoned once it has used its budget. A short
// value is matched first under a step limit that keeps its every match small, which spares most
// matches the bound's cost; only what that limit stops is matched again under the bound.
//
// An expression that the JIT cannot take runs in PCRE's interpreter, which recurses on the machine
// stack about once a character: it runs on a deep stack of the matching thread's, under a
// recursion limit that this stack holds.
#include <pcre.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace sysfilter {

// The machine stack that one level of PCRE's interpreter takes, as PCRE tells it, and PCRE's own
// limit of levels.
size_t PcreBytesPerLevel();
unsigned long PcreRecursionLimit();

class cExpression {
 public:
  cExpression() = default;
  ~cExpression();
  cExpression(cExpression&& other) noexcept;
  cExpression& operator=(cExpression&& other) noexcept;
  cExpression(const cExpression&) = delete;
  cExpression& operator=(const cExpression&) = delete;

  // 1 compiled and studied, -1 PCRE does not compile the text, -2 no study data (the expression
  // runs unstudied, in PCRE's interpreter).
  int Compile(const std::string& text);
  bool IsCompiled() const { return m_code != nullptr; }

  // What one match may cost of its thread's processor time: what PCRE spends on an ordinary rule
  // over the longest value many times over, and little enough that a rule that runs away on every
  // event still leaves the collector some tens of events a second.
  static constexpr std::chrono::milliseconds kBudget{25};

  // The offset vector of a match: 120 integers, room for 39 groups.
  static constexpr int kOvectorSize = 120;

  // pcre_exec's result for the whole subject from offset 0, with an offset vector of
  // kOvectorSize integers or none; PCRE_ERROR_MATCHLIMIT also when the match ran out of its
  // budget, or, while the bound cannot work, of a step limit that keeps it within about as much.
  int Exec(const char* subject, int length, int* ovector) const;

  // For the named substrings of a match.
  const pcre* Code() const { return m_code; }

 private:
  struct cMatch;
  static int MatchWithinBounds(void* match);
  static int Match(void* match);
  void Release();

  pcre* m_code = nullptr;
  pcre_extra* m_study = nullptr;
  bool m_jit = false;  // whether the JIT took it
};

}  // namespace sysfilter
