#pragma once
// What went over each connection that the transfer library opens, for rules of a request that the
// library does not keep itself: a wait ends once the request has moved nothing for the receive
// time-out, a request goes out once more on a new connection only when no byte of its answer came,
// and a kept connection on which bytes wait before a request goes out is not used for it. The
// kernel counts what each socket carried (the end of the stream carries no data); on a secure
// connection only application data belongs to an answer (an alert that closes it does not).
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace platform {

struct cSocketRecord;

// A connection as one request sees it from the moment it took it.
class cConnectionTraffic {
 public:
  cConnectionTraffic(std::shared_ptr<cSocketRecord> socket, SSL* tls, std::shared_ptr<std::atomic<uint64_t>> records);

  // Bytes of the request that the other end acknowledged: grows while it takes what is sent.
  uint64_t Acknowledged() const;
  // Bytes received, whatever they carried.
  uint64_t Received() const;
  // Whether a byte of an answer came since the request took the connection; still known once the
  // library has closed it.
  bool AnswerBegan() const;
  // Whether the connection, idle and still open, has bytes waiting or has ended: on a secure one
  // also what the TLS layer holds. Only while no transfer uses it.
  bool InputWaiting() const;

 private:
  std::shared_ptr<cSocketRecord> m_socket;
  SSL* m_tls;  // null on a plain connection; freed by the library only as it closes the socket
  std::shared_ptr<std::atomic<uint64_t>> m_records;  // application data records; null on a plain connection
  uint64_t m_dataInBefore;
  uint64_t m_receivedBefore;
  uint64_t m_acknowledgedBefore;
  uint64_t m_recordsBefore;
};

// Makes the library report every socket of the transfer as it opens and closes it; *opened turns
// true whenever the transfer opens one.
void WatchSockets(CURL* easy, bool* opened);
// For the library's callback of a secure connection's context: its application data is counted.
void CountApplicationData(void* sslContext);
// The connection the transfer has just taken, found by its addresses as the library names them
// before it sends a request; null when it is not known.
std::unique_ptr<cConnectionTraffic> TakeConnection(CURL* easy, const char* peerAddress, int peerPort,
                                                   const char* localAddress, int localPort);

}  // namespace platform
