/*
 * Condenses repeated log lines by kind. Add logs the first line of a kind through spdlog's default
 * logger and only counts the ones after it. Flush, which each Add runs first, reports the count of
 * each kind whose period has passed.
 */
#include "VarloService/service/CondensedLog.h"

void cCondensedLog::Add(const std::string& kind, spdlog::source_loc where, spdlog::level::level_enum level,
                        const std::string& line) {
  // Flushing first means that a kind whose period has run out is reported or erased before this
  // line is counted against it.
  Flush();
  auto known = m_Kinds.find(kind);
  if (known != m_Kinds.end()) {
    ++known->second.more;
    return;
  }
  spdlog::default_logger_raw()->log(where, level, "{}", line);
  m_Kinds.emplace(kind, cKind{m_Clock.TickMs(), 0, where, level, line});
}

void cCondensedLog::Flush(bool all) {
  const uint64_t now = m_Clock.TickMs();
  for (auto each = m_Kinds.begin(); each != m_Kinds.end();) {
    cKind& kind = each->second;
    if (!all && now - kind.since < kPeriodMs) {
      ++each;
      continue;
    }
    if (kind.more > 0) {
      // Rounds up to whole seconds: 60001 ms gives 61 s, and exactly 60000 ms gives 60 s.
      const uint64_t seconds = (now - kind.since + 999) / 1000;
      spdlog::default_logger_raw()->log(kind.where, kind.level, "{} - {} more like it in {} s", kind.line,
                                        kind.more, seconds);
    }
    // A kind that goes on keeps its count a minute at a time; one that stopped is forgotten.
    if (kind.more > 0 && !all) {
      kind.since = now;
      kind.more = 0;
      ++each;
    } else {
      each = m_Kinds.erase(each);
    }
  }
}
