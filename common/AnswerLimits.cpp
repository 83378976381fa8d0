#include "common/AnswerLimits.h"

#include <new>

#include "platform/Clock.h"

eAnswerEnd ReadAnswer(HINTERNET request, const cAnswerLimit& limit, uint64_t openedMs,
                      const std::function<bool(const char*, uint32_t)>& sink) {
  const auto elapsedMs = [openedMs] { return platform::Clock().TickMs() - openedMs; };
  std::string chunk;
  uint64_t received = 0;
  for (;;) {
    const uint64_t elapsed = elapsedMs();
    if (elapsed > limit.timeLimitMs) return eAnswerEnd::TooSlow;
    // A wait for the next bytes ends at the limit, not after it: rounded up, never before.
    const uint64_t leftMs = limit.timeLimitMs - elapsed + 1;
    // Each wait keeps WinHTTP's receive time-out while the answer's limit is further off.
    const bool limitEndsWait = leftMs < platform::kDefaultReceiveTimeoutMs;
    if (limitEndsWait) {
      DWORD timeoutMs = static_cast<DWORD>(leftMs);
      WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &timeoutMs, sizeof timeoutMs);
    }
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available))
      return limitEndsWait && GetLastError() == ERROR_WINHTTP_TIMEOUT ? eAnswerEnd::TooSlow : eAnswerEnd::BrokenOff;
    if (available == 0) return eAnswerEnd::Complete;
    try {
      if (chunk.size() < available) chunk.resize(available);
    } catch (const std::bad_alloc&) {
      return eAnswerEnd::Refused;
    }
    DWORD read = 0;
    if (!WinHttpReadData(request, chunk.data(), available, &read)) return eAnswerEnd::BrokenOff;
    received += read;
    if (received > limit.maxBytes) return eAnswerEnd::TooLarge;
    // Bytes that came after the limit are not taken.
    if (elapsedMs() > limit.timeLimitMs) return eAnswerEnd::TooSlow;
    if (!sink(chunk.data(), read)) return eAnswerEnd::Refused;
  }
}

std::string LimitPassed(eAnswerEnd end, const cAnswerLimit& limit) {
  if (end == eAnswerEnd::TooLarge) return "over " + std::to_string(limit.maxBytes) + " bytes";
  if (end == eAnswerEnd::TooSlow) return "not complete within " + std::to_string(limit.timeLimitMs / 1000) + " s";
  return {};
}
