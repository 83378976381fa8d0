// The installed agent against an upload server that times out every connection once it idles
// after an answer, as servers and balancers do: an unsolicited "408 Request Timeout", then the
// connection's end. Every upload after the first meets a kept connection so timed out: every event
// arrives, none twice, and no upload fails.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/installed/InstalledFixture.h"
#include "tests/support/BreakingServer.h"
#include "tests/support/EventTool.h"
#include "tests/support/FakeUploadServer.h"
#include "tests/support/Occurrences.h"
#include "tests/support/WaitUntil.h"

namespace {

constexpr char kProvider[] = "IdleTimeOutTest";
constexpr size_t kUploads = 10;
// Two such events make a batch past the flush threshold (100 KiB) that still fits its buffer.
constexpr size_t kEventDataBytes = 55000;
constexpr char kUploadLine[] = "POST /pupload/syslog HTTP/1.1\r\n";

class IdleTimeOutTest : public cInstalledTest {
 protected:
  // The test's events among the uploaded records, with how often each arrived.
  std::map<std::string, int> Arrived() const {
    std::map<std::string, int> arrived;
    for (const std::string& request : m_TimingOut.Requests()) {
      EXPECT_EQ(request.rfind(kUploadLine, 0), 0u) << request.substr(0, 100);
      const size_t body = request.find("\r\n\r\n") + 4;
      const cUploadedBatch batch = DecodedUpload("/pupload/syslog", request.substr(body));
      EXPECT_EQ(batch.error, "");
      EXPECT_TRUE(batch.hashesIntact);
      for (const std::string& ceelog : batch.ceelogs) {
        if (ceelog.find(kProvider) != std::string::npos) ++arrived[ceelog];
      }
    }
    return arrived;
  }

  cBreakingServer m_TimingOut{{cBreakingServer::eAct::AnswerThenTimeOut}, R"({"returnCode":"0"})", &m_Authority};
};

TEST_F(IdleTimeOutTest, EveryEventArrivesOnceThoughEachUploadMeetsAConnectionTheServerTimedOut) {
  ASSERT_TRUE(m_TimingOut.Valid());
  m_Agent.SetSetting("Domain", "UploadSys", "https://127.0.0.1:" + std::to_string(m_TimingOut.Port()));
  StartService();
  ASSERT_TRUE(WaitForLog("cEvtLogSvc::Start()=0")) << m_Agent.Log();

  std::vector<std::string> events;
  for (size_t upload = 1; upload <= kUploads; ++upload) {
    for (int inBatch = 0; inBatch < 2; ++inBatch) {
      events.push_back(RenderedEvent("Application", kProvider, "1", {{"Data", std::string(kEventDataBytes, 'd')}},
                                     static_cast<unsigned>(events.size() + 1)));
      AppendEvent(events.back());
    }
    // The batch has arrived and the server has timed out the connection it came on; an upload
    // that failed ends the wait as well.
    ASSERT_TRUE(WaitUntil(kLongWaitMs, [&] {
      const bool arrived = m_TimingOut.Requests().size() >= upload && m_TimingOut.IdleTimeOuts() == upload;
      return arrived || m_Agent.Log().find("to /pupload/syslog failed") != std::string::npos;
    })) << m_Agent.Log();
  }

  const std::map<std::string, int> arrived = Arrived();
  for (const std::string& event : events) {
    const auto found = arrived.find(event);
    EXPECT_EQ(found == arrived.end() ? 0 : found->second, 1) << event.substr(0, 300);
  }
  EXPECT_EQ(m_TimingOut.Connections(), kUploads) << "each upload on a connection of its own";
  EXPECT_EQ(Occurrences(m_Agent.Log(), "failed"), 0u) << m_Agent.Log();
}

}  // namespace
