#pragma once
// Lines that anyone may have the service write over and over (refusals of, and junk on, its slot)
// are condensed: the first of a kind is logged whole, the rest as one count a minute, so no flood
// rotates away what was logged before it. Kinds are few (a message code, a reason, a user), and a
// kind is forgotten after a minute without one.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <map>
#include <string>

#include "platform/Clock.h"

class cCondensedLog {
 public:
  static constexpr uint64_t kPeriodMs = 60000;

  explicit cCondensedLog(platform::cClock& clock) : m_Clock(clock) {}

  // Logs the line when it is the first of its kind this minute; counts it otherwise.
  void Add(const std::string& kind, spdlog::source_loc where, spdlog::level::level_enum level,
           const std::string& line);
  // Logs the count of each kind whose minute has passed; with all, of every kind (at a stop).
  void Flush(bool all = false);

 private:
  struct cKind {
    uint64_t since;  // the start of its minute
    uint64_t more;   // counted since then
    spdlog::source_loc where;
    spdlog::level::level_enum level;
    std::string line;
  };

  platform::cClock& m_Clock;
  std::map<std::string, cKind> m_Kinds;
};
