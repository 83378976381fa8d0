#pragma once
// Checks for the statement of a death test, which runs in a process of its own, where the test's
// own expectations do not reach: a check that fails ends that process, telling what failed.
#include <cstdio>
#include <cstdlib>
#include <string>

inline void RequireInChild(bool holds, const std::string& what) {
  if (holds) return;
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}
