// The WinHTTP stand-in against the fake servers: trust, what goes on the wire, proxies, cookies,
// redirects, kept connections, broken transfers and waits that nothing but their limit ends.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "common/AnswerLimits.h"
#include "platform/Clock.h"
#include "platform/Http.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/BreakingServer.h"
#include "tests/support/FakeHttpServer.h"
#include "tests/support/FakeProxy.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/OneShotServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/WaitUntil.h"

namespace {

struct cHandle {
  // Owns one handle and closes it on destruction. A null handle, from an open that failed, is left
  // alone, and copying is deleted so no handle is closed twice.
  explicit cHandle(HINTERNET value) : handle(value) {}
  ~cHandle() {
    if (handle) WinHttpCloseHandle(handle);
  }
  cHandle(const cHandle&) = delete;
  cHandle& operator=(const cHandle&) = delete;
  HINTERNET handle;
};

struct cExchange {
  // sent is false when opening, sending or receiving the head failed. In that case status stays 0
  // and body stays empty.
  bool sent = false;
  DWORD sendError = 0;
  DWORD status = 0;
  std::string body;
  DWORD readError = 0;  // the error that ended the body, 0 at its regular end
  platform::cHttpFailure failure;  // of the send or the read that failed
};

// Sets options of a request before it is sent.
using cPrepare = std::function<void(HINTERNET request)>;

// One request on a connection handle, its body read to its end or to the error that ends it.
cExchange Exchange(HINTERNET connection, bool secure, const wchar_t* verb, const std::wstring& path,
                   const std::wstring& headers = L"", const std::string& body = "", const cPrepare& prepare = nullptr) {
  cExchange exchange;
  cHandle request(WinHttpOpenRequest(connection, verb, path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  // A request that cannot be opened comes back unsent, with sendError still 0.
  if (!request.handle) return exchange;
  // Options are applied before the send, so a receive time-out set here covers the wait for the
  // head as well as for the body.
  if (prepare) prepare(request.handle);
  // The body goes as optional data with its own size as the total length, so all of it is sent in
  // this one call and nothing is written later.
  exchange.sent = WinHttpSendRequest(request.handle, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                     static_cast<DWORD>(headers.size()), body.data(), static_cast<DWORD>(body.size()),
                                     static_cast<DWORD>(body.size()), 0) &&
                  WinHttpReceiveResponse(request.handle, nullptr);
  if (!exchange.sent) {
    // The error is read at once, before another call can overwrite it. The failure details are
    // taken while the request handle is still open.
    exchange.sendError = GetLastError();
    exchange.failure = platform::HttpFailure(request.handle);
    return exchange;
  }
  DWORD size = sizeof exchange.status;
  // With the number flag, the status code comes back as a DWORD written straight into
  // exchange.status.
  WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                      &exchange.status, &size, WINHTTP_NO_HEADER_INDEX);
  DWORD available = 0;
  while (true) {
    // A failing query ends the loop, keeping its error and the body received so far, for example
    // "hello" from an answer that promised 100 bytes.
    if (!WinHttpQueryDataAvailable(request.handle, &available)) {
      exchange.readError = GetLastError();
      exchange.failure = platform::HttpFailure(request.handle);
      break;
    }
    // Zero bytes available marks the regular end of the body.
    if (available == 0) break;
    std::string chunk(available, '\0');
    DWORD read = 0;
    // Only the count actually read is appended, so a short read adds no zero bytes.
    WinHttpReadData(request.handle, chunk.data(), available, &read);
    exchange.body.append(chunk.data(), read);
  }
  return exchange;
}

// One request on a connection of its own.
cExchange Fetch(HINTERNET session, int port, bool secure, const wchar_t* verb, const std::wstring& path,
                const std::wstring& headers = L"", const std::string& body = "", const wchar_t* host = L"127.0.0.1",
                const cPrepare& prepare = nullptr) {
  // A connection handle of its own, closed when Fetch returns and after Exchange has already
  // closed the request.
  cHandle connection(WinHttpConnect(session, host, static_cast<INTERNET_PORT>(port), 0));
  return Exchange(connection.handle, secure, verb, path, headers, body, prepare);
}

// Used as a cPrepare, so the time-out applies to that one request only.
void SetReceiveTimeout(HINTERNET request, DWORD milliseconds) {
  EXPECT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &milliseconds, sizeof milliseconds));
}

// Used as a cPrepare. The request neither sends the session's cookies nor stores those its answer
// sets.
void DisableCookies(HINTERNET request) {
  DWORD feature = WINHTTP_DISABLE_COOKIES;
  EXPECT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature));
}

bool EndsWith(const std::string& text, const std::string& end) {
  // The size check comes first so that text.size() - end.size() cannot wrap.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Uses the steady clock, so a change of the wall clock cannot shorten or stretch the measured
// wait.
uint64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

HINTERNET DirectSession() {
  // Opens a session with no proxy and the user agent that the header test expects to find on the
  // wire.
  return WinHttpOpen(L"Varlo Test/1", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

class HttpTest : public cServerTest {
 protected:
  void SetUp() override {
    cServerTest::SetUp();
    ASSERT_TRUE(m_Server.Start());
    // Most tests fetch /hello. A path that is not scripted gets the server's 404 page, as
    // ErrorPagesKeepStatusAndBody shows.
    m_Server.Script("GET", "/hello", cScriptedAnswer{200, "hi", "text/plain"});
  }
  // Given the fixture's authority, this server answers over TLS. A server given nullptr answers
  // plain HTTP.
  cFakeHttpServer m_Server{&m_Authority};
};

TEST_F(HttpTest, TrustsOnlyTheConfiguredAuthority) {
  cTestCertificateAuthority stranger;
  cFakeHttpServer strangerServer(&stranger);
  ASSERT_TRUE(strangerServer.Start());
  strangerServer.Script("GET", "/hello", cScriptedAnswer{200, "hi", "text/plain"});
  cHandle session(DirectSession());

  // A null verb sends GET.
  cExchange trusted = Fetch(session.handle, m_Server.Port(), true, nullptr, L"/hello");
  EXPECT_TRUE(trusted.sent);
  EXPECT_EQ(200u, trusted.status);
  EXPECT_EQ("hi", trusted.body);

  // A certificate from another authority fails the handshake with a secure failure before any
  // request reaches that server.
  cExchange refused = Fetch(session.handle, strangerServer.Port(), true, nullptr, L"/hello");
  EXPECT_FALSE(refused.sent);
  EXPECT_EQ(ERROR_WINHTTP_SECURE_FAILURE, refused.sendError);
  EXPECT_EQ(0u, strangerServer.RequestCount());
}

TEST_F(HttpTest, SendsTheCallersHeadersAndBodyAndNothingMore) {
  cHandle session(DirectSession());
  std::string body(5000, 'x');  // large enough for a client that would ask "Expect: 100-continue"
  cExchange exchange = Fetch(session.handle, m_Server.Port(), true, L"PUT", L"/put",
                             L"Content-Type: application/json\r\nX-Value: 1\r\n", body);
  EXPECT_TRUE(exchange.sent);
  ASSERT_EQ(1u, m_Server.RequestCount());
  cRecordedRequest request = m_Server.Requests()[0];
  EXPECT_EQ("PUT", request.method);
  EXPECT_EQ(body, request.body);
  EXPECT_EQ("application/json", request.Header("Content-Type"));
  EXPECT_EQ("1", request.Header("X-Value"));
  EXPECT_EQ("Varlo Test/1", request.Header("User-Agent"));
  // None of these may be added by the client on its own.
  for (const char* added : {"Accept", "Expect", "Accept-Encoding", "Transfer-Encoding"}) {
    EXPECT_FALSE(request.HasHeader(added)) << added;
  }
}

TEST_F(HttpTest, HeadersGoOutInTheirOrderWithEmptyValuesKept) {
  // The one-shot server keeps the raw head, so order and exact spelling can be checked.
  cOneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(server.Valid());
  cHandle session(DirectSession());
  Fetch(session.handle, server.Port(), false, L"POST", L"/p?b=2&a=1", L"B-First: 1\r\nX-Empty:\r\nA-Last: 2\r\n", "{}");
  std::string head = server.Head();
  EXPECT_EQ(0u, head.find("POST /p?b=2&a=1 HTTP/1.1\r\n")) << head;
  // The headers keep the caller's order, and X-Empty goes out even though its value is empty. The
  // query keeps b before a, Content-Length is the 2 of "{}", and no Content-Type is added.
  size_t first = head.find("B-First: 1\r\n"), empty = head.find("X-Empty:"), last = head.find("A-Last: 2\r\n");
  ASSERT_NE(std::string::npos, empty) << head;
  EXPECT_LT(first, empty);
  EXPECT_LT(empty, last);
  EXPECT_NE(std::string::npos, head.find("Content-Length: 2\r\n"));
  EXPECT_EQ(std::string::npos, head.find("Content-Type")) << head;
}

TEST_F(HttpTest, PathAndQueryGoExactlyAsGiven) {
  cHandle session(DirectSession());
  // The .. is not resolved, %41 is not decoded and + is not turned into a space, so the target
  // reaches the server byte for byte.
  const std::wstring path = L"/a/../b/c?z=1&a=%41&m=a+b&k=";
  Fetch(session.handle, m_Server.Port(), true, nullptr, path);
  ASSERT_EQ(1u, m_Server.RequestCount());
  EXPECT_EQ("/a/../b/c?z=1&a=%41&m=a+b&k=", m_Server.Requests()[0].target);
  EXPECT_EQ("GET", m_Server.Requests()[0].method);
}

TEST_F(HttpTest, ErrorPagesKeepStatusAndBody) {
  cHandle session(DirectSession());
  cExchange exchange = Fetch(session.handle, m_Server.Port(), true, nullptr, L"/missing");
  EXPECT_TRUE(exchange.sent);
  EXPECT_EQ(404u, exchange.status);
  EXPECT_EQ("<html>Not Found</html>", exchange.body);
  // readError 0 shows the 404 body ended regularly rather than through an error.
  EXPECT_EQ(0u, exchange.readError);
}

// A request without cookies neither sends the session's nor keeps those of its answer.
TEST_F(HttpTest, FollowsRedirectsAndKeepsCookiesPerSessionUnlessARequestHasNone) {
  m_Server.Script("GET", "/moved", cScriptedAnswer{302, "", "text/plain", {{"Location", "/hello"}}});
  m_Server.Script("GET", "/login", cScriptedAnswer{200, "in", "text/plain", {{"Set-Cookie", "sid=42; Path=/"}}});
  m_Server.Script("GET", "/track", cScriptedAnswer{200, "in", "text/plain", {{"Set-Cookie", "track=1; Path=/"}}});
  cHandle session(DirectSession());
  // The 302 to /hello is followed, so the caller sees the target's 200 and "hi".
  cExchange redirected = Fetch(session.handle, m_Server.Port(), true, nullptr, L"/moved");
  EXPECT_EQ(200u, redirected.status);
  EXPECT_EQ("hi", redirected.body);

  Fetch(session.handle, m_Server.Port(), true, nullptr, L"/login");
  Fetch(session.handle, m_Server.Port(), true, nullptr, L"/track", L"", "", L"127.0.0.1", &DisableCookies);
  Fetch(session.handle, m_Server.Port(), true, nullptr, L"/hello");
  cHandle otherSession(DirectSession());
  Fetch(otherSession.handle, m_Server.Port(), true, nullptr, L"/hello");
  std::vector<cRecordedRequest> requests = m_Server.Requests();
  // Recorded in order: 0 /moved; 1 /hello through the redirect; 2 /login, which sets sid; 3 /track
  // without cookies, so it has no Cookie header; 4 /hello with sid=42 only, since track=1 was not
  // kept; 5 /hello from a second session, which has no cookies.
  ASSERT_EQ(6u, requests.size());
  EXPECT_FALSE(requests[3].HasHeader("Cookie"));
  EXPECT_EQ("sid=42", requests[4].Header("Cookie"));
  EXPECT_FALSE(requests[5].HasHeader("Cookie"));
}

// A redirect that is not followed (from HTTPS to HTTP, to file://, the eleventh) fails the request:
// its 3xx is no answer to hand over.
TEST_F(HttpTest, ARefusedRedirectFailsTheRequest) {
  cFakeHttpServer plain(nullptr);
  ASSERT_TRUE(plain.Start());
  plain.Script("GET", "/hello", cScriptedAnswer{200, "plain", "text/plain"});
  m_Server.Script("GET", "/down", cScriptedAnswer(302, "", "text/plain", {{"Location", plain.Url("/hello")}}));
  m_Server.Script("GET", "/file", cScriptedAnswer(302, "", "text/plain", {{"Location", "file:///etc/passwd"}}));
  m_Server.Script("POST", "/loop", cScriptedAnswer(307, "", "text/plain", {{"Location", "/loop"}}));
  cHandle session(DirectSession());
  for (const wchar_t* path : {L"/down", L"/file", L"/loop"}) {
    // path[1] is 'l' only for /loop, which goes as POST; /down and /file go as GET.
    cExchange exchange = Fetch(session.handle, m_Server.Port(), true, path[1] == 'l' ? L"POST" : nullptr, path);
    EXPECT_FALSE(exchange.sent) << exchange.status;
    EXPECT_EQ(ERROR_WINHTTP_REDIRECT_FAILED, exchange.sendError);
  }
  EXPECT_EQ(0u, plain.RequestCount());
  // /down and /file get one request each, and /loop gets eleven: the first plus ten follows before
  // the eleventh redirect is refused. The plain server gets no request at all.
  EXPECT_EQ(2u + 11u, m_Server.RequestCount()) << "the loop followed ten times";
}

TEST_F(HttpTest, PlainHttpWithoutTheSecureFlag) {
  cFakeHttpServer plain(nullptr);
  ASSERT_TRUE(plain.Start());
  plain.Script("GET", "/hello", cScriptedAnswer{200, "plain", "text/plain"});
  cHandle session(DirectSession());
  // Without WINHTTP_FLAG_SECURE the request goes as plain HTTP.
  cExchange exchange = Fetch(session.handle, plain.Port(), false, nullptr, L"/hello");
  EXPECT_EQ(200u, exchange.status);
  EXPECT_EQ("plain", exchange.body);
}

TEST_F(HttpTest, RequestsOfOneConnectionHandleShareOneKeptConnection) {
  cHandle session(DirectSession());
  cHandle connection(WinHttpConnect(session.handle, L"127.0.0.1", static_cast<INTERNET_PORT>(m_Server.Port()), 0));
  for (int i = 0; i < 3; ++i) {
    cHandle request(WinHttpOpenRequest(connection.handle, nullptr, L"/hello", nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    ASSERT_TRUE(WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0) &&
                WinHttpReceiveResponse(request.handle, nullptr));
    // Four bytes hold the whole two-byte "hi", so each answer is read to its end before the next
    // request goes out.
    char answer[4] = {};
    DWORD read = 0;
    EXPECT_TRUE(WinHttpReadData(request.handle, answer, sizeof answer, &read));
  }
  EXPECT_EQ(3u, m_Server.RequestCount());
  // Three requests arrive over one accepted connection.
  EXPECT_EQ(1u, m_Server.AcceptedConnections());
}

// Each request after the first goes out on the kept connection that the server closed while it was
// idle, and is sent again on a new one.
TEST_F(HttpTest, EveryRequestOnOneConnectionArrivesAfterTheServerClosedItWhileIdle) {
  cFakeHttpServer closing(&m_Authority);
  closing.LimitConnections(1, 1000);
  ASSERT_TRUE(closing.Start());
  closing.Script("POST", "/upload", cScriptedAnswer{200, "taken", "text/plain"});
  cHandle session(DirectSession());
  cHandle connection(WinHttpConnect(session.handle, L"127.0.0.1", static_cast<INTERNET_PORT>(closing.Port()), 0));
  constexpr int kRequests = 50;
  for (int i = 0; i < kRequests; ++i) {
    // The loop waits until the server has no connection open, so each request after the first
    // finds its kept connection already closed by the server.
    ASSERT_TRUE(WaitUntil(kLongWaitMs, [&] { return closing.OpenConnections() == 0; }));
    cHandle request(WinHttpOpenRequest(connection.handle, L"POST", L"/upload", nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    // The body numbers the request, so the record below shows each one arrived once and in order,
    // with none lost or doubled by the resend.
    const std::string body = std::to_string(i);
    ASSERT_TRUE(WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body.data(),
                                   static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) &&
                WinHttpReceiveResponse(request.handle, nullptr))
        << "request " << i + 1 << ": " << GetLastError();
    char answer[16] = {};
    DWORD read = 0;
    EXPECT_TRUE(WinHttpReadData(request.handle, answer, sizeof answer, &read));
    EXPECT_EQ("taken", std::string(answer, read));
  }
  const std::vector<cRecordedRequest> requests = closing.Requests();
  ASSERT_EQ(static_cast<size_t>(kRequests), requests.size());
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(std::to_string(i), requests[i].body);
  // One accepted connection per request, since every request after the first was sent again on a
  // fresh one.
  EXPECT_EQ(static_cast<size_t>(kRequests), closing.AcceptedConnections());
}

// A server or balancer that times out an idle kept connection with an unsolicited 408 and closes
// it (over TLS with close_notify or a bare FIN, or over plain HTTP): the next request of the
// connection handle goes out once, on a new connection, and gets the server's answer.
TEST_F(HttpTest, AKeptConnectionThatTheServerTimedOutIsNotUsedForTheNextRequest) {
  struct cCase {
    const char* name;
    bool secure;
    bool bare;
  } cases[] = {{"TLS, close_notify", true, false}, {"TLS, bare FIN", true, true}, {"plain HTTP", false, true}};
  const std::string answer = R"({"returnCode":"0"})";
  cHandle session(DirectSession());
  for (const cCase& test : cases) {
    SCOPED_TRACE(test.name);
    cBreakingServer server({cBreakingServer::eAct::AnswerThenTimeOut}, answer, test.secure ? &m_Authority : nullptr);
    ASSERT_TRUE(server.Valid());
    // Ends the connection with a bare FIN instead of close_notify. Plain HTTP has no close_notify
    // to send.
    if (test.bare) server.EndWithoutCloseNotify();
    cHandle connection(WinHttpConnect(session.handle, L"127.0.0.1", static_cast<INTERNET_PORT>(server.Port()), 0));
    // Before the first request both counts are 0. Before the second, the server must have timed
    // out the connection the first one left.
    for (const char* body : {"first", "second"}) {
      // Each request comes after the server timed out the connection that the one before left.
      ASSERT_TRUE(WaitUntil(kLongWaitMs, [&] { return server.IdleTimeOuts() == server.Connections(); }));
      cExchange exchange = Exchange(connection.handle, test.secure, L"POST", L"/upload", L"", body);
      EXPECT_EQ(200u, exchange.status) << body;
      EXPECT_EQ(answer, exchange.body) << body;
    }
    const std::vector<std::string> requests = server.Requests();
    // Exactly two requests with each body once, over two connections. This shows the second
    // request was not first sent on the timed-out connection and then resent.
    ASSERT_EQ(2u, requests.size());
    EXPECT_TRUE(EndsWith(requests[0], "first")) << requests[0];
    EXPECT_TRUE(EndsWith(requests[1], "second")) << requests[1];
    EXPECT_EQ(2u, server.Connections());
  }
}

TEST_F(HttpTest, RefusedConnectionFailsTheSend) {
  cRefusingPort refusing;
  cHandle session(DirectSession());
  cExchange exchange = Fetch(session.handle, refusing.Port(), true, nullptr, L"/hello");
  EXPECT_FALSE(exchange.sent);
  EXPECT_EQ(ERROR_WINHTTP_CANNOT_CONNECT, exchange.sendError);
}

TEST_F(HttpTest, NamedProxyCarriesRequestsExceptForBypassedHosts) {
  cFakeProxy proxy;
  ASSERT_TRUE(proxy.Start());
  const std::string address = proxy.Address();
  const std::wstring proxyName(address.begin(), address.end());
  struct cCase {
    const wchar_t* proxyList;  // "%" stands for the proxy's address
    const wchar_t* bypass;
    const wchar_t* host;
    bool throughProxy;
  } cases[] = {
      {L"%", nullptr, L"127.0.0.1", true},
      {L"https=%", nullptr, L"127.0.0.1", true},
      {L"http=127.0.0.1:1;https=%", nullptr, L"localhost", true},
      {L"%", L"*.example.test;127.0.0.*", L"127.0.0.1", false},
      {L"%", L"<local>", L"localhost", false},
      {L"%", L"<local>", L"127.0.0.1", true},
      {L"%", L"LOCALHOST", L"localhost", false},
  };
  for (const cCase& test : cases) {
    std::wstring list = test.proxyList;
    // Each list holds one %, which is replaced by the proxy's address.
    list.replace(list.find(L'%'), 1, proxyName);
    size_t before = proxy.RequestLines().size();
    // A new session per case, since the proxy list and bypass are given when the session opens.
    cHandle session(WinHttpOpen(L"Varlo Test/1", WINHTTP_ACCESS_TYPE_NAMED_PROXY, list.c_str(), test.bypass, 0));
    cExchange exchange = Fetch(session.handle, m_Server.Port(), true, nullptr, L"/hello", L"", "", test.host);
    // The answer is "hi" either way. Through the proxy it comes over a tunnel; otherwise it comes
    // straight from the server.
    EXPECT_EQ("hi", exchange.body) << std::string(list.begin(), list.end());
    std::vector<std::string> lines = proxy.RequestLines();
    EXPECT_EQ(test.throughProxy ? before + 1 : before, lines.size()) << std::string(list.begin(), list.end());
    // A proxied request adds exactly one line: a CONNECT to the host as given, with the server's
    // port.
    if (test.throughProxy && lines.size() > before) {
      std::string host(test.host, test.host + std::wcslen(test.host));
      EXPECT_EQ("CONNECT " + host + ":" + std::to_string(m_Server.Port()) + " HTTP/1.1", lines.back());
    }
  }
}

// The environment stands in for the system's automatic proxy settings, its list of hosts that go
// direct included.
TEST_F(HttpTest, AutomaticModeTakesTheEnvironmentsProxy) {
  cFakeProxy proxy;
  ASSERT_TRUE(proxy.Start());
  // The proxy for HTTPS is taken from https_proxy.
  cScopedEnvironment environment({{"https_proxy", "http://" + proxy.Address()}});
  cHandle session(WinHttpOpen(L"Varlo Test/1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  EXPECT_EQ("hi", Fetch(session.handle, m_Server.Port(), true, nullptr, L"/hello").body);
  EXPECT_EQ(1u, proxy.RequestLines().size());
  // Setting no_proxy afterwards still sends the same session's next request direct, so the proxy's
  // count stays at 1. The environment is therefore read per request, not when the session opened.
  cScopedEnvironment direct({{"no_proxy", "127.0.0.1"}});
  EXPECT_EQ("hi", Fetch(session.handle, m_Server.Port(), true, nullptr, L"/hello").body);
  EXPECT_EQ(1u, proxy.RequestLines().size());
}

// A server that hangs up within its answer: within the head, there is no answer (the transfer
// library would take a head cut off so for whole, and follow a redirect whose head was cut off);
// within the body, what came stays readable. A head beyond the bounds is no answer either.
TEST_F(HttpTest, AnAnswerCutOffByTheEndOfTheConnectionOrWithAHeadTooLarge) {
  std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
  // 320 headers of over a thousand bytes each make a head of over 320 KB, even though no single
  // header is large.
  for (int header = 0; header < 320; ++header)
    manyHeaders += "X-" + std::to_string(header) + ": " + std::string(1000, 'h') + "\r\n";
  struct cCase {
    std::string answer;
    bool sent;
    DWORD error;  // of the send, or of the read after the body received
    const char* body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Le", false, ERROR_WINHTTP_INVALID_SERVER_RESPONSE, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", true, ERROR_WINHTTP_CONNECTION_ERROR, "hello"},
      {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere\r\nContent-Le", false,
       ERROR_WINHTTP_INVALID_SERVER_RESPONSE, ""},
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(110 * 1024, 'l') + "\r\nContent-Length: 0\r\n\r\n", false,
       ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, ""},
      {manyHeaders + "Content-Length: 0\r\n\r\n", false, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, ""},
  };
  cHandle session(DirectSession());
  // The cases in turn: a head cut inside a header name is no answer; a body cut after 5 of 100
  // bytes counts as sent, with those 5 bytes readable and a connection error; a redirect whose
  // head is cut is neither followed nor answered; a single 110 KiB header and a head of many
  // headers both overflow.
  for (const cCase& test : cases) {
    SCOPED_TRACE(test.answer.substr(0, 60));
    // A new one-shot server per case, each giving its scripted bytes to one connection.
    cOneShotServer server(test.answer);
    ASSERT_TRUE(server.Valid());
    cExchange exchange = Fetch(session.handle, server.Port(), false, L"POST", L"/cut", L"", "{}");
    EXPECT_EQ(test.sent, exchange.sent);
    // The expected error is compared with the read's error when the head arrived, and with the
    // send's error when it did not.
    EXPECT_EQ(test.error, test.sent ? exchange.readError : exchange.sendError);
    EXPECT_EQ(test.body, exchange.body);
  }
}

// A server that keeps a request waiting with what never reaches the caller: TLS session tickets
// before the head or once the body began, interim heads, a chunk-size line without end. The wait
// ends at the request's receive time-out, not before, and says so.
TEST_F(HttpTest, AWaitEndsAtTheReceiveTimeOutWhateverElseArrives) {
  using eAct = cBreakingServer::eAct;
  // A one-second receive time-out, which each case must last at least.
  constexpr DWORD kTimeOutMs = 1000;
  struct cCase {
    const char* name;
    eAct act;
    bool secure;
    const char* body;  // what the caller reads before the wait that times out; null: the send's wait
  } cases[] = {
      {"tickets, no head", eAct::TicketsOnly, true, nullptr},
      {"102 over TLS", eAct::ProcessingForever, true, nullptr},
      {"102 over plain HTTP", eAct::ProcessingForever, false, nullptr},
      {"tickets in the body", eAct::TicketsAfterBodyBegan, true, "{\"ret"},
      {"chunk size over TLS", eAct::EndlessChunkSize, true, "{\"ret"},
      {"chunk size over plain HTTP", eAct::EndlessChunkSize, false, "{\"ret"},
  };
  cHandle session(DirectSession());
  // Cases with a null body wait in the send for a head that does not come. Cases with {"ret get
  // the head and five body bytes, then wait in the read.
  for (const cCase& test : cases) {
    SCOPED_TRACE(test.name);
    cBreakingServer server({test.act}, R"({"returnCode":"0"})", test.secure ? &m_Authority : nullptr);
    ASSERT_TRUE(server.Valid());
    const auto start = std::chrono::steady_clock::now();
    cExchange exchange = Fetch(session.handle, server.Port(), test.secure, nullptr, L"/wait", L"", "", L"127.0.0.1",
                               [&](HINTERNET request) { SetReceiveTimeout(request, kTimeOutMs); });
    // The wait lasts at least the time-out, so whatever the server keeps sending does not end it
    // early.
    EXPECT_GE(MillisecondsSince(start), kTimeOutMs);
    EXPECT_EQ(test.body != nullptr, exchange.sent);
    EXPECT_EQ(ERROR_WINHTTP_TIMEOUT, exchange.sent ? exchange.readError : exchange.sendError);
    // The failure names the wait that timed out (for the next byte of the answer) and the limit it
    // had, 1000 ms.
    EXPECT_EQ(platform::eHttpWait::AnswerByte, exchange.failure.timedOut);
    EXPECT_EQ(kTimeOutMs, exchange.failure.limitMs);
    EXPECT_EQ(test.body ? test.body : "", exchange.body);
  }
}

// The answer's time limit ends a wait for bytes that the receive time-out does not, at the limit
// and not before.
TEST_F(HttpTest, AnAnswersTimeLimitEndsTheWaitForItsNextBytes) {
  using eAct = cBreakingServer::eAct;
  // No receive time-out is set in this test, so only the answer limit passed to ReadAnswer ends
  // these waits.
  constexpr cAnswerLimit kLimit{4096, 3000};
  cHandle session(DirectSession());
  for (const auto& [act, secure] :
       {std::pair{eAct::TicketsAfterBodyBegan, true}, std::pair{eAct::EndlessChunkSize, false}}) {
    SCOPED_TRACE(secure ? "tickets in the body" : "chunk size");
    cBreakingServer server({act}, R"({"returnCode":"0"})", secure ? &m_Authority : nullptr);
    ASSERT_TRUE(server.Valid());
    cHandle connection(WinHttpConnect(session.handle, L"127.0.0.1", static_cast<INTERNET_PORT>(server.Port()), 0));
    cHandle request(WinHttpOpenRequest(connection.handle, nullptr, L"/wait", nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    ASSERT_TRUE(WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0) &&
                WinHttpReceiveResponse(request.handle, nullptr));
    // Counted from the head, so that a slow handshake does not use up the limit.
    const uint64_t openedMs = platform::Clock().TickMs();
    std::string body;
    // The sink appends each piece and returns true to ask for more. The read must end TooSlow,
    // keeping the five bytes that came.
    const eAnswerEnd end = ReadAnswer(request.handle, kLimit, openedMs, [&body](const char* data, uint32_t count) {
      body.append(data, count);
      return true;
    });
    EXPECT_EQ(eAnswerEnd::TooSlow, end);
    // An elapsed time past the limit shows the wait was not cut short.
    EXPECT_GT(platform::Clock().TickMs() - openedMs, kLimit.timeLimitMs);
    EXPECT_EQ("{\"ret", body);
  }
}

TEST_F(HttpTest, AnEndlessBodyIsReceivedOnlyAsFarAsItIsRead) {
  // An answer that starts with { and then repeats 0, without end.
  m_Server.Script("GET", "/endless", cScriptedAnswer::Endless("{", "0,"));
  cHandle session(DirectSession());
  cHandle connection(WinHttpConnect(session.handle, L"127.0.0.1", static_cast<INTERNET_PORT>(m_Server.Port()), 0));
  cHandle request(WinHttpOpenRequest(connection.handle, nullptr, L"/endless", nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  ASSERT_TRUE(WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(request.handle, nullptr));
  std::string body;
  DWORD available = 0;
  // The loop stops once a million bytes are read, and each query may report at most 64 KiB. The
  // request handle is then closed while the server is still sending.
  while (body.size() < 1000000 && WinHttpQueryDataAvailable(request.handle, &available) && available > 0) {
    EXPECT_LE(available, 64u * 1024u);
    std::string chunk(available, '\0');
    DWORD read = 0;
    ASSERT_TRUE(WinHttpReadData(request.handle, chunk.data(), available, &read));
    body.append(chunk.data(), read);
  }
  EXPECT_GE(body.size(), 1000000u);
  // The body starts with the head unit and continues with the repeated one.
  EXPECT_EQ("{0,0,", body.substr(0, 5));
}

// The closing thread ends a call that waits for an answer's head, and one that waits for its body.
TEST_F(HttpTest, ClosingARequestFromAnotherThreadEndsTheCallThatWaitsOnIt) {
  // A port that takes connections but does not answer them, so the send waits for a head.
  cSilentPort silent;
  ASSERT_TRUE(silent.Listening());
  m_Server.Script("GET", "/drip", cScriptedAnswer::Dripping("", "."));
  struct cCase {
    int port;
    bool secure;
    const wchar_t* path;
    bool waitsForBody;
  } cases[] = {{silent.Port(), false, L"/silent", false}, {m_Server.Port(), true, L"/drip", true}};
  cHandle session(DirectSession());
  for (const cCase& test : cases) {
    cHandle connection(WinHttpConnect(session.handle, L"127.0.0.1", static_cast<INTERNET_PORT>(test.port), 0));
    // A raw handle rather than a cHandle, because the main thread closes it below and a second
    // close on scope exit would hit an already closed handle.
    HINTERNET request = WinHttpOpenRequest(connection.handle, nullptr, test.path, nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, test.secure ? WINHTTP_FLAG_SECURE : 0);
    std::atomic<bool> done{false};
    bool succeeded = true;
    DWORD error = 0;
    // succeeded and error are written by the caller thread and read only after join. done is
    // atomic because it is polled.
    std::thread caller([&] {
      succeeded = WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0) &&
                  WinHttpReceiveResponse(request, nullptr);
      std::string chunk(16, '\0');
      DWORD read = 0;
      // The drip's bytes come one at a time; the call that waits for one after them is the one closed.
      while (succeeded && test.waitsForBody) succeeded = WinHttpReadData(request, chunk.data(), 16, &read);
      error = GetLastError();
      done = true;
    });
    // The close comes only once the call is waiting: when the drip server has the request, or when
    // the silent port has the connection.
    if (test.secure) {
      EXPECT_TRUE(WaitUntil(20000, [&] { return m_Server.RequestCount() > 0; }));
    } else {
      EXPECT_TRUE(silent.AwaitConnection(20000)) << "no connection came";
    }
    // Closing from this thread must wake the call that waits on the handle.
    EXPECT_TRUE(WinHttpCloseHandle(request));
    EXPECT_TRUE(WaitUntil(20000, [&] { return done.load(); })) << "the call still waits";
    caller.join();
    EXPECT_FALSE(succeeded);
    // Either code counts as the call having been ended by the close.
    EXPECT_TRUE(error == ERROR_WINHTTP_OPERATION_CANCELLED || error == ERROR_INVALID_HANDLE) << error;
  }
}

TEST(HttpHandles, RefuseMisuse) {
  // A named proxy list that names no proxy never turns into going direct.
  EXPECT_EQ(nullptr, WinHttpOpen(L"x", WINHTTP_ACCESS_TYPE_NAMED_PROXY, nullptr, nullptr, 0));
  // Empty, blank or separator-only lists name no proxy and are refused with
  // ERROR_INVALID_PARAMETER.
  for (const wchar_t* list : {L"", L" ", L" ; ;"}) {
    EXPECT_EQ(nullptr, WinHttpOpen(L"x", WINHTTP_ACCESS_TYPE_NAMED_PROXY, list, nullptr, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
  // A missing session or an empty host gives no connection handle.
  EXPECT_EQ(nullptr, WinHttpConnect(nullptr, L"127.0.0.1", 80, 0));
  cHandle session(DirectSession());
  EXPECT_EQ(nullptr, WinHttpConnect(session.handle, L"", 80, 0));
  // A session is not a connection, nor a request.
  EXPECT_EQ(nullptr, WinHttpOpenRequest(session.handle, nullptr, L"/", nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, GetLastError());
  // The receive time-out belongs to requests, so a session refuses it as the wrong handle type.
  DWORD milliseconds = 1000;
  EXPECT_FALSE(WinHttpSetOption(session.handle, WINHTTP_OPTION_RECEIVE_TIMEOUT, &milliseconds, sizeof milliseconds));
  EXPECT_EQ(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, GetLastError());
  // Port 80 is only named here. Nothing is sent, so nothing needs to listen there.
  cHandle connection(WinHttpConnect(session.handle, L"127.0.0.1", 80, 0));
  cHandle request(WinHttpOpenRequest(connection.handle, nullptr, L"/", nullptr, nullptr, nullptr, 0));
  // A size of 2 is too small for the DWORD and is refused as an invalid parameter.
  EXPECT_FALSE(WinHttpSetOption(request.handle, WINHTTP_OPTION_RECEIVE_TIMEOUT, &milliseconds, 2));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  // An option number the code does not know is refused with ERROR_WINHTTP_INVALID_OPTION.
  EXPECT_FALSE(WinHttpSetOption(request.handle, 99999, &milliseconds, sizeof milliseconds));
  EXPECT_EQ(ERROR_WINHTTP_INVALID_OPTION, GetLastError());
  // Closing a null handle fails.
  EXPECT_FALSE(WinHttpCloseHandle(nullptr));
}

}  // namespace
