// The clients against servers that never finish or send too much: on every kind of endpoint an
// endless, a dripped and an oversized answer fail the request, logged with the endpoint; a
// compressed answer is bounded as it inflates; cookies are not kept; a cancel ends the request in
// flight.
#include <malloc.h>

#include <atomic>
#include <functional>
#include <thread>

#include "VarloService/server/Api.h"
#include "VarloService/server/LogUploader.h"
#include "VarloService/server/Repo.h"
#include "common/InstallLayout.h"
#include "common/Log.h"
#include "common/Nvm.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/WaitUntil.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count (its header is not shipped with the compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Bytes the process has allocated and not freed: a sanitizer's own count where one runs (its
// quarantine of freed blocks aside), else the allocator's.
int64_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  // mallinfo2 reports in size_t fields. uordblks is what the heap's arenas have handed out and
  // hblkhd is what lies in blocks mapped on their own, so large allocations that bypass the arenas
  // are counted as well.
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

// Fifty cookies of a kilobyte in every answer, each with a name of its own.
class cCookieServer : public cFakeHttpServer {
 public:
  using cFakeHttpServer::cFakeHttpServer;
  // Stop runs while this object is still whole. After this destructor ends, the server's virtual
  // Answer would no longer reach the cookie version or its counter.
  ~cCookieServer() override { Stop(); }

 protected:
  // Each answer carries fifty cookies named c<answer>_<cookie>, for example c2_0 up to c2_49 for
  // the third answer, each with a thousand-byte value. No name recurs, so a client that stored
  // cookies would have to add every one rather than replace it.
  cScriptedAnswer Answer(const cRecordedRequest&) override {
    cScriptedAnswer answer(200, R"({"returnCode":"0"})");
    for (int cookie = 0; cookie < 50; ++cookie) {
      answer.headers.emplace_back("Set-Cookie", "c" + std::to_string(m_Answers) + "_" + std::to_string(cookie) + "=" +
                                                    std::string(1000, 'v') + "; Path=/");
    }
    // Counted after the loop, so all fifty cookies of one answer share one prefix.
    ++m_Answers;
    return answer;
  }

 private:
  unsigned m_Answers = 0;  // the server answers one request at a time
};

// The three ways a hostile answer misbehaves: a body that does not end, one that comes too slowly
// to finish, and one that ends but past the endpoint's size bound.
enum class eHostile { Endless, Dripping, Oversized };

// Label for each run's trace, so a failing assertion names the kind.
const char* Name(eHostile kind) {
  return kind == eHostile::Endless ? "endless" : kind == eHostile::Dripping ? "dripping" : "oversized";
}

// Endless and dripped answers ignore the bound. An oversized one is twice the bound, so a
// 4096-byte bound gives 8192 bytes; the doubling is done in 64 bits so a bound near the top of
// uint32_t does not wrap.
cScriptedAnswer HostileAnswer(eHostile kind, const std::string& head, const std::string& unit, uint32_t bound) {
  switch (kind) {
    case eHostile::Endless: return cScriptedAnswer::Endless(head, unit);
    case eHostile::Dripping: return cScriptedAnswer::Dripping(head, unit);
    case eHostile::Oversized: break;
  }
  return cScriptedAnswer::Oversized(head, unit, 2 * static_cast<uint64_t>(bound));
}

// One server for all three clients: management calls, repository files and uploads.
class HostileServerTest : public cServerTest {
 protected:
  void SetUp() override {
    cServerTest::SetUp();
    // Installed before anything starts. RunAgainst advances this clock to pass a dripped answer's
    // time limit without really waiting for it.
    platform::SetClock(&m_Clock);
    ASSERT_TRUE(m_Server.Start());
    // The repository setting points at the fake server before the repository client connects its
    // endpoint further down.
    NvmDomain(1).SetString(NvmDomain::Repo, m_Server.Url("/"));
    m_Info.m_LicenseKey = "LIC-1";
    m_Info.m_AgentId = "agent-1";
    m_Info.m_InstallDir = "C:\\Program Files\\VARLO";
    ASSERT_TRUE(MakeInstallFolders(m_Info.m_InstallDir).empty());
    m_Api.SetAgentInfo(&m_Info);
    ASSERT_EQ(0, m_Api.Connect(L"127.0.0.1", 1, m_Server.Port()));
    // The login answer is scripted before Login runs, because the setup fails unless Login returns
    // 0.
    m_Server.Script("POST", "/pauth/login/agent",
                    cScriptedAnswer(200, R"({"returnCode":"0","ipKey":"agent-1","authKey":"session-1"})"));
    ASSERT_EQ(0, m_Api.Login());
    m_Repo.SetAgentInfo(&m_Info);
    m_Repo.ConnectEndpoint();
    m_U.Begin(&m_Info, 0, 0);
    ASSERT_EQ(0, m_U.Connect(L"127.0.0.1", 1, m_Server.Port()));
  }
  void TearDown() override {
    // The server stops first, which ends any answer still being sent. The clock is uninstalled
    // before the fixture's manual clock is destroyed, so nothing is left pointing at it.
    m_Server.Stop();
    platform::SetClock(nullptr);
  }

  bool Received(const std::string& path) const {
    for (const cRecordedRequest& request : m_Server.Requests()) {
      if (request.path == path) return true;
    }
    return false;
  }

  // Runs the call on a thread of its own; for a dripped answer, the clock runs on once the server
  // has the request, until the call gives up. A call still running after a generous wait is
  // cancelled, so a fault fails the test rather than hanging it. The call's result.
  bool RunAgainst(eHostile kind, const std::string& path, const std::function<bool()>& call) {
    // done is atomic because the waiting thread polls it. result is a plain bool that is read only
    // after join, and join orders the thread's write before that read.
    std::atomic<bool> done{false};
    bool result = false;
    std::thread caller([&] {
      result = call();
      done = true;
    });
    const bool finished = WaitUntil(60000, [&] {
      // Each poll after the dripped request has arrived moves the clock on by one more than the
      // package file's time limit. Any limit no larger than that is passed on the first such poll,
      // and later polls keep pushing the clock until the call gives up.
      if (kind == eHostile::Dripping && Received(path)) m_Clock.Advance(kPackageFile.timeLimitMs + 1);
      return done.load();
    });
    // A call still running after 60 s is cancelled on every client of the fixture, since the call
    // may go through any of them. join then waits for the call to return.
    if (!finished) {
      m_Api.Cancel();
      m_Repo.Cancel();
      m_U.Cancel();
    }
    caller.join();
    EXPECT_TRUE(finished) << path << " still waiting";
    return result;
  }

  // Members are destroyed in reverse order: the clients first, then the server, and the log and
  // the manual clock last.
  platform::cManualClock m_Clock;
  cCapturedLog m_Log;
  cFakeManagementServer m_Server{&m_Authority};
  cAgentInfo m_Info;
  cApi m_Api;
  cRepo m_Repo;
  cLogUploader m_U;
};

// Six endpoints times three hostile kinds make eighteen runs. Each run has its own scripted
// answer, a cleared request record and its own log offset.
TEST_F(HostileServerTest, EveryEndpointRefusesAnAnswerWithoutEndDrippedOrTooLargeAndLogsIt) {
  const std::string local = "C:\\Program Files\\VARLO\\temp\\VarloSetup.exe";
  struct cEndpoint {
    const char* method;
    std::string path;
    std::string head, unit;
    cAnswerLimit limit;
    std::function<bool()> failsAsItShould;
  } endpoints[] = {
      {"GET", "/pserver/agent/agentjob", R"({"returnCode":"0","result":{"list":[)", R"({"code":"filter"},)",
       kJsonAnswer,
       [this] {
         // Here the job list is the hostile answer. The call fails with -1 and leaves the mask at
         // 0.
         uint32_t mask = 0;
         return m_Api.Job(mask) == -1 && mask == 0;
       }},
      {"GET", "/pserver/csrftoken", R"({"csrfTokenKey":")", "t", kLineAnswer,
       [this] {
         // Here the token is the hostile answer. Job fails before it sends the job request, so the
         // server must not have received that request.
         uint32_t mask = 0;
         return m_Api.Job(mask) == -1 && !Received("/pserver/agent/agentjob");
       }},
      {"GET", "/v4/agent/win/version", "5.9.0.", "1", kLineAnswer,
       [this] {
         std::string version;
         return !m_Repo.FetchVersion(L"/v4/agent/win/", version) && version.empty();
       }},
      {"GET", "/client/LIC-1", "seq=7\n", "#\n", kTextAnswer,
       [this] {
         // Preset so that any write by the call would show. The refused text answer returns 0 yet
         // leaves the caller's text as it was.
         std::string text = "unchanged";
         m_Repo.ConnectEndpoint();
         return m_Repo.GetText(L"/client/LIC-1", text) == 0 && text == "unchanged";
       }},
      {"GET", "/v4/agent/win/VarloSetup.exe", "MZ", "x", kPackageFile,
       [this, &local] {
         // Preset so that reading the file must replace it. The refused download returns 0 and
         // leaves an empty file at the local path, holding none of the hostile bytes.
         std::string content = "<missing>";
         m_Repo.ConnectEndpoint();
         return m_Repo.Download(L"/v4/agent/win/VarloSetup.exe", local) == 0 &&
                platform::ReadWholeFile(local, content) && content.empty();
       }},
      {"POST", "/pupload/syslog", R"({"returnCode":"0","pad":")", "x", kUploadAnswer,
       [this] {
         // The refused upload counts one error and no success, and Flush reports -1.
         m_U.AppendSysLog("<Event/>", nullptr, nullptr);
         return m_U.Flush() == -1 && m_U.Error() == 1 && m_U.OK() == 0;
       }},
  };
  for (const cEndpoint& endpoint : endpoints) {
    for (eHostile kind : {eHostile::Endless, eHostile::Dripping, eHostile::Oversized}) {
      SCOPED_TRACE(endpoint.path + " " + Name(kind));
      // The endpoint's bound is passed in so that an oversized answer is twice what that endpoint
      // accepts.
      m_Server.Script(endpoint.method, endpoint.path, HostileAnswer(kind, endpoint.head, endpoint.unit, endpoint.limit.maxBytes));
      // Cleared so that Received in RunAgainst sees only this run's request. The log length is
      // kept so the search below skips text logged by earlier runs.
      m_Server.ClearRequests();
      const std::string before = m_Log.Text();
      EXPECT_TRUE(RunAgainst(kind, endpoint.path, [&] { return endpoint.failsAsItShould(); }));
      // An endless answer fails on size, as an oversized one does. A dripped answer fails on time,
      // with its limit shown in whole seconds by integer division, so 30000 ms gives "not complete
      // within 30 s".
      const std::string refusal =
          "answer of " + endpoint.path + " refused: " +
          (kind == eHostile::Dripping ? "not complete within " + std::to_string(endpoint.limit.timeLimitMs / 1000) + " s"
                                      : "over " + std::to_string(endpoint.limit.maxBytes) + " bytes");
      EXPECT_NE(m_Log.Text().find(refusal, before.size()), std::string::npos) << m_Log.Text().substr(before.size());
      // Back to a plain answer, so the next endpoint's calls get through.
      m_Server.Script(endpoint.method, endpoint.path, cScriptedAnswer(200, R"({"returnCode":"0","csrfTokenKey":"t"})"));
    }
  }
}

TEST_F(HostileServerTest, ACompressedAnswerIsBoundedAsItInflates) {
  // One byte more than kMaxInflatedBytes of spaces, packed. The body on the wire is the packed
  // form, while inflating it passes the bound by one byte.
  const std::string bomb = Packed(std::string(kMaxInflatedBytes + 1, ' '));
  m_Server.Script("GET", "/pfilter/agent/filterelementreference",
                  cScriptedAnswer(200, R"({"returnCode":"0","list":")" + bomb + "\"}"));
  json_t* references = nullptr;
  // The call returns 0 yet hands back no references and writes no file, because the refused answer
  // counts as none.
  EXPECT_EQ(0, m_Api.SysFilterRef(references));
  EXPECT_EQ(nullptr, references);
  EXPECT_FALSE(platform::FileExists(m_Info.m_InstallDir + "\\temp\\sysfilter-ref.json"));
  EXPECT_TRUE(m_Log.Has("answer of /pfilter/agent/filterelementreference refused: inflates to over 16777216 bytes"))
      << m_Log.Text();

  m_Server.Script("GET", "/pserver/agent/cmd/defense",
                  cScriptedAnswer(200, R"({"returnCode":"0","result":{"agentDefenseCmdIds":[4],"script":")" + bomb + "\"}}"));
  json_t* ids = nullptr;
  const std::string script = m_Info.m_InstallDir + "\\defense.bat";
  // The ids still come through (one of them), but the script file is not written. ids belongs to
  // the caller and is released with json_decref.
  EXPECT_EQ(0, m_Api.GetCmd(0, ids, script));
  EXPECT_EQ(1u, json_array_size(ids));
  json_decref(ids);
  EXPECT_FALSE(platform::FileExists(script));
  EXPECT_TRUE(m_Log.Has("answer of /pserver/agent/cmd/defense refused: inflates to over")) << m_Log.Text();
}

// The agent's protocol has no cookie: those a server sets are neither sent back nor kept, so the
// client's memory stays flat however many come.
TEST_F(HostileServerTest, CookiesAreNeitherSentBackNorKept) {
  // Five rounds of a hundred requests. Memory is measured from the end of the first round, so
  // allocations made only once, such as for the first connection, fall outside the comparison.
  constexpr int kRounds = 5;
  constexpr int kAnswersPerRound = 100;
  cCookieServer server(&m_Authority);
  ASSERT_TRUE(server.Start());
  cApi api;
  api.SetAgentInfo(&m_Info);
  ASSERT_EQ(0, api.Connect(L"127.0.0.1", 1, server.Port()));
  int64_t afterFirstRound = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int answer = 0; answer < kAnswersPerRound; ++answer) {
      // json_decref also accepts a null result, so a failed request only fails the expectation
      // above.
      json_t* parsed = api.Request(L"/cookies", cApi::VerbGet, nullptr, 0);
      EXPECT_NE(nullptr, parsed);
      json_decref(parsed);
    }
    // Checked and cleared every round. The server runs in this process, so the requests it keeps
    // would count in AllocatedBytes too.
    for (const cRecordedRequest& request : server.Requests()) EXPECT_FALSE(request.HasHeader("Cookie"));
    server.ClearRequests();
    if (round == 0) afterFirstRound = AllocatedBytes();
  }
  // A store would have grown by the cookies of 400 answers, 20 MB.
  const int64_t grown = AllocatedBytes() - afterFirstRound;
  EXPECT_LT(grown, static_cast<int64_t>(2 * kMiB)) << grown << " bytes more after " << (kRounds - 1) * kAnswersPerRound
                                                    << " answers";
}

TEST_F(HostileServerTest, ACancelEndsTheRequestInFlightAndRefusesTheNextUntilResumed) {
  m_Server.Script("GET", "/pserver/agent/agentjob", cScriptedAnswer::Dripping(R"({"returnCode":"0")", " "));
  // 1 means the call has not returned yet. The call is expected to end with -1, so any change
  // shows the thread is done.
  std::atomic<int> result{1};
  std::thread caller([&] {
    uint32_t mask = 0;
    result = m_Api.Job(mask);
  });
  // The cancel waits until the request has reached the server, so it ends a request in flight
  // rather than one not yet sent.
  ASSERT_TRUE(WaitUntil(20000, [&] { return Received("/pserver/agent/agentjob"); }));
  m_Api.Cancel();
  EXPECT_TRUE(WaitUntil(20000, [&] { return result != 1; }));
  caller.join();
  EXPECT_EQ(-1, result.load());
  EXPECT_TRUE(m_Log.Has("request of /pserver/agent/agentjob cancelled")) << m_Log.Text();

  // Even with a plain answer scripted, Job fails and sends nothing while the client stays
  // cancelled. Only ResumeRequests lets the next call through.
  m_Server.Script("GET", "/pserver/agent/agentjob", cScriptedAnswer(200, R"({"returnCode":"0"})"));
  m_Server.ClearRequests();
  uint32_t mask = 0;
  EXPECT_EQ(-1, m_Api.Job(mask));
  EXPECT_EQ(0u, m_Server.RequestCount());
  m_Api.ResumeRequests();
  EXPECT_EQ(0, m_Api.Job(mask));
}

TEST_F(HostileServerTest, AnUploadersNextRunTakesRequestsAgain) {
  // Cancelled before anything is sent. The flush still gets two requests out and then fails.
  m_U.Cancel();
  m_U.AppendSysLog("<Event/>", nullptr, nullptr);
  EXPECT_EQ(-1, m_U.Flush());
  EXPECT_EQ(2u, m_Server.RequestCount()) << "only the sign-in's token and request went out";
  // Close followed by a fresh Begin and Connect starts the next run, which takes requests again
  // without any resume call.
  m_U.Close();
  m_U.Begin(&m_Info, 0, 0);
  ASSERT_EQ(0, m_U.Connect(L"127.0.0.1", 1, m_Server.Port()));
  m_U.AppendSysLog("<Event/>", nullptr, nullptr);
  EXPECT_EQ(0, m_U.Flush());
}

TEST_F(HostileServerTest, ServerTextsGoIntoTheLogEscapedAndCut) {
  // The JSON escape \n puts a real line break into returnCode, followed by text shaped like a log
  // line. A nonzero code makes Job return -5.
  m_Server.Script("GET", "/pserver/agent/agentjob",
                  cScriptedAnswer(200, R"({"returnCode":"7\n[2024-01-01 00:00:00.000] [event] [info] forged"})"));
  uint32_t mask = 0;
  EXPECT_EQ(-5, m_Api.Job(mask));
  // The log holds a backslash and n in place of the break, and no line break before the forged
  // stamp, so the text cannot pose as a log line of its own.
  EXPECT_TRUE(m_Log.Has("returnCode=7\\n[2024-01-01 00:00:00.000] [event] [info] forged")) << m_Log.Text();
  EXPECT_FALSE(m_Log.Has("\n[2024-01-01")) << m_Log.Text();

  // A hundred thousand characters are cut to kLoggedTextBytes and then marked with an ellipsis and
  // the full length, here 100000 bytes.
  const std::string longCode(100000, 'c');
  m_Server.Script("GET", "/pserver/agent/agentjob",
                  cScriptedAnswer(200, R"({"returnCode":"0","result":{"list":[{"code":")" + longCode + "\"}]}}"));
  EXPECT_EQ(0, m_Api.Job(mask));
  EXPECT_TRUE(m_Log.Has("jobcode 0=" + std::string(kLoggedTextBytes, 'c') + "... (100000 bytes)")) << m_Log.Text();
}

}  // namespace
