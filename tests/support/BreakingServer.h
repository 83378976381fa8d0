#pragma once
// A raw HTTP server on 127.0.0.1, plain or over TLS, that breaks its answers on cue: each request
// it reads whole is met by the next act of its script (the last one repeats): a whole answer on a
// connection kept open, one of the ways a server or the network breaks off, or one that keeps a
// client waiting while it sends what is no answer. For what a client does then. Over TLS a
// connection it ends on purpose ends with a close_notify alert, unless told to end them bare.
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class cTestCertificateAuthority;

class cBreakingServer {
 public:
  enum class eAct {
    Answer,         // the whole answer; the connection stays open
    // The whole answer; once the connection then idles a moment, an unsolicited "408 Request
    // Timeout" and the end of the connection, as servers and balancers close idle connections.
    AnswerThenTimeOut,
    Reset,          // a reset before any byte of an answer
    Hangup,         // the end of the connection before any byte of an answer
    CutStatusLine,  // "HTTP/1.1 20", then the end of the connection
    HalfHead,       // the status line and part of a header, then the end
    CutBody,        // the head and part of the body it announces, then the end
    // No answer that ends: until the client goes (for a minute at most), now and then
    TicketsOnly,           // a TLS session ticket (over plain HTTP nothing), and not a byte of an answer
    TicketsAfterBodyBegan, // the head, 5 bytes of the body it announces, then a TLS session ticket
    EndlessChunkSize,      // a chunked head, a chunk of 5 bytes, then a byte of a chunk-size line without end
    ProcessingForever,     // an interim head "102 Processing"
  };

  // answerBody: the JSON body of a whole answer. authority: TLS with its server certificate, or
  // null for plain HTTP.
  cBreakingServer(std::vector<eAct> acts, std::string answerBody, const cTestCertificateAuthority* authority = nullptr);
  ~cBreakingServer();
  cBreakingServer(const cBreakingServer&) = delete;
  cBreakingServer& operator=(const cBreakingServer&) = delete;

  // Over TLS, ends the connections it ends on purpose with a bare FIN, no close_notify first.
  // Before the first connection.
  void EndWithoutCloseNotify() { m_BareEnds = true; }

  bool Valid() const { return m_Listener >= 0; }
  int Port() const { return m_Port; }
  // The requests read whole so far, head and body, in order.
  std::vector<std::string> Requests() const;
  size_t Connections() const { return m_Connections; }
  // Connections it ended with an unsolicited 408 once they idled.
  size_t IdleTimeOuts() const { return m_IdleTimeOuts; }

 private:
  class cServed;

  void Serve(int client);
  eAct NextAct();
  std::string Answer(eAct act) const;
  // The act's bytes, now and then, until the client goes, the server stops or a minute has passed.
  void KeepWaiting(cServed& connection, eAct act) const;

  const std::vector<eAct> m_Acts;
  const std::string m_AnswerBody;
  SSL_CTX* m_Tls = nullptr;
  int m_Listener = -1;
  int m_Port = 0;
  std::atomic<bool> m_Stopping{false};
  std::atomic<bool> m_BareEnds{false};
  std::atomic<size_t> m_Connections{0};
  std::atomic<size_t> m_IdleTimeOuts{0};
  std::thread m_Acceptor;
  mutable std::mutex m_Lock;  // the three below
  std::vector<std::thread> m_Served;
  std::vector<std::string> m_Requests;
  size_t m_ActsUsed = 0;
};
