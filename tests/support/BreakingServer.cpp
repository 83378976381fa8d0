#include "tests/support/BreakingServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "tests/support/LoopbackSocket.h"
#include "tests/support/TestCertificateAuthority.h"

namespace {

constexpr int kPollMs = 50;
// How long a connection idles before the server times it out, as a balancer with a short idle
// time-out does.
constexpr int kIdleMs = 200;
// The pace of what a server sends that is no answer, for a minute at most: a client that does not
// end its wait fails a test rather than hanging it.
constexpr auto kKeepWaitingPause = std::chrono::milliseconds(100);
constexpr int kKeepWaitingUnits = 600;

constexpr char kTimeOut[] = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr char kProcessing[] = "HTTP/1.1 102 Processing\r\n\r\n";

}  // namespace

// One accepted connection, plain or over TLS.
class cBreakingServer::cServed {
 public:
  cServed(int socket, SSL_CTX* tls) : m_Socket(socket) {
    if (!tls) return;
    // Reads over TLS wait a short while at a time, so a stop is seen.
    const timeval wait{0, kPollMs * 1000};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    m_Tls = SSL_new(tls);
    SSL_set_fd(m_Tls, socket);
  }
  ~cServed() {
    if (m_Tls) SSL_free(m_Tls);
    close(m_Socket);
  }
  cServed(const cServed&) = delete;
  cServed& operator=(const cServed&) = delete;

  std::string ReceiveRequest(const std::atomic<bool>& stopping) {
    if (!m_Tls) return ::ReceiveRequest(m_Socket, &stopping);
    while (!m_Handshaken && !stopping) {
      const int accepted = SSL_accept(m_Tls);
      if (accepted != 1 && SSL_get_error(m_Tls, accepted) != SSL_ERROR_WANT_READ) return {};
      m_Handshaken = accepted == 1;
    }
    return ::ReceiveRequest(
        [this](char* buffer, size_t size) -> ssize_t {
          const int count = SSL_read(m_Tls, buffer, static_cast<int>(size));
          if (count > 0) return count;
          return SSL_get_error(m_Tls, count) == SSL_ERROR_WANT_READ ? -1 : 0;
        },
        &stopping);
  }
  bool Send(const std::string& data) {
    if (!m_Tls) return SendAll(m_Socket, data);
    return SSL_write(m_Tls, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  // A TLS 1.3 session ticket; nothing over plain HTTP.
  bool SendTicket() { return !m_Tls || (SSL_new_session_ticket(m_Tls) == 1 && SSL_do_handshake(m_Tls) == 1); }
  // Whether nothing came from the client for that long.
  bool Idle(int milliseconds) {
    if (m_Tls && SSL_pending(m_Tls) > 0) return false;
    pollfd waiting{m_Socket, POLLIN, 0};
    return poll(&waiting, 1, milliseconds) == 0;
  }
  // Whether the client has ended the connection.
  bool ClientGone() {
    pollfd waiting{m_Socket, POLLRDHUP, 0};
    return poll(&waiting, 1, 0) != 0;
  }
  // The end of the connection: a reset as it closes, or its orderly end now (over TLS with
  // close_notify first, unless bare).
  void End(bool reset, bool bare) {
    if (reset) {
      const linger abort{1, 0};  // closing sends a reset, not the end of the stream
      setsockopt(m_Socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      return;
    }
    if (m_Tls && !bare) SSL_shutdown(m_Tls);
    shutdown(m_Socket, SHUT_WR);
  }

 private:
  int m_Socket;
  SSL* m_Tls = nullptr;
  bool m_Handshaken = false;
};

cBreakingServer::cBreakingServer(std::vector<eAct> acts, std::string answerBody,
                                 const cTestCertificateAuthority* authority)
    : m_Acts(std::move(acts)), m_AnswerBody(std::move(answerBody)) {
  if (authority) {
    m_Tls = SSL_CTX_new(TLS_server_method());
    if (!m_Tls || SSL_CTX_use_certificate_chain_file(m_Tls, authority->ServerCertificateFile().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_Tls, authority->ServerKeyFile().c_str(), SSL_FILETYPE_PEM) != 1)
      return;
  }
  m_Listener = BindLoopback(m_Port);
  if (m_Listener >= 0 && listen(m_Listener, 16) != 0) {
    close(m_Listener);
    m_Listener = -1;
  }
  if (m_Listener < 0) return;
  m_Acceptor = std::thread([this] {
    while (!m_Stopping) {
      pollfd waiting{m_Listener, POLLIN, 0};
      if (poll(&waiting, 1, kPollMs) <= 0) continue;
      const int client = accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++m_Connections;
      std::lock_guard<std::mutex> guard(m_Lock);
      m_Served.emplace_back([this, client] { Serve(client); });
    }
  });
}

cBreakingServer::~cBreakingServer() {
  m_Stopping = true;
  if (m_Acceptor.joinable()) m_Acceptor.join();
  for (std::thread& served : m_Served) served.join();
  if (m_Listener >= 0) close(m_Listener);
  SSL_CTX_free(m_Tls);
}

std::vector<std::string> cBreakingServer::Requests() const {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Requests;
}

cBreakingServer::eAct cBreakingServer::NextAct() {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Acts[std::min(m_ActsUsed++, m_Acts.size() - 1)];
}

std::string cBreakingServer::Answer(eAct act) const {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(m_AnswerBody.size()) + "\r\n\r\n";
  switch (act) {
    case eAct::Answer:
    case eAct::AnswerThenTimeOut: return head + m_AnswerBody;
    case eAct::CutStatusLine: return "HTTP/1.1 20";
    case eAct::HalfHead: return "HTTP/1.1 200 OK\r\nContent-Le";
    case eAct::CutBody: return head + m_AnswerBody.substr(0, m_AnswerBody.size() / 2);
    case eAct::TicketsAfterBodyBegan: return head + m_AnswerBody.substr(0, 5);
    case eAct::EndlessChunkSize:
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" +
             m_AnswerBody.substr(0, 5) + "\r\n5;";
    case eAct::ProcessingForever: return kProcessing;
    case eAct::Reset:
    case eAct::Hangup:
    case eAct::TicketsOnly: break;
  }
  return {};
}

void cBreakingServer::KeepWaiting(cServed& connection, eAct act) const {
  for (int unit = 0; unit < kKeepWaitingUnits && !m_Stopping && !connection.ClientGone(); ++unit) {
    std::this_thread::sleep_for(kKeepWaitingPause);
    const bool sent = act == eAct::EndlessChunkSize    ? connection.Send("x")
                      : act == eAct::ProcessingForever ? connection.Send(kProcessing)
                                                       : connection.SendTicket();
    if (!sent) return;
  }
}

void cBreakingServer::Serve(int client) {
  cServed connection(client, m_Tls);
  for (;;) {
    const std::string request = connection.ReceiveRequest(m_Stopping);
    if (request.empty()) return;
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      m_Requests.push_back(request);
    }
    const eAct act = NextAct();
    const std::string answer = Answer(act);
    if (!answer.empty() && !connection.Send(answer)) return;
    switch (act) {
      case eAct::Answer: continue;
      case eAct::AnswerThenTimeOut:
        // A request that comes first finds the connection open.
        if (!connection.Idle(kIdleMs) || m_Stopping) continue;
        connection.Send(kTimeOut);
        connection.End(false, m_BareEnds);
        ++m_IdleTimeOuts;
        return;
      case eAct::TicketsOnly:
      case eAct::TicketsAfterBodyBegan:
      case eAct::EndlessChunkSize:
      case eAct::ProcessingForever: KeepWaiting(connection, act); break;
      case eAct::Reset:
      case eAct::Hangup:
      case eAct::CutStatusLine:
      case eAct::HalfHead:
      case eAct::CutBody: break;
    }
    connection.End(act == eAct::Reset, m_BareEnds);
    return;
  }
}
