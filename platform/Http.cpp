#include "platform/Http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ConnectionTraffic.h"
#include "NoCase.h"
#include "ProxyRules.h"
#include "platform/Files.h"
#include "platform/Handles.h"
#include "platform/TextConv.h"

namespace {

constexpr long kConnectTimeoutS = 60;
// The answer's head comes within this long of the send, connecting included.
constexpr DWORD kResponseHeadTimeoutMs = 90000;
constexpr long kMaxRedirects = 10;
// The transfer library's bounds of a head: one line, and all of its heads together.
constexpr uint64_t kLongestHeaderLine = 100 * 1024;
constexpr long kLongestHeads = 300 * 1024;
constexpr DWORD kMaxAnnouncedBytes = 64 * 1024;
// Received bytes kept ahead of the caller's reads; the transfer pauses beyond them.
constexpr size_t kWindowBytes = 64 * 1024;
// The longest a blocked call sleeps before it looks at its handle and deadline again.
constexpr auto kLongestPoll = std::chrono::seconds(1);

std::string Utf8(const wchar_t* text) { return text ? WideToUtf8(text) : std::string(); }

DWORD ErrorFromTransfer(CURLcode code) {
  switch (code) {
    case CURLE_OK: return ERROR_SUCCESS;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_URL_MALFORMAT: return ERROR_WINHTTP_INVALID_URL;
    case CURLE_WRITE_ERROR:
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_WEIRD_SERVER_REPLY: return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    default: return ERROR_WINHTTP_CONNECTION_ERROR;
  }
}

// Adds the authorities of the trusted file to those the host already trusts, and counts what the
// connection receives.
CURLcode SetUpSecureContext(CURL*, void* sslContext, void*) {
  platform::CountApplicationData(sslContext);
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(platform::TrustedCaFile().c_str(), "rb"),
                                             &std::fclose);
  if (!file) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  while (X509* certificate = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  return CURLE_OK;
}

// Base of the three kinds of handle, so that only they are closed as HINTERNET.
class cHttpObject : public platform::cKernelObject {};

void InitialiseTransferLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class cHttpSession : public cHttpObject {
 public:
  cHttpSession(std::string userAgent, DWORD accessType, const std::string& proxyName,
               const std::string& proxyBypass)
      : m_userAgent(std::move(userAgent)), m_proxyRules(accessType, proxyName, proxyBypass) {
    m_share = curl_share_init();
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &cHttpSession::Lock);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &cHttpSession::Unlock);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    // Each request has a transfer of its own: a new connection resumes the secure session of
    // one before.
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~cHttpSession() override { curl_share_cleanup(m_share); }

  bool Valid() const { return m_share != nullptr; }
  CURLSH* Share() const { return m_share; }
  const std::string& UserAgent() const { return m_userAgent; }

  const platform::cProxyRules& ProxyRules() const { return m_proxyRules; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* session) {
    static_cast<cHttpSession*>(session)->m_locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* session) {
    static_cast<cHttpSession*>(session)->m_locks[data].unlock();
  }

  std::string m_userAgent;
  platform::cProxyRules m_proxyRules;
  CURLSH* m_share = nullptr;
  std::mutex m_locks[CURL_LOCK_DATA_LAST];
};

// The handles of one request: a transfer (easy handle) of its own, driven through a multi handle,
// so that the caller's thread moves the transfer only as far as it reads, and another thread can
// wake it. The multi handle holds the connection that a request leaves kept alive, and the next
// request of the connection gets it, with it that connection. The transfer is new for each
// request: libcurl counts on a transfer the retries of kept connections found dead and clears the
// count only when it gives up, so one transfer for request after request would fail unsent once a
// server had closed a few kept connections; a fresh count still lets a request sent on a kept
// connection that the server had closed go out once more on a new one, as WinHTTP does.
struct cTransfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~cTransfer() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

// The connections a request took, in order; null for one whose traffic is not known.
using cTakenConnections = std::vector<std::unique_ptr<platform::cConnectionTraffic>>;

// A connection keeps one multi handle between its requests, so they share one kept-alive
// connection, and with it the connections its last request took, which it may still hold.
class cHttpConnection : public cHttpObject {
 public:
  cHttpConnection(std::shared_ptr<cHttpSession> session, std::string host, INTERNET_PORT port)
      : m_session(std::move(session)), m_host(std::move(host)), m_port(port), m_kept(curl_multi_init()) {}
  ~cHttpConnection() override {
    if (m_kept) curl_multi_cleanup(m_kept);
  }

  bool Valid() const { return m_kept != nullptr; }
  const cHttpSession& Session() const { return *m_session; }
  const std::string& Host() const { return m_host; }
  INTERNET_PORT Port() const { return m_port; }

  // A new transfer through the kept multi handle, or through a new one while another request of
  // the connection holds it or when a connection it holds is no longer fit to carry a request;
  // null when none can be made.
  std::unique_ptr<cTransfer> TakeTransfer();
  // Keeps the multi handle of a transfer whose request is over, with the connections the request
  // took, unless one is kept already or one of them is unknown.
  void GiveBack(std::unique_ptr<cTransfer> transfer, cTakenConnections taken);

 private:
  // What every transfer of the connection has alike.
  CURL* MakeEasy() const;

  std::shared_ptr<cHttpSession> m_session;
  std::string m_host;
  INTERNET_PORT m_port;
  std::mutex m_lock;  // the two below
  CURLM* m_kept;
  cTakenConnections m_keptConnections;
};

std::unique_ptr<cTransfer> cHttpConnection::TakeTransfer() {
  auto transfer = std::make_unique<cTransfer>();
  cTakenConnections kept;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    std::swap(transfer->multi, m_kept);
    kept.swap(m_keptConnections);
  }
  // Bytes waiting on an idle kept connection are no answer to the next request, and nor is its
  // end: servers and balancers send an unsolicited "408" as they close a connection idle too
  // long. The request goes out on a new connection; closing the multi handle closes the old one.
  const bool stale = std::any_of(kept.begin(), kept.end(), [](const auto& taken) { return taken->InputWaiting(); });
  if (stale && transfer->multi) {
    curl_multi_cleanup(transfer->multi);
    transfer->multi = nullptr;
  }
  if (!transfer->multi) transfer->multi = curl_multi_init();
  transfer->easy = MakeEasy();
  if (!transfer->easy || !transfer->multi) return nullptr;
  return transfer;
}

void cHttpConnection::GiveBack(std::unique_ptr<cTransfer> transfer, cTakenConnections taken) {
  // A connection it could not watch could not be found stale.
  if (std::any_of(taken.begin(), taken.end(), [](const auto& connection) { return !connection; })) return;
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_kept) return;
  std::swap(transfer->multi, m_kept);
  m_keptConnections = std::move(taken);
}

CURL* cHttpConnection::MakeEasy() const {
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, m_session->Share());
  if (!m_session->UserAgent().empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, m_session->UserAgent().c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  // A proxy's answer to the tunnel is not the server's head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The host's authorities by their hashed folder, looked up as needed: loading the whole
  // bundle for every connection would cost more than the handshake.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, X509_get_default_cert_dir());
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &SetUpSecureContext);
  return easy;
}

// One request. Send moves the transfer until the answer's head is in; each read moves it until
// bytes are there, and the transfer pauses while the bytes waiting for the caller fill the window.
// A call waits as long as the request keeps moving: the other end takes what is sent, or bytes of
// the answer come that the caller can be given. It fails once nothing has moved for the receive
// time-out, whatever else arrives (an interim head, chunk framing, the secure layer's own
// records); the answer's head has in all a little longer (connecting included).
class cHttpRequest : public cHttpObject {
 public:
  cHttpRequest(std::shared_ptr<cHttpConnection> connection, std::string verb, std::string path, bool secure)
      : m_connection(std::move(connection)), m_verb(std::move(verb)), m_path(std::move(path)), m_secure(secure) {}
  ~cHttpRequest() override;

  BOOL Send(const std::string& headerBlock, const void* body, DWORD bodyLength);
  BOOL Receive() {
    if (!m_sent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    m_received = true;
    return TRUE;
  }
  BOOL Available(DWORD* available) {
    if (!m_received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (!Fill()) return FALSE;
    *available = static_cast<DWORD>(std::min<size_t>(Buffered(), kMaxAnnouncedBytes));
    return TRUE;
  }
  BOOL Read(void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
    if (!m_received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (!Fill()) return FALSE;
    size_t count = std::min<size_t>(Buffered(), bytesToRead);
    if (count) std::memcpy(buffer, m_window.data() + m_readPosition, count);
    m_readPosition += count;
    if (m_readPosition == m_window.size()) {
      m_window.clear();
      m_readPosition = 0;
    }
    if (bytesRead) *bytesRead = static_cast<DWORD>(count);
    return TRUE;
  }
  BOOL Status(DWORD* status) const {
    if (!m_received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    *status = m_status;
    return TRUE;
  }
  // 0 and -1 wait without end, as WinHTTP takes them.
  void SetReceiveTimeout(DWORD milliseconds) {
    m_receiveTimeout = milliseconds == 0 || milliseconds == static_cast<DWORD>(-1)
                           ? Duration::max()
                           : std::chrono::milliseconds(milliseconds);
  }
  BOOL DisableCookies() {
    if (m_sent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    m_keepsCookies = false;
    return TRUE;
  }
  const platform::cHttpFailure& Failure() const { return m_failure; }
  // The handle is closed, perhaps by another thread while this one waits in a call.
  void OnClose() override {
    m_cancelled = true;
    if (CURLM* multi = m_wakeable.load()) curl_multi_wakeup(multi);
  }

 private:
  using Duration = std::chrono::steady_clock::duration;
  using Deadline = std::chrono::steady_clock::time_point;

  static BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
  }
  static size_t OnBody(char* data, size_t size, size_t count, void* request);
  static size_t OnHeader(char* data, size_t size, size_t count, void* request);
  static int OnConnectionReady(void* request, char* peerAddress, char* localAddress, int peerPort, int localPort);
  std::string Url() const;
  curl_slist* HeaderList(const std::string& headerBlock, bool hasBody) const;
  size_t Buffered() const { return m_window.size() - m_readPosition; }
  bool TimedOut() const { return m_failure.timedOut != platform::eHttpWait::None; }
  // The connection the request went out on last; null when it is not known or none was taken.
  const platform::cConnectionTraffic* Current() const { return m_taken.empty() ? nullptr : m_taken.back().get(); }
  // Grows while the request moves: the other end takes what is sent, answer bytes come that the
  // caller can be given.
  uint64_t Progress() const { return (Current() ? Current()->Acknowledged() : 0) + m_answerBytes; }
  // Moves the transfer until ready() holds, the transfer ends, the handle is closed or the call
  // times out: at the deadline, or once connected when the request has moved nothing for the
  // receive time-out.
  template <class Ready>
  void Drive(Ready ready, Deadline deadline);
  // Makes bytes available unless the body is over; false (with the error set) when the transfer
  // broke off, timed out or the handle was closed before any further byte came.
  bool Fill();
  // Why no whole head came: its error, and the wait that ran out when it timed out.
  DWORD HeadError();
  // The transfer library refuses a header line over 100 KiB as if memory had run out, and heads
  // over 300 KiB in all as a failed receive.
  bool HeadTooLarge() const;
  // Tells the proxy's part in a request that failed before it reached its server.
  void NoteProxyFailure();

  std::shared_ptr<cHttpConnection> m_connection;
  std::string m_verb;
  std::string m_path;
  bool m_secure;
  const char* m_proxy = nullptr;  // as ProxyFor gives it
  // How long a call waits while the request moves no byte: none of it taken by the other end, no
  // byte of the answer come that the caller can be given.
  Duration m_receiveTimeout = std::chrono::milliseconds(platform::kDefaultReceiveTimeoutMs);
  bool m_keepsCookies = true;  // in the session's store, which WinHTTP keeps by default
  bool m_sent = false;
  bool m_received = false;
  DWORD m_status = 0;
  std::unique_ptr<cTransfer> m_transfer;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> m_headers{nullptr, &curl_slist_free_all};
  bool m_attached = false;  // the easy handle is in the multi handle
  bool m_done = false;      // the transfer has ended, with m_result
  CURLcode m_result = CURLE_OK;
  bool m_paused = false;
  bool m_headComplete = false;
  bool m_headEnded = false;  // the head coming in last came to its empty line
  long m_answerStatus = 0;  // of the answer whose head is coming in
  bool m_answerMoves = false;  // that answer is a redirect the transfer follows
  cTakenConnections m_taken;
  uint64_t m_answerBytes = 0;  // of heads and bodies that can reach the caller
  bool m_connecting = false;  // a socket was opened since the last connection was taken
  // An answer, or the head of a redirect, began and its connection ended before the head did.
  bool m_answerCutOff = false;
  platform::cHttpFailure m_failure;  // a timed-out wait, a proxy's part
  std::string m_window;     // received, not yet read
  size_t m_readPosition = 0;
  std::atomic<bool> m_cancelled{false};
  std::atomic<CURLM*> m_wakeable{nullptr};
};

cHttpRequest::~cHttpRequest() {
  if (!m_transfer) return;
  m_wakeable = nullptr;
  if (m_attached) curl_multi_remove_handle(m_transfer->multi, m_transfer->easy);
  // A transfer broken off mid-way is not used again.
  if (m_done) m_connection->GiveBack(std::move(m_transfer), std::move(m_taken));
}

size_t cHttpRequest::OnBody(char* data, size_t size, size_t count, void* context) {
  auto* request = static_cast<cHttpRequest*>(context);
  request->m_headComplete = true;
  if (request->Buffered() >= kWindowBytes) {
    request->m_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  try {
    request->m_window.append(data, size * count);
    request->m_answerBytes += size * count;
    return size * count;
  } catch (const std::bad_alloc&) {
    return 0;  // ends the transfer as a failed receive
  }
}

// The head is complete at the empty line of an answer that is neither interim (1xx) nor a
// redirect the transfer goes on to follow.
size_t cHttpRequest::OnHeader(char* data, size_t size, size_t count, void* context) {
  auto* request = static_cast<cHttpRequest*>(context);
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    size_t blank = line.find(' ');
    request->m_answerStatus = blank == std::string::npos ? 0 : std::strtol(line.c_str() + blank + 1, nullptr, 10);
    request->m_answerMoves = false;
    request->m_headEnded = false;
  } else if (line.size() > 9 && platform::EqualNoCase(line.substr(0, 9), "location:")) {
    const long status = request->m_answerStatus;
    request->m_answerMoves = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  } else if (line == "\r\n" || line == "\n") {
    request->m_headEnded = true;
    const bool interim = request->m_answerStatus / 100 == 1;
    if (!interim && !request->m_answerMoves) request->m_headComplete = true;
  }
  // The caller never sees an interim head.
  if (request->m_answerStatus / 100 != 1) request->m_answerBytes += line.size();
  return size * count;
}

// The transfer has a connection and is about to send on it: the first time, after a redirect, or
// once more because the kept connection it went out on ended before an answer. The transfer
// library counts only whole lines of a head as an answer begun, so it would also send once more
// after a status line cut short, and follow a redirect whose head was cut off; the connection's
// own count decides instead, and a redirect is followed only once its head has ended.
int cHttpRequest::OnConnectionReady(void* context, char* peerAddress, char* localAddress, int peerPort, int localPort) {
  auto* request = static_cast<cHttpRequest*>(context);
  const bool again = !request->m_taken.empty() && !request->m_answerMoves;
  const platform::cConnectionTraffic* last = request->Current();
  // A connection whose traffic is unknown counts as one whose answer began.
  const bool answerBegan = again && (!last || last->AnswerBegan());
  const bool redirectCut = request->m_answerMoves && !request->m_headEnded;
  if (answerBegan || redirectCut) {
    request->m_answerCutOff = true;
    return CURL_PREREQFUNC_ABORT;
  }
  request->m_taken.push_back(
      platform::TakeConnection(request->m_transfer->easy, peerAddress, peerPort, localAddress, localPort));
  request->m_connecting = false;
  request->m_answerMoves = false;
  return CURL_PREREQFUNC_OK;
}

std::string cHttpRequest::Url() const {
  const std::string& host = m_connection->Host();
  std::string url = m_secure ? "https://" : "http://";
  url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  url += ":" + std::to_string(m_connection->Port());
  if (m_path.empty() || m_path[0] != '/') url += '/';
  return url + m_path;
}

// The caller's lines as they stand; an empty value takes the form that sends it empty. The
// transfer library's own "Accept", "Expect" and form content type are suppressed.
curl_slist* cHttpRequest::HeaderList(const std::string& headerBlock, bool hasBody) const {
  curl_slist* list = nullptr;
  bool hasAccept = false, hasExpect = false, hasContentType = false;
  size_t start = 0;
  while (start < headerBlock.size()) {
    size_t end = headerBlock.find("\r\n", start);
    if (end == std::string::npos) end = headerBlock.size();
    std::string line = headerBlock.substr(start, end - start);
    start = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = line.substr(0, colon);
    hasAccept |= platform::EqualNoCase(name, "Accept");
    hasExpect |= platform::EqualNoCase(name, "Expect");
    hasContentType |= platform::EqualNoCase(name, "Content-Type");
    if (line.find_first_not_of(" \t", colon + 1) == std::string::npos) line = name + ";";
    list = curl_slist_append(list, line.c_str());
  }
  if (!hasAccept) list = curl_slist_append(list, "Accept:");
  if (!hasExpect) list = curl_slist_append(list, "Expect:");
  if (hasBody && !hasContentType) list = curl_slist_append(list, "Content-Type:");
  return list;
}

template <class Ready>
void cHttpRequest::Drive(Ready ready, Deadline headDeadline) {
  CURLM* multi = m_transfer->multi;
  size_t watched = m_taken.size();
  uint64_t moved = Progress();
  auto lastMove = std::chrono::steady_clock::now();
  while (!ready() && !m_done && !m_cancelled) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      m_done = true;
      m_result = message->data.result;
    }
    if (ready() || m_done || m_cancelled) return;
    const auto now = std::chrono::steady_clock::now();
    const uint64_t movedNow = Progress();
    if (watched != m_taken.size() || movedNow != moved) {
      watched = m_taken.size();
      moved = movedNow;
      lastMove = now;
    }
    // While it connects, the transfer keeps its own time-out.
    const bool connected = !m_taken.empty() && !m_connecting;
    const Deadline silenceEnds =
        connected && m_receiveTimeout != Duration::max() ? lastMove + m_receiveTimeout : Deadline::max();
    if (now >= silenceEnds) {
      m_failure.timedOut = platform::eHttpWait::AnswerByte;
      m_failure.limitMs =
          static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(m_receiveTimeout).count());
      return;
    }
    if (now >= headDeadline) {
      m_failure.timedOut = platform::eHttpWait::AnswerHead;
      m_failure.limitMs = kResponseHeadTimeoutMs;
      return;
    }
    const auto wait = std::min<Duration>(std::min(headDeadline, silenceEnds) - now, kLongestPoll);
    curl_multi_poll(multi, nullptr, 0,
                    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1, nullptr);
  }
}

bool cHttpRequest::Fill() {
  if (Buffered() == 0 && !m_done && !m_cancelled && !TimedOut()) {
    if (m_paused) {
      m_paused = false;
      curl_easy_pause(m_transfer->easy, CURLPAUSE_CONT);
    }
    Drive([this] { return Buffered() > 0; }, Deadline::max());
  }
  if (m_cancelled) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (Buffered() > 0) return true;
  if (TimedOut()) return Fail(ERROR_WINHTTP_TIMEOUT);
  if (m_done && m_result != CURLE_OK) return Fail(ErrorFromTransfer(m_result));
  return true;
}

// A head that broke off is no answer, whatever of it came: the transfer library takes one cut off
// by the end of the connection for whole, or for none when not one line of it came. A redirect
// it refuses to follow (too many, or to a scheme not allowed) is no answer either.
DWORD cHttpRequest::HeadError() {
  if (m_result == CURLE_OPERATION_TIMEDOUT && !TimedOut()) {
    m_failure.timedOut = platform::eHttpWait::Connect;
    m_failure.limitMs = kConnectTimeoutS * 1000;
  }
  if (TimedOut()) return ERROR_WINHTTP_TIMEOUT;
  if (HeadTooLarge()) return ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
  const bool redirectRefused = m_result == CURLE_TOO_MANY_REDIRECTS || m_result == CURLE_UNSUPPORTED_PROTOCOL ||
                               m_result == CURLE_URL_MALFORMAT;
  if (m_answerMoves && m_headEnded && redirectRefused) return ERROR_WINHTTP_REDIRECT_FAILED;
  const bool cutOff = m_answerCutOff || m_result == CURLE_OK ||
                      (m_result == CURLE_GOT_NOTHING && Current() && Current()->AnswerBegan());
  return cutOff ? ERROR_WINHTTP_INVALID_SERVER_RESPONSE : ErrorFromTransfer(m_result);
}

bool cHttpRequest::HeadTooLarge() const {
  // Memory that truly ran out is told as such: the line refused must have come.
  if (m_result == CURLE_OUT_OF_MEMORY) return !m_headEnded && Current() && Current()->Received() > kLongestHeaderLine;
  long headBytes = 0;
  curl_easy_getinfo(m_transfer->easy, CURLINFO_HEADER_SIZE, &headBytes);
  return m_result == CURLE_RECV_ERROR && headBytes > kLongestHeads;
}

// A request fails at its proxy when it ends before it has a connection through it: the proxy
// cannot be reached, or refuses the tunnel, or says nothing.
void cHttpRequest::NoteProxyFailure() {
  if (m_answerCutOff) return;
  CURL* transfer = m_transfer->easy;
  long tunnelStatus = 0;
  curl_easy_getinfo(transfer, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
  const bool tunnelled = tunnelStatus >= 200 && tunnelStatus < 300;
  const bool beforeConnection = !Current() || m_connecting;
  if (tunnelled || (!beforeConnection && m_result != CURLE_COULDNT_RESOLVE_PROXY)) return;
  std::string proxy;
  if (m_proxy && *m_proxy) {
    proxy = m_proxy;
    proxy.erase(0, proxy.find("://") + 3);
  } else if (!m_proxy && tunnelStatus != 0) {  // the environment's proxy answered the tunnel
    char* address = nullptr;
    long port = 0;
    curl_easy_getinfo(transfer, CURLINFO_PRIMARY_IP, &address);
    curl_easy_getinfo(transfer, CURLINFO_PRIMARY_PORT, &port);
    if (address) proxy = std::string(address) + ":" + std::to_string(port);
  }
  m_failure.proxy = proxy;
  m_failure.proxyStatus = static_cast<DWORD>(tunnelStatus);
}

BOOL cHttpRequest::Send(const std::string& headerBlock, const void* body, DWORD bodyLength) {
  if (m_sent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  m_sent = true;
  if (m_cancelled) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  m_transfer = m_connection->TakeTransfer();
  if (!m_transfer) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  bool get = m_verb == "GET" || m_verb == "HEAD";
  m_headers.reset(HeaderList(headerBlock, !get));
  std::string url = Url();
  CURL* transfer = m_transfer->easy;
  curl_easy_setopt(transfer, CURLOPT_URL, url.c_str());
  m_proxy = m_connection->Session().ProxyRules().ProxyFor(m_connection->Host(), m_secure);
  curl_easy_setopt(transfer, CURLOPT_PROXY, m_proxy);
  // Only the automatic mode takes the environment's word on which hosts go direct.
  curl_easy_setopt(transfer, CURLOPT_NOPROXY, m_proxy ? "" : nullptr);
  curl_easy_setopt(transfer, CURLOPT_REDIR_PROTOCOLS_STR, m_secure ? "https" : "http,https");
  // The cookie engine, with the session's store and no file.
  if (m_keepsCookies) curl_easy_setopt(transfer, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(transfer, CURLOPT_HTTPHEADER, m_headers.get());
  curl_easy_setopt(transfer, CURLOPT_WRITEFUNCTION, &cHttpRequest::OnBody);
  curl_easy_setopt(transfer, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(transfer, CURLOPT_HEADERFUNCTION, &cHttpRequest::OnHeader);
  curl_easy_setopt(transfer, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(transfer, CURLOPT_PREREQFUNCTION, &cHttpRequest::OnConnectionReady);
  curl_easy_setopt(transfer, CURLOPT_PREREQDATA, this);
  platform::WatchSockets(transfer, &m_connecting);
  curl_easy_setopt(transfer, CURLOPT_NOBODY, m_verb == "HEAD" ? 1L : 0L);
  curl_easy_setopt(transfer, CURLOPT_CUSTOMREQUEST, get || m_verb == "POST" ? nullptr : m_verb.c_str());
  if (get) {
    if (m_verb == "GET") curl_easy_setopt(transfer, CURLOPT_HTTPGET, 1L);
  } else {
    // A copy: the caller's buffer need not outlive the send.
    curl_easy_setopt(transfer, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
    curl_easy_setopt(transfer, CURLOPT_COPYPOSTFIELDS, body ? body : "");
  }
  if (curl_multi_add_handle(m_transfer->multi, transfer) != CURLM_OK) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  m_attached = true;
  m_wakeable = m_transfer->multi;
  Drive([this] { return m_headComplete; },
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kResponseHeadTimeoutMs));
  if (m_cancelled) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  long status = 0;
  curl_easy_getinfo(transfer, CURLINFO_RESPONSE_CODE, &status);
  // Only a final answer whose head has ended is handed over: never an interim one, nor a
  // redirect that was not followed to its end.
  if (!m_headComplete || status == 0) {
    NoteProxyFailure();
    return Fail(HeadError());
  }
  m_status = static_cast<DWORD>(status);
  return TRUE;
}

template <class T>
std::shared_ptr<T> Lookup(HINTERNET handle) {
  auto object = platform::LookupHandle(handle);
  if (!object) return nullptr;
  auto typed = std::dynamic_pointer_cast<T>(object);
  if (!typed) SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  return typed;
}

}  // namespace

HINTERNET WinHttpOpen(const wchar_t* userAgent, DWORD accessType, const wchar_t* proxyName,
                      const wchar_t* proxyBypass, DWORD flags) {
  bool knownAccess = accessType == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY || accessType == WINHTTP_ACCESS_TYPE_NO_PROXY ||
                     accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY || accessType == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
  if (flags != 0 || !knownAccess) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  InitialiseTransferLibrary();
  auto session = std::make_shared<cHttpSession>(Utf8(userAgent), accessType, Utf8(proxyName), Utf8(proxyBypass));
  if (session->ProxyRules().NamesNoProxy()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!session->Valid()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return platform::RegisterHandle(session);
}

HINTERNET WinHttpConnect(HINTERNET sessionHandle, const wchar_t* serverName, INTERNET_PORT port, DWORD) {
  auto session = Lookup<cHttpSession>(sessionHandle);
  if (!session) return nullptr;
  std::string host = Utf8(serverName);
  if (host.empty() || host.find_first_of("/ \t\r\n") != std::string::npos) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return nullptr;
  }
  auto connection = std::make_shared<cHttpConnection>(session, host, port);
  if (!connection->Valid()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return platform::RegisterHandle(connection);
}

HINTERNET WinHttpOpenRequest(HINTERNET connectionHandle, const wchar_t* verb, const wchar_t* objectName,
                             const wchar_t* version, const wchar_t* referrer, const wchar_t** acceptTypes,
                             DWORD flags) {
  auto connection = Lookup<cHttpConnection>(connectionHandle);
  if (!connection) return nullptr;
  if (version || referrer || acceptTypes || (flags & ~WINHTTP_FLAG_SECURE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string method = verb && *verb ? Utf8(verb) : "GET";
  auto request = std::make_shared<cHttpRequest>(connection, method, Utf8(objectName),
                                                (flags & WINHTTP_FLAG_SECURE) != 0);
  return platform::RegisterHandle(request);
}

BOOL WinHttpSendRequest(HINTERNET requestHandle, const wchar_t* headers, DWORD headersLength,
                        const void* optional, DWORD optionalLength, DWORD totalLength, uintptr_t) {
  auto request = Lookup<cHttpRequest>(requestHandle);
  if (!request) return FALSE;
  if (totalLength != optionalLength) {  // later writes of the body are not part of this stand-in
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string headerBlock;
  if (headers)
    headerBlock = headersLength == static_cast<DWORD>(-1) ? Utf8(headers)
                                                          : WideToUtf8({headers, headersLength});
  return request->Send(headerBlock, optional, optionalLength);
}

BOOL WinHttpReceiveResponse(HINTERNET requestHandle, void*) {
  auto request = Lookup<cHttpRequest>(requestHandle);
  return request ? request->Receive() : FALSE;
}

BOOL WinHttpQueryDataAvailable(HINTERNET requestHandle, DWORD* available) {
  auto request = Lookup<cHttpRequest>(requestHandle);
  if (!request) return FALSE;
  DWORD ignored = 0;
  return request->Available(available ? available : &ignored);
}

BOOL WinHttpReadData(HINTERNET requestHandle, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
  auto request = Lookup<cHttpRequest>(requestHandle);
  return request ? request->Read(buffer, bytesToRead, bytesRead) : FALSE;
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD bufferLength) {
  auto request = Lookup<cHttpRequest>(handle);
  if (!request) return FALSE;
  DWORD value = 0;
  if (!buffer || bufferLength != sizeof value) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memcpy(&value, buffer, sizeof value);
  if (option == WINHTTP_OPTION_RECEIVE_TIMEOUT) {
    request->SetReceiveTimeout(value);
    return TRUE;
  }
  if (option == WINHTTP_OPTION_DISABLE_FEATURE) {
    if (value != WINHTTP_DISABLE_COOKIES) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return request->DisableCookies();
  }
  SetLastError(ERROR_WINHTTP_INVALID_OPTION);
  return FALSE;
}

BOOL WinHttpQueryHeaders(HINTERNET requestHandle, DWORD infoLevel, const wchar_t*, void* buffer,
                         DWORD* bufferLength, DWORD*) {
  auto request = Lookup<cHttpRequest>(requestHandle);
  if (!request) return FALSE;
  if ((infoLevel & ~WINHTTP_QUERY_FLAG_NUMBER) != WINHTTP_QUERY_STATUS_CODE || !bufferLength) {
    SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  DWORD status = 0;
  if (!request->Status(&status)) return FALSE;
  if (infoLevel & WINHTTP_QUERY_FLAG_NUMBER) {
    if (*bufferLength < sizeof(DWORD) || !buffer) {
      *bufferLength = sizeof(DWORD);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buffer, &status, sizeof(DWORD));
    *bufferLength = sizeof(DWORD);
    return TRUE;
  }
  std::wstring text = std::to_wstring(status);
  DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  if (*bufferLength < needed || !buffer) {
    *bufferLength = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), needed);
  *bufferLength = needed - sizeof(wchar_t);
  return TRUE;
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  if (!Lookup<cHttpObject>(handle)) return FALSE;
  return CloseHandle(handle);
}

namespace platform {
std::string TrustedCaFile() { return StateFolder() + "/trusted-ca.pem"; }

cHttpFailure HttpFailure(HINTERNET requestHandle) {
  auto request = Lookup<cHttpRequest>(requestHandle);
  return request ? request->Failure() : cHttpFailure();
}
}  // namespace platform
