/*
 * Builds the shared setting for installed-agent tests and the helpers they call. SetUp makes the
 * certificate authority trusted, starts the three fake servers, points the agent's "Domain"
 * settings at them and scripts the login and syslog-configuration answers, but does not start the
 * service, so a test may change a setting first. The service is started and restarted with sc.exe.
 * Events reach the host channel through the event tool, and uploads are read back from the upload
 * server. WaitForUpload appends marker events between its polls, because an open batch leaves only
 * when a later event comes.
 */
#include "tests/installed/InstalledFixture.h"

#include "common/InstallLayout.h"
#include "platform/Files.h"
#include "tests/support/EventTool.h"
#include "tests/support/Occurrences.h"
#include "tests/support/WaitUntil.h"

namespace {

constexpr char kHostChannel[] = "Application";
// An open batch leaves once an event comes more than 5 s after its first record.
constexpr int kUploadRounds = 60;
// The wait is at most 60 rounds of up to 1000 ms each, so about a minute plus the time the marker
// appends take.
constexpr int kUploadRoundMs = 1000;

}  // namespace

void cInstalledTest::SetUp() {
  // Each server was built with a pointer to this authority, so it must be valid and trusted before
  // any server starts.
  ASSERT_TRUE(m_Authority.Valid());
  ASSERT_TRUE(m_Authority.InstallAsTrusted());
  ASSERT_TRUE(m_Server.Start());
  ASSERT_TRUE(m_Repository.Start());
  ASSERT_TRUE(m_Upload.Start());
  // These settings are in place before any test calls StartService, so a test such as the idle
  // time-out one can override one first.
  m_Agent.SetSetting("Domain", "Apis", m_Server.Url());
  m_Agent.SetSetting("Domain", "Repo", m_Repository.Url());
  m_Agent.SetSetting("Domain", "UploadSys", m_Upload.Url());
  m_Agent.SetSetting("Domain", "UploadWeb", m_Upload.Url());
  m_Agent.SetSetting("", "LicenseKey", kAccountKey);
  m_Agent.SetSetting("Status", 1);
  ASSERT_EQ(RunEventTool(std::string("create ") + kHostChannel), 0);
  m_Server.Script("POST", "/pauth/login/agent",
                  {200, R"({"returnCode":"0","ipKey":"agent-key-1","authKey":"session-1"})"});
  m_Server.Script("GET", "/pserver/agent/conf/syslog",
                  {200, R"({"returnCode":"0","result":{"isUpload":"1"}})"});
}

void cInstalledTest::TearDown() {
  m_Server.Stop();
  m_Repository.Stop();
  m_Upload.Stop();
}

void cInstalledTest::StartService() {
  cRunResult started = m_Agent.Run("sc.exe start VARLO");
  ASSERT_EQ(started.exitCode, 0) << started.output;
  ASSERT_TRUE(m_Agent.WaitForState(SERVICE_RUNNING)) << m_Agent.Log();
}

void cInstalledTest::StopAndStartAgain() {
  // The process id is taken before the stop, so the old process can be checked to have ended and
  // the new one to differ.
  const int stopped = m_Agent.State().processId;
  const cRunResult stop = m_Agent.Run("sc.exe stop VARLO");
  ASSERT_EQ(stop.exitCode, 0) << stop.output;
  const cRunResult start = m_Agent.Run("sc.exe start VARLO");
  ASSERT_EQ(start.exitCode, 0) << start.output << m_Agent.Log();
  // A wait of 0: the stopped process must already be gone when sc's start has returned.
  EXPECT_TRUE(m_Agent.WaitForExit(stopped, 0)) << "the stopped service's process runs on";
  ASSERT_TRUE(m_Agent.WaitForState(SERVICE_RUNNING)) << m_Agent.Log();
  EXPECT_NE(m_Agent.State().processId, stopped);
}

void cInstalledTest::AppendEvent(const std::string& event) {
  EXPECT_EQ(RunEventTool(std::string("event ") + kHostChannel + " \"" + event + "\""), 0);
}

std::vector<std::string> cInstalledTest::UploadedRecords() const {
  std::vector<std::string> records;
  for (const cUploadedBatch& batch : m_Upload.Batches()) {
    EXPECT_EQ(batch.error, "");
    EXPECT_TRUE(batch.hashesIntact);
    if (batch.path == "/pupload/syslog")
      records.insert(records.end(), batch.records.begin(), batch.records.end());
  }
  return records;
}

std::string cInstalledTest::WaitForUpload(const std::string& text) {
  std::string found;
  const auto arrived = [&] {
    for (const std::string& record : UploadedRecords()) {
      if (record.find(text) == std::string::npos) continue;
      found = record;
      return true;
    }
    return false;
  };
  for (int round = 0; round < kUploadRounds; ++round) {
    if (WaitUntil(kUploadRoundMs, arrived)) return found;
    // ++m_Markers gives each marker a new number, also across several calls in one test.
    AppendEvent(RenderedEvent(kHostChannel, "Marker", "1", {}, ++m_Markers));
  }
  return "";
}

bool cInstalledTest::WaitForLog(const std::string& text, size_t count, int timeoutMs) const {
  return WaitUntil(timeoutMs, [&] { return Occurrences(m_Agent.Log(), text) >= count; });
}

std::string cInstalledTest::InstallPath(const std::string& name) {
  return std::string(kInstallDirDefault) + "\\" + name;
}

std::string cInstalledTest::InstalledFile(const std::string& name) {
  std::string bytes;
  // "<missing>" keeps an absent file apart from an empty one.
  if (!platform::ReadWholeFile(InstallPath(name), bytes)) return "<missing>";
  return bytes;
}
