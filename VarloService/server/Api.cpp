/*
 * Implements the client declared in Api.h on top of WinHTTP. Connect opens one session and one
 * connection, and each request lives in a cExchange that registers its handle as the one in
 * flight, so Cancel on another thread can close it. Request sends through an exchange, gathers the
 * bounded answer body and parses it with jansson. Call wraps that for the management server: a
 * session test, a fresh CSRF token, the agent and session keys, the status from CheckReturnCode,
 * and a reader lambda that pulls the endpoint's data out while the answer is still held.
 * SetAgentInfo must come before BuildHeaders and Login, and Login before the other agent calls,
 * which return -4 while no session key is held.
 */
#include "VarloService/server/Api.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <new>

#include "common/Compression.h"
#include "common/Log.h"
#include "common/Nvm.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/TextConv.h"

namespace {

// The User-Agent given to WinHttpOpen for every session.
constexpr wchar_t kUserAgent[] = L"Varlo Agent/5";
// The vendor's web domain, for the Origin header.
constexpr char kVendorDomain[] = "www.varlo.test";

// Indexed by the Verb enum; VerbGet is 0 and gets null, which WinHttpOpenRequest takes as GET.
const wchar_t* const kVerbs[] = {nullptr, L"POST", L"PUT"};
// Indexed by TokenPrefix, so PrefixAuth (0) fetches "/pauth/csrftoken" and PrefixFilter (2)
// fetches "/pfilter/csrftoken".
const wchar_t* const kTokenPaths[] = {L"/pauth/csrftoken", L"/pserver/csrftoken", L"/pfilter/csrftoken"};

// CheckReturnCode parses returnCode values as decimal and compares them here: this one orders
// removal, and the range below ends the session.
constexpr int kRemovalCode = 98000;
constexpr long long kSessionCodeFirst = 99000;
constexpr long long kSessionCodeLast = 99999;

// A time limit in the log: whole seconds where it has them.
std::string Duration(DWORD milliseconds) {
  // Example: 30000 gives "30 s" and 1500 gives "1500 ms".
  return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s" : std::to_string(milliseconds) + " ms";
}

// The wait that ran out when a request timed out.
std::string WaitThatRanOut(const platform::cHttpFailure& failure) {
  // Only a time-out names a wait; None yields empty text, so TransportReason appends nothing.
  switch (failure.timedOut) {
    case platform::eHttpWait::Connect: return "not connected within " + Duration(failure.limitMs);
    case platform::eHttpWait::AnswerByte: return "no byte of the answer for " + Duration(failure.limitMs);
    case platform::eHttpWait::AnswerHead: return "no whole answer head within " + Duration(failure.limitMs);
    case platform::eHttpWait::None: break;
  }
  return {};
}

// Why a request failed, as the transport told it; a time-out with the wait that ran out.
std::string TransportReason(DWORD error, const platform::cHttpFailure& failure = {}) {
  std::string reason;
  // A known code gets words followed by its number in parentheses. Any other code returns at once
  // as "Windows error N", so its number is not repeated. Example: ERROR_WINHTTP_TIMEOUT with a
  // connect wait of 30000 ms reads "timed out: not connected within 30 s (12002)".
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT: reason = "connection refused or host unreachable"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: reason = "connection reset or closed by the other end"; break;
    case ERROR_WINHTTP_TIMEOUT: reason = "timed out"; break;
    case ERROR_WINHTTP_SECURE_FAILURE: reason = "secure connection refused (certificate or handshake)"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: reason = "name not resolved"; break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: reason = "answer cut off or malformed"; break;
    case ERROR_WINHTTP_REDIRECT_FAILED: reason = "redirect refused (too many, or to a scheme not allowed)"; break;
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: reason = "answer head too large"; break;
    case ERROR_WINHTTP_INVALID_URL: reason = "invalid server name"; break;
    case ERROR_INVALID_PARAMETER: reason = "refused by the transport"; break;
    case ERROR_NOT_ENOUGH_MEMORY: reason = "out of memory"; break;
    default: return "Windows error " + std::to_string(error);
  }
  const std::string ranOut = error == ERROR_WINHTTP_TIMEOUT ? WaitThatRanOut(failure) : std::string();
  if (!ranOut.empty()) reason += ": " + ranOut;
  return reason + " (" + std::to_string(error) + ")";
}

// Why a request's call failed: the transport's reason, or the proxy's part in it.
std::string RequestFailure(DWORD error, HINTERNET request) {
  // With no proxy involved, the reason is the transport's alone. A proxy that answered the tunnel
  // request with a status, such as 407, is reported by that status instead of the transport's
  // words.
  const platform::cHttpFailure failure = platform::HttpFailure(request);
  if (failure.proxy.empty()) return TransportReason(error, failure);
  if (failure.proxyStatus != 0)
    return "the proxy " + ForLog(failure.proxy) + " refused the tunnel with status " +
           std::to_string(failure.proxyStatus) + " (" + std::to_string(error) + ")";
  return "the proxy " + ForLog(failure.proxy) + " failed: " + TransportReason(error, failure);
}

// The token prefix of a path by its first segment.
int PrefixOf(const std::wstring& path) {
  // rfind from position 0 matches only at the start, so this is a prefix test; any path that is
  // neither "/pauth" nor "/pfilter" takes the server prefix.
  if (path.rfind(L"/pauth", 0) == 0) return cApi::PrefixAuth;
  if (path.rfind(L"/pfilter", 0) == 0) return cApi::PrefixFilter;
  return cApi::PrefixServer;
}

bool IsString(json_t* value, const char* text) {
  // Compares the full stored length, so a non-string, or a string with an embedded NUL, never
  // matches.
  return json_is_string(value) && std::string(json_string_value(value), json_string_length(value)) == text;
}

std::string Serialise(json_t* value) {
  // json_dumps returns null when it cannot serialise; that becomes an empty body. The text it
  // allocated is released once copied.
  char* text = json_dumps(value, JSON_COMPACT);
  std::string serialised = text ? text : "";
  std::free(text);
  return serialised;
}

// One agentjob code and the bit Job sets in the caller's mask for it.
struct cJobCode {
  const char* code;
  uint32_t bit;
};
// Codes must equal the server's strings exactly; a code not listed sets no bit. The bits are not
// contiguous.
const cJobCode kJobCodes[] = {
    {"logConf", 0x00000001},          {"defense", 0x00000002},        {"audit", 0x00000004},
    {"auditCustom", 0x00000008},      {"sysUploadExcept", 0x00000010}, {"webUploadExcept", 0x00000020},
    {"filter", 0x00000100},           {"filterElementReference", 0x00000200},
    {"edrDefenseCmd", 0x00000400},    {"edrConf", 0x00000800},        {"webExtendsFilter", 0x00001000},
    {"webFilter", 0x00002000},        {"wafExcept", 0x00008000},      {"logMasking", 0x00100000},
    {"modVarloUpdate", 0x00200000},   {"modVarloDelete", 0x00400000}, {"hostIsolateClear", 0x10000000},
    {"hostIsolate", 0x20000000},      {"hostShutdown", 0x40000000},   {"vulnerability", 0x80000000},
};

// MonConf uses entries 4 and 5, and LogConf uses entries 0 and 1.
const wchar_t* const kConfNames[] = {L"syslog", L"weblog", L"netlog", L"applog", L"systemresource", L"systemversion"};

struct cCommandKind {
  const wchar_t* path;
  const char* idMember;
};
// Entries come in pairs that share an id member: an even index, then its "all" variant. AckCmd
// relies on this pairing when it clears the low bit of the index.
const cCommandKind kCommandKinds[] = {
    {L"/pserver/agent/cmd/defense", "agentDefenseCmdIds"},
    {L"/pserver/agent/cmd/defenseall", "agentDefenseCmdIds"},
    {L"/pfilter/agent/cmd/audit", "agentAuditCmdIds"},
    {L"/pfilter/agent/cmd/auditall", "agentAuditCmdIds"},
    {L"/pfilter/agent/cmd/auditcustom", "agentAuditCustomCmdIds"},
    {L"/pfilter/agent/cmd/auditcustomall", "agentAuditCustomCmdIds"},
};
// Must equal the entry count of kCommandKinds, since GetCmd and AckCmd bound the index by it.
constexpr int kCommandKindCount = 6;

// A JSON member name bound to a cAgentInfo field through a pointer-to-member, so Login and
// SystemResource build their bodies by walking a table.
template <class T>
struct cRecordMember {
  const char* name;
  T cAgentInfo::*field;
};
// The sign-in body after the token, in its order ("ipKey" follows last).
const cRecordMember<std::string> kSignInMembers[] = {
    {"licenseKey", &cAgentInfo::m_LicenseKey}, {"hostname", &cAgentInfo::m_HostName},
    {"serverIp", &cAgentInfo::m_IpAddr},       {"typeos", &cAgentInfo::m_OsType},
    {"osReleaseName", &cAgentInfo::m_OsName},  {"osMajor", &cAgentInfo::m_OsMajor},
    {"osMinor", &cAgentInfo::m_OsMinor},       {"osWorkType", &cAgentInfo::m_OsWorkType},
    {"cpuArchitecture", &cAgentInfo::m_CpuArchitecture},
};
// SystemResource sends these as JSON reals, in this order.
const cRecordMember<double> kResourceMembers[] = {
    {"cpuUsage", &cAgentInfo::m_CpuUsage},           {"memoryUsage", &cAgentInfo::m_MemoryUsage},
    {"diskUsage", &cAgentInfo::m_DiskUsage},         {"diskActiveTime", &cAgentInfo::m_DiskActiveTime},
    {"inboundTraffic", &cAgentInfo::m_InboundTraffic}, {"outboundTraffic", &cAgentInfo::m_OutboundTraffic},
};

}  // namespace

// Close releases the handles and keys. EndFailureRun then logs a run of failures that is still
// going, so the stop reports it.
cApi::~cApi() {
  Close();
  EndFailureRun();
}

// json_stringn takes the explicit length, so embedded NULs are kept.
json_t* cApi::String(const std::string& text) { return json_stringn(text.data(), text.size()); }

void cApi::SetAgentInfo(cAgentInfo* agentInfo) {
  m_pAgentInfo = agentInfo;
  // Releases the previous key (json_decref ignores null) before taking the record's agent id. The
  // wide copy is what QueryPath puts into GET query strings.
  json_decref(m_IpKey);
  m_IpKey = String(agentInfo->m_AgentId);
  m_IpKeyText = Utf8ToWide(agentInfo->m_AgentId);
  BuildHeaders();
}

void cApi::ModVarloInfo(const char* type, const std::string& version) {
  // Both parts or neither: a type without a version, or a version without a type, clears the pair.
  if (type && *type && !version.empty()) {
    m_ModType = Utf8ToWide(type);
    m_ModVersion = Utf8ToWide(version);
    SPDLOG_INFO("{}({} v{})", "cApi::ModVarloInfo", ForLog(type), ForLog(version));
  } else {
    m_ModType.clear();
    m_ModVersion.clear();
    SPDLOG_INFO("{}(clear)", "cApi::ModVarloInfo");
  }
  // A non-zero length means headers were built, so a record has been set. BuildHeaders
  // dereferences the record, so the rebuild waits until SetAgentInfo has run.
  if (m_HeaderLength != 0) BuildHeaders();
}

// The block is built anew each time, so clearing the module pair drops its two lines.
int cApi::BuildHeaders() {
  std::wstring block = L"Content-Type: application/json\r\n";
  block += L"Origin: " + Utf8ToWide(kVendorDomain) + L"\r\n";
  block += L"ReferrerSourceType: 30\r\n";
  block += L"SanitizerNone: 1\r\n";
  block += L"BreltAgentType: " + Utf8ToWide(m_pAgentInfo->m_AgentType) + L"\r\n";
  block += L"BreltAgentVersion: " + Utf8ToWide(m_pAgentInfo->m_AgentVersion) + L"\r\n";
  if (!m_ModType.empty() && !m_ModVersion.empty()) {
    block += L"BreltModVarloType: " + m_ModType + L"\r\n";
    block += L"BreltModVarloVersion: " + m_ModVersion + L"\r\n";
  }
  m_Headers = block;
  // The length counts wide characters, the unit WinHttpSendRequest takes for additional headers.
  m_HeaderLength = static_cast<DWORD>(m_Headers.size());
  return static_cast<int>(m_HeaderLength);
}

int cApi::Connect(const std::wstring& host, int secure, int port) {
  // The session outlives connections: once opened, every later Connect reuses it until Close.
  if (!m_hSession) {
    if (m_pAgentInfo && m_pAgentInfo->m_ProxyUnreadable)
      return ConnectFailed(-1, "the setting Proxy is there but cannot be read; nothing goes out without it");
    if (m_pAgentInfo && !m_pAgentInfo->m_Proxy.empty()) {
      // An empty bypass list is passed as WINHTTP_NO_PROXY_BYPASS rather than as an empty string.
      const wchar_t* bypass = m_pAgentInfo->m_ProxyBypass.empty() ? WINHTTP_NO_PROXY_BYPASS
                                                                   : m_pAgentInfo->m_ProxyBypass.c_str();
      m_hSession = WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, m_pAgentInfo->m_Proxy.c_str(), bypass, 0);
      if (!m_hSession)
        return ConnectFailed(-1, "the proxy " + ForLog(WideToUtf8(m_pAgentInfo->m_Proxy)) + " cannot be used: " +
                                     TransportReason(GetLastError()) + "; nothing goes out without it");
    } else {
      // With no proxy configured, WinHTTP's automatic proxy handling is used.
      m_hSession = WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0);
      if (!m_hSession) return ConnectFailed(-1, "no session: " + TransportReason(GetLastError()));
    }
  }
  // An existing connection counts as success without host, secure or port being compared; reaching
  // another server needs Close first.
  if (m_hConnect) return 0;
  // The secure flag is applied to each request opened on this connection, not to the connection
  // itself.
  m_RequestFlags = secure ? WINHTTP_FLAG_SECURE : 0;
  if (port == 0) port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  m_hConnect = WinHttpConnect(m_hSession, host.c_str(), static_cast<INTERNET_PORT>(port), 0);
  if (!m_hConnect)
    return ConnectFailed(-2, "no connection to " + ForLog(WideToUtf8(host)) + ": " + TransportReason(GetLastError()));
  // Success clears the recorded reason, so later exchanges do not report a stale failure.
  m_ConnectFailure.clear();
  return 0;
}

int cApi::ConnectFailed(int result, const std::string& reason) {
  SPDLOG_ERROR("cApi::Connect()={}: {}", result, reason);
  // Kept so that an exchange opened while not connected fails with this reason rather than a bare
  // "not connected".
  m_ConnectFailure = reason;
  return result;
}

void cApi::Close() {
  // Closes the connection before its session. Both keys are released, so SessionExpired turns true
  // and a new Login is needed after reconnecting.
  if (m_hConnect) WinHttpCloseHandle(m_hConnect);
  if (m_hSession) WinHttpCloseHandle(m_hSession);
  m_hConnect = nullptr;
  m_hSession = nullptr;
  json_decref(m_IpKey);
  json_decref(m_AuthKey);
  m_IpKey = nullptr;
  m_AuthKey = nullptr;
}

void cApi::Cancel() {
  // Takes the same lock as the exchange's constructor and destructor, so no request can be opened
  // between setting the flag and closing the handle.
  std::lock_guard<std::mutex> guard(m_InFlightLock);
  m_Cancelled = true;
  // Closing the handle makes the owner's blocking WinHTTP call fail. Setting m_InFlight to null is
  // how the exchange later sees the cancel, and it keeps the handle from being closed twice.
  if (m_InFlight) WinHttpCloseHandle(m_InFlight);
  m_InFlight = nullptr;
}

void cApi::ResumeRequests() {
  std::lock_guard<std::mutex> guard(m_InFlightLock);
  // Only lifts the refusal; a request already cancelled stays failed.
  m_Cancelled = false;
}

bool cApi::RequestsCancelled() {
  std::lock_guard<std::mutex> guard(m_InFlightLock);
  return m_Cancelled;
}

// The logged endpoint is the path up to "?", so the query with its token and keys never reaches
// the log.
cApi::cExchange::cExchange(cApi& client, const std::wstring& path, int verb)
    : m_Client(client), m_Endpoint(ForLog(WideToUtf8(path.substr(0, path.find(L'?'))))) {
  std::lock_guard<std::mutex> guard(client.m_InFlightLock);
  // A cancelled client or an out-of-range verb leaves no request and no failure, so the destructor
  // logs nothing for it.
  if (client.m_Cancelled || verb < VerbGet || verb > VerbPut) return;
  if (!client.m_hConnect) {
    Fail(client.m_ConnectFailure.empty() ? "not connected" : client.m_ConnectFailure);
    return;
  }
  m_Request = WinHttpOpenRequest(client.m_hConnect, kVerbs[verb], path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, client.m_RequestFlags);
  // The agent's protocol has no cookie: those a server sets are neither kept nor sent back, so
  // none pile up in the session.
  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  // When the option cannot be set, its error is saved and restored around WinHttpCloseHandle, so
  // the reason below is the option's and not the close's.
  if (m_Request && !WinHttpSetOption(m_Request, WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies)) {
    const DWORD error = GetLastError();
    WinHttpCloseHandle(m_Request);
    m_Request = nullptr;
    SetLastError(error);
  }
  if (!m_Request) Fail("request not opened: " + TransportReason(GetLastError()));
  // Registered even when null, so the in-flight slot always names this exchange's request.
  client.m_InFlight = m_Request;
  // The answer's time limits are counted from here.
  m_OpenedMs = platform::Clock().TickMs();
}

cApi::cExchange::~cExchange() {
  // An exchange that never opened is noted only if it failed, for example when not connected. One
  // refused for a cancel or a bad verb stays silent.
  if (!m_Request) {
    if (!m_Failure.empty()) m_Client.NoteOutcome(m_Endpoint, m_Failure, m_FailureTold);
    return;
  }
  // A request that the stop cancelled is no failure of the server's.
  if (!Cancelled()) m_Client.NoteOutcome(m_Endpoint, m_Failure, m_FailureTold);
  // The handle is closed here only while it is still the one in flight; otherwise Cancel has
  // already closed it.
  std::lock_guard<std::mutex> guard(m_Client.m_InFlightLock);
  if (m_Client.m_InFlight == m_Request) {
    WinHttpCloseHandle(m_Request);
    m_Client.m_InFlight = nullptr;
  } else {
    SPDLOG_INFO("request of {} cancelled", m_Endpoint);
  }
}

bool cApi::cExchange::SendAndReceive(bool withHeaders, const void* body, uint32_t length) {
  if (!m_Request) return false;
  // Headers are left off when not asked for or when the block length is zero, which GetCsrfToken
  // relies on.
  bool headers = withHeaders && m_Client.m_HeaderLength != 0;
  // The body length serves as both the optional and the total length, so the whole body goes out
  // in this one call.
  if (WinHttpSendRequest(m_Request, headers ? m_Client.m_Headers.c_str() : WINHTTP_NO_ADDITIONAL_HEADERS,
                         headers ? m_Client.m_HeaderLength : 0, body, length, length, 0) &&
      WinHttpReceiveResponse(m_Request, nullptr))
    return true;
  // The error is read right after the failing call so it names that call's reason.
  Fail(RequestFailure(GetLastError(), m_Request));
  return false;
}

bool cApi::cExchange::Status(DWORD& status) const {
  // WINHTTP_QUERY_FLAG_NUMBER returns the status as a DWORD, so the buffer size is a DWORD's.
  DWORD size = sizeof status;
  return WinHttpQueryHeaders(m_Request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
}

bool cApi::cExchange::ReadBody(const cAnswerLimit& limit, const std::function<bool(const char*, uint32_t)>& sink) {
  // ReadAnswer enforces the limit's bounds, counting time from m_OpenedMs.
  const eAnswerEnd end = ReadAnswer(m_Request, limit, m_OpenedMs, sink);
  if (end == eAnswerEnd::Complete) return true;
  // A transfer that broke off keeps what came before, unless it was cancelled.
  if (end == eAnswerEnd::BrokenOff) {
    Fail("answer broken off: " + RequestFailure(GetLastError(), m_Request));
    // Returns true so Request still parses the bytes received. After a cancel it returns false and
    // nothing is parsed.
    return !Cancelled();
  }
  // Empty text means no bound was passed, for example when the sink refused a chunk for lack of
  // memory.
  const std::string passed = LimitPassed(end, limit);
  if (passed.empty()) {
    Fail("answer not taken");
  } else {
    // Every answer beyond its bound is told: it comes from a server gone wrong or hostile.
    SPDLOG_ERROR("answer of {} refused: {}", m_Endpoint, passed);
    // Marked as told because it was just logged as an error, so NoteOutcome skips its warning.
    Fail("answer refused: " + passed, true);
  }
  return false;
}

bool cApi::cExchange::Cancelled() const {
  std::lock_guard<std::mutex> guard(m_Client.m_InFlightLock);
  // Cancel sets m_InFlight to null, so a mismatch means Cancel closed this request.
  return m_Client.m_InFlight != m_Request;
}

json_t* cApi::Request(const std::wstring& path, int verb, const void* body, uint32_t length,
                      const cAnswerLimit& limit) {
  // When this function returns, the exchange's destructor logs the outcome and closes the request.
  cExchange exchange(*this, path, verb);
  if (!exchange.SendAndReceive(true, body, length)) return nullptr;
  std::string buffer;
  // An allocation failure stops the read instead of throwing out of the sink.
  bool kept = exchange.ReadBody(limit, [&buffer](const char* data, uint32_t count) {
    try {
      buffer.append(data, count);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  });
  // Empty text is never handed to json_loadb. Flags 0 let it accept an object or an array.
  json_t* answer = kept && !buffer.empty() ? json_loadb(buffer.data(), buffer.size(), 0, nullptr) : nullptr;
  // An answer that broke off is told by why it broke off.
  if (kept && !answer && !exchange.Failed()) {
    // The status goes into the failure text, for example "answer not JSON, status 502".
    DWORD status = 0;
    exchange.Status(status);
    exchange.Fail((buffer.empty() ? "empty answer" : "answer not JSON") + std::string(", status ") +
                  std::to_string(status));
  }
  return answer;
}

// A success ends the run; the count is logged only when more than one failure came before it.
void cApi::NoteOutcome(const std::string& endpoint, const std::string& failure, bool told) {
  if (failure.empty()) {
    if (m_FailuresInRow > 1) SPDLOG_INFO("request of {} succeeded after {} failed in a row", endpoint, m_FailuresInRow);
    m_FailuresInRow = 0;
    m_LoggedFailure.clear();
    return;
  }
  const std::string logged = endpoint + ": " + failure;
  // Every failure raises the count. A failure counts as repeated only once the run is past one and
  // its endpoint and reason match the last. Example: three "timed out" failures on one endpoint
  // give one warning and a count of 3, and the next success logs "succeeded after 3 failed in a
  // row".
  const bool repeated = ++m_FailuresInRow > 1 && logged == m_LoggedFailure;
  if (!told && !repeated) SPDLOG_WARN("request of {} failed: {}", endpoint, failure);
  // Kept for EndFailureRun's summary.
  m_FailedEndpoint = endpoint;
  m_LoggedFailure = logged;
}

void cApi::EndFailureRun() {
  // A single failure was already warned about, so only a longer run gets a summary.
  if (m_FailuresInRow > 1)
    SPDLOG_WARN("request of {} failed {} times in a row up to the stop", m_FailedEndpoint, m_FailuresInRow);
  ForgetFailureRun();
}

void cApi::ForgetFailureRun() {
  m_FailuresInRow = 0;
  m_LoggedFailure.clear();
}

json_t* cApi::GetCsrfToken(int prefix) {
  // Also keeps the kTokenPaths index in range.
  if (prefix < PrefixAuth || prefix > PrefixFilter) return nullptr;
  // The header length is zeroed for this one exchange and then restored, because SendAndReceive
  // sends the block only when its length is non-zero.
  DWORD headerLength = m_HeaderLength;
  m_HeaderLength = 0;
  json_t* answer = Request(kTokenPaths[prefix], VerbGet, nullptr, 0, kLineAnswer);
  m_HeaderLength = headerLength;
  // json_incref passes null through, so a missing member or a missing answer gives null. The token
  // takes its own reference before the answer is released.
  json_t* token = json_incref(json_object_get(answer, "csrfTokenKey"));
  if (answer && !token) SPDLOG_ERROR("answer of {} without csrfTokenKey", WideToUtf8(kTokenPaths[prefix]));
  json_decref(answer);
  return token;
}

int cApi::CheckReturnCode(json_t* answer) {
  // No answer at all is -1, the same as a failed token or request.
  if (!answer) return -1;
  json_t* code = json_object_get(answer, "returnCode");
  if (!json_is_string(code)) {
    SPDLOG_ERROR("answer without a string returnCode");
    return -2;
  }
  // A "0" with dataNotFoundCode absent, not a string, or "0" is plain success; any other string
  // there means success without data (1).
  if (IsString(code, "0")) {
    json_t* noData = json_object_get(answer, "dataNotFoundCode");
    if (!json_is_string(noData) || IsString(noData, "0")) return 0;
    return 1;
  }
  const char* text = json_string_value(code);
  SPDLOG_ERROR("returnCode={}", ForLog({text, json_string_length(code)}));
  // strtoll reads the leading decimal digits, and text without any gives 0, which falls through to
  // -5. Example: "99012" lies in the session range and gives -4; "500" gives -5.
  long long value = std::strtoll(text, nullptr, 10);
  if (value == kRemovalCode) {
    SPDLOG_INFO("*** UNINSTALL {} ***", kRemovalCode);
    if (m_pAgentInfo) m_pAgentInfo->m_Uninstall.store(1);
    return -3;
  }
  if (value >= kSessionCodeFirst && value <= kSessionCodeLast) {
    // Dropping the session key makes SessionExpired true, so every later non-sign-in Call returns
    // -4 until Login succeeds.
    json_decref(m_AuthKey);
    m_AuthKey = nullptr;
    return -4;
  }
  return -5;
}

std::wstring cApi::QueryPath(const std::wstring& path, const std::string& token, const cQueryExtras& extras) const {
  // The order is fixed: token, afterToken, agent key, session key, atEnd. Each extra must bring
  // its own leading "&".
  return path + L"?csrfTokenKey=" + Utf8ToWide(token) + extras.afterToken + L"&ipKey=" + m_IpKeyText +
         L"&authKey=" + m_AuthKeyText + extras.atEnd;
}

int cApi::Call(int verb, const std::wstring& path, json_t* members, const AnswerReader& read,
               const cQueryExtras& extras) {
  // Sign-in calls skip the session test, since they are what creates the session.
  bool signIn = PrefixOf(path) == PrefixAuth;
  if (!signIn && SessionExpired()) {
    json_decref(members);
    return -4;
  }
  // Every call fetches a fresh token, under the prefix of the path being called.
  json_t* token = GetCsrfToken(PrefixOf(path));
  // A token that is no string cannot go into a query string.
  if (!token || (verb == VerbGet && !json_is_string(token))) {
    json_decref(token);
    json_decref(members);
    return -1;
  }
  json_t* answer = nullptr;
  if (verb == VerbGet) {
    json_decref(members);
    std::string tokenText(json_string_value(token), json_string_length(token));
    answer = Request(QueryPath(path, tokenText, extras), VerbGet, nullptr, 0);
  } else {
    // For POST and PUT the token goes into the body with whatever JSON type it has. For sign-in
    // the order is token, the caller's members, then ipKey; otherwise it is token, ipKey, authKey,
    // then the members. json_object_update replaces any standard member whose name the caller also
    // sends.
    json_t* body = json_object();
    json_object_set(body, "csrfTokenKey", token);
    if (signIn) {
      json_object_update(body, members);
      if (m_IpKey) json_object_set(body, "ipKey", m_IpKey);
    } else {
      if (m_IpKey) json_object_set(body, "ipKey", m_IpKey);
      // m_AuthKey is non-null here because SessionExpired was tested above.
      json_object_set(body, "authKey", m_AuthKey);
      json_object_update(body, members);
    }
    json_decref(members);
    std::string text = Serialise(body);
    json_decref(body);
    answer = Request(path, verb, text.data(), static_cast<uint32_t>(text.size()));
  }
  json_decref(token);
  // The reader sees the answer only on 0 or 1. Its return replaces the result, and the answer is
  // released after it.
  int result = CheckReturnCode(answer);
  if ((result == 0 || result == 1) && read) result = read(answer, result);
  json_decref(answer);
  return result;
}

int cApi::Login() {
  json_t* members = json_object();
  // The members come from kSignInMembers; Call appends the agent key after them.
  for (const auto& member : kSignInMembers) json_object_set_new(members, member.name, String(m_pAgentInfo->*member.field));
  return Call(VerbPost, L"/pauth/login/agent", members, [this](json_t* answer, int result) {
    if (result != 0) return result;
    json_t* authKey = json_object_get(answer, "authKey");
    // Without a session key there is no session, whatever the code says.
    if (!json_is_string(authKey)) {
      SPDLOG_ERROR("sign-in answer without a string authKey");
      return -2;
    }
    // Replaces the held session key. Its wide text is what QueryPath sends as authKey.
    json_decref(m_AuthKey);
    m_AuthKey = json_incref(authKey);
    m_AuthKeyText = Utf8ToWide(json_string_value(authKey));
    // An answer without a string agent key keeps the one held.
    json_t* ipKey = json_object_get(answer, "ipKey");
    if (json_is_string(ipKey)) {
      json_decref(m_IpKey);
      m_IpKey = json_incref(ipKey);
      std::string agentKey(json_string_value(ipKey), json_string_length(ipKey));
      m_IpKeyText = Utf8ToWide(agentKey);
      // The agent key is written to the settings only when the server hands out a different one,
      // so the next start signs in with it.
      if (agentKey != m_pAgentInfo->m_AgentId) {
        m_pAgentInfo->m_AgentId = agentKey;
        NvmVarlo settings;
        settings.SetString(NvmVarlo::AgentId, agentKey);
        settings.Close();
      }
    }
    SPDLOG_INFO("ipKey={}", ForLog(WideToUtf8(m_IpKeyText)));
    SPDLOG_INFO("authKey={}", ForLog(WideToUtf8(m_AuthKeyText)));
    return 0;
  });
}

int cApi::Job(uint32_t& mask) {
  // Bits are only ORed in, never cleared, so the caller's mask keeps what it held. Example: the
  // codes "audit" and "filter" add 0x4 and 0x100.
  return Call(VerbGet, L"/pserver/agent/agentjob", nullptr, [&mask](json_t* answer, int result) {
    if (result != 0) return result;
    json_t* list = json_object_get(json_object_get(answer, "result"), "list");
    // json_array_size gives 0 for a missing or non-array list, so such an answer sets no bit.
    for (size_t index = 0; index < json_array_size(list); ++index) {
      json_t* code = json_object_get(json_array_get(list, index), "code");
      if (!json_is_string(code)) continue;
      SPDLOG_INFO("jobcode {}={}", index, ForLog({json_string_value(code), json_string_length(code)}));
      for (const cJobCode& job : kJobCodes) {
        if (IsString(code, job.code)) mask |= job.bit;
      }
    }
    return 0;
  });
}

int cApi::MonConf(int which, uint32_t& period) {
  // which 0 reads the system resource configuration; any other value reads the system version one.
  std::wstring path = std::wstring(L"/pserver/agent/conf/") + kConfNames[which == 0 ? 4 : 5];
  return Call(VerbGet, path, nullptr, [&period](json_t* answer, int result) {
    if (result != 0) return result;
    json_t* conf = json_object_get(answer, "result");
    json_t* duration = json_object_get(conf, "duration");
    // Example: a duration of 60 with isUpload "1" leaves 60. An isUpload of "0" or none forces 0,
    // and so does a non-integer duration.
    period = json_is_integer(duration) ? static_cast<uint32_t>(json_integer_value(duration)) : 0;
    if (!IsString(json_object_get(conf, "isUpload"), "1")) period = 0;
    return 0;
  });
}

int cApi::LogConf(int which, uint32_t& on) {
  // which 0 asks for syslog and any other value for weblog; on is 1 only for an isUpload of
  // exactly "1".
  std::wstring path = std::wstring(L"/pserver/agent/conf/") + kConfNames[which == 0 ? 0 : 1];
  return Call(VerbGet, path, nullptr, [&on](json_t* answer, int result) {
    if (result != 0) return result;
    on = IsString(json_object_get(json_object_get(answer, "result"), "isUpload"), "1") ? 1 : 0;
    return 0;
  });
}

int cApi::SetServerFlag(int which, int value) {
  json_t* members = json_object();
  // which 0 sets isLogUpload and any other value sets isUseWebLog, each on its own endpoint.
  json_object_set_new(members, which == 0 ? "isLogUpload" : "isUseWebLog", json_integer(value));
  return Call(VerbPut, which == 0 ? L"/pserver/agent/server/islogupload" : L"/pserver/agent/server/isuseweblog",
              members);
}

int cApi::EdrConf(uint32_t& detect, uint32_t& block, uint32_t& full) {
  return Call(VerbGet, L"/pserver/agent/edr/conf", nullptr, [&](json_t* answer, int result) {
    if (result != 0) return result;
    json_t* info = json_object_get(answer, "info");
    detect = IsString(json_object_get(info, "edrDetectMode"), "agent") ? 1 : 0;
    block = IsString(json_object_get(info, "edrBlockMode"), "block") ? 1 : 0;
    json_t* fullUpload = json_object_get(info, "isEdrSysFullUpload");
    // Only the first character is tested, so "1" and "10" both give 1.
    full = json_is_string(fullUpload) && json_string_value(fullUpload)[0] == '1' ? 1 : 0;
    return 0;
  });
}

int cApi::SystemResource() {
  json_t* members = json_object();
  for (const auto& member : kResourceMembers) json_object_set_new(members, member.name, json_real(m_pAgentInfo->*member.field));
  return Call(VerbPost, L"/pserver/agent/systemresource", members);
}

int cApi::SystemVersion() {
  json_t* members = json_object();
  json_object_set_new(members, "osLatestVersion", String(m_pAgentInfo->m_OsReleaseId));
  json_object_set_new(members, "osLatestInfo", String(m_pAgentInfo->m_HotFixes));
  return Call(VerbPost, L"/pserver/agent/systemversion", members);
}

int cApi::GetCmd(int index, json_t*& ids, const std::string& file) {
  // Keeps the index within kCommandKinds before it is read.
  if (index < 0 || index >= kCommandKindCount) return -1;
  const cCommandKind& kind = kCommandKinds[index];
  return Call(VerbGet, kind.path, nullptr, [&](json_t* answer, int result) {
    if (result != 0) return result;
    json_t* found = json_object_get(answer, "result");
    json_t* list = json_object_get(found, kind.idMember);
    // A missing or empty id list is reported as 1, and no script is written.
    if (!json_is_array(list) || json_array_size(list) == 0) return 1;
    // The decoded byte count is not checked; the ids are returned either way.
    DecodeAnswer(json_object_get(found, "script"), file, kind.path);
    ids = json_incref(list);
    return 0;
  });
}

uint32_t cApi::DecodeAnswer(json_t* text, const std::string& file, const wchar_t* endpoint) {
  if (!json_is_string(text)) return 0;
  bool tooLarge = false;
  // The string's byte length travels with its text, and kMaxInflatedBytes caps what it may inflate
  // to.
  const uint32_t inflated = DecodeToFile(json_string_value(text), static_cast<int32_t>(json_string_length(text)), file,
                                         kMaxInflatedBytes, tooLarge);
  if (tooLarge) SPDLOG_ERROR("answer of {} refused: inflates to over {} bytes", WideToUtf8(endpoint), kMaxInflatedBytes);
  return inflated;
}

int cApi::AckCmd(int index, json_t* ids) {
  if (index < 0 || index >= kCommandKindCount) {
    // The caller's reference is released even when the index is refused, so the reference passes
    // to the call on every path.
    json_decref(ids);
    return -1;
  }
  json_t* members = json_object();
  json_object_set_new(members, kCommandKinds[index].idMember, ids);
  // json_object_set_new above takes over ids. Clearing the low bit sends an "all" variant's
  // acknowledgement to its pair's path: index 3 ("auditall") acknowledges on
  // "/pfilter/agent/cmd/audit".
  return Call(VerbPut, kCommandKinds[index & ~1].path, members);
}

int cApi::ModVarloUpdate(int32_t& id) {
  return Call(VerbGet, L"/pserver/agent/update/modvarlo", nullptr, [&id](json_t* answer, int result) {
    if (result != 0) return result;
    json_t* logId = json_object_get(answer, "agentExecuteLogId");
    // A missing or non-integer id reads as 0.
    id = json_is_integer(logId) ? static_cast<int32_t>(json_integer_value(logId)) : 0;
    return 0;
  });
}

int cApi::ModVarloUpdateResult(int32_t id, const std::string& code) {
  json_t* members = json_object();
  json_object_set_new(members, "agentExecuteLogId", json_integer(id));
  json_object_set_new(members, "returnCode", String(code));
  return Call(VerbPut, L"/pserver/agent/update/modvarlo", members);
}

int cApi::GetList(const std::wstring& path, bool inResult, bool foldNoData, json_t*& list,
                  const cQueryExtras& extras) {
  return Call(
      VerbGet, path, nullptr,
      [&](json_t* answer, int result) {
        // read runs only on 0 and 1, so with foldNoData a 1 also reads the list (left null when
        // absent) and becomes 0.
        if (result != 0 && !foldNoData) return result;
        // inResult chooses "result"."list" over the top-level "list"; the list takes its own
        // reference.
        list = json_incref(json_object_get(inResult ? json_object_get(answer, "result") : answer, "list"));
        return 0;
      },
      extras);
}

int cApi::SysFilter(json_t*& list) {
  // Puts "&compress=false" right after the token.
  return GetList(L"/pfilter/agent/filter", false, false, list, cQueryExtras{L"&compress=false", L""});
}

int cApi::SysFilterRef(json_t*& references) {
  std::wstring path = L"/pfilter/agent/filterelementreference";
  return Call(
      VerbGet, path, nullptr,
      [this, &references, &path](json_t* answer, int result) {
        if (result != 0) return result;
        json_t* list = json_object_get(answer, "list");
        if (!list) return 0;
        // The compressed list is inflated into a temporary file, read back and parsed. references
        // changes only when that parse succeeds, and the file is deleted either way.
        std::string file = m_pAgentInfo->TempFolder() + "\\sysfilter-ref.json";
        std::string document;
        if (DecodeAnswer(list, file, path.c_str()) > 0 && platform::ReadWholeFile(file, document)) {
          if (json_t* parsed = json_loadb(document.data(), document.size(), 0, nullptr)) references = parsed;
        }
        platform::DeletePath(file);
        return 0;
      },
      cQueryExtras{L"&minify=true", L""});
}

int cApi::EdrDefenseCmd(json_t*& commands) {
  return Call(VerbGet, L"/pserver/agent/edr/edrdefensecmd", nullptr, [&commands](json_t* answer, int result) {
    if (result != 0) return result;
    // The previous value is released before the new one is taken; on any other result it stays.
    json_decref(commands);
    commands = json_incref(json_object_get(json_object_get(answer, "result"), "edrDefenseCmdList"));
    return 0;
  });
}

int cApi::WebFilter(int32_t type, json_t*& list) {
  // Example: type 3 reads "conf/wafexcept", 5 reads "conf/webuploadexcept", and 1 reads
  // "webextendsfilters". Type 0 reads the same with "&webExtendsFilterType=webfilter" at the end
  // of the query.
  std::wstring name = type == 3 ? L"conf/wafexcept" : type >= 4 ? L"conf/webuploadexcept" : L"webextendsfilters";
  cQueryExtras extras;
  if (type == 0) extras.atEnd = L"&webExtendsFilterType=webfilter";
  return GetList(L"/pfilter/agent/" + name, true, true, list, extras);
}

int cApi::LogMasking(json_t*& list) { return GetList(L"/pfilter/agent/conf/logmasking", true, true, list); }

int cApi::SysUploadExcept(json_t*& list) {
  int result = GetList(L"/pfilter/agent/conf/sysuploadexcept", true, true, list);
  // A success without a list hands out an empty array, so the caller never holds null after 0.
  if (result == 0 && !list) list = json_array();
  return result;
}
