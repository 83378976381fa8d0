// Two local users on a machine with the agent installed, each in a session of their own where the
// service runs the tray program: neither reaches the other's tray, however often either asks for
// trays there is one per session, and a stop leaves none.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VarloService/mailslot/MsgQueue.h"
#include "platform/Files.h"
#include "platform/Sessions.h"
#include "tests/support/FakeTray.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/OtherUser.h"
#include "tests/support/OtherUsersTray.h"
#include "tests/support/WaitUntil.h"
#include "tests/tray/TrayFixture.h"

namespace {

constexpr char kTrayProgram[] = "C:\\Program Files\\VARLO\\Varlo.exe";
constexpr char kFirstUser[] = "nobody";
constexpr char kSecondUser[] = "daemon";

uid_t UserId(const char* name) {
  const passwd* account = getpwnam(name);
  return account ? account->pw_uid : 0;
}

// The session a process was started in.
std::string SessionOf(int processId) {
  std::ifstream file("/proc/" + std::to_string(processId) + "/environ");
  const std::string prefix = "VARLO_SESSION_ID=";
  for (std::string variable; std::getline(file, variable, '\0');) {
    if (variable.rfind(prefix, 0) == 0) return variable.substr(prefix.size());
  }
  return "none";
}

// The tray programs that run, by session.
std::map<std::string, std::vector<int>> TraysBySession() {
  std::map<std::string, std::vector<int>> trays;
  for (int processId : cInstalledAgent::Processes(kTrayProgram)) trays[SessionOf(processId)].push_back(processId);
  return trays;
}

// The digit of the tray slot that the user made; -1 when there is none.
int SlotDigitOf(uid_t user) {
  for (int digit = 0; digit < kTraySlotCount; ++digit) {
    struct stat slot {};
    const std::string path = platform::StateFolder() + "/mailslots/varlo" + std::to_string(digit);
    if (lstat(path.c_str(), &slot) == 0 && slot.st_uid == user) return digit;
  }
  return -1;
}

// Writes the message to the service slot times over as the user, waiting while its queue is full.
int SendAs(uid_t user, const cMessage& message, int times) {
  return RunAsOtherUser(
      [&] {
        for (int sent = 0; sent < times; ++sent) {
          if (!WaitUntil(kLongWaitMs, [&] { return SendToServiceSlot(message); })) return 1;
        }
        return 0;
      },
      user);
}

class LocalUsersEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as other users needs the administrator";
    if (UserId(kFirstUser) == 0 || UserId(kSecondUser) == 0) GTEST_SKIP() << "the host lacks nobody or daemon";
    unsetenv("DISPLAY");  // the trays run without a display
    // As a machine root stands, every user reaches it.
    ASSERT_EQ(chmod(m_Agent.Root().c_str(), 0755), 0);
    std::ofstream(platform::StateFolder() + "/sessions.txt")
        << "1 active " << kFirstUser << "\n2 active " << kSecondUser << "\n";
  }

  cInstalledAgent m_Agent;
};

TEST_F(LocalUsersEndToEndTest, NeitherUserReachesTheOthersTrayAndEachSessionKeepsOneTrayUntilTheStop) {
  const uid_t first = UserId(kFirstUser);
  const uid_t second = UserId(kSecondUser);
  ASSERT_EQ(m_Agent.Run("sc.exe start VARLO").exitCode, 0);
  ASSERT_TRUE(m_Agent.WaitForState(SERVICE_RUNNING)) << m_Agent.Log();
  // The service starts the tray in each session, as that session's user, and each registers.
  ASSERT_TRUE(WaitUntil(kLongWaitMs, [&] { return SlotDigitOf(first) >= 0 && SlotDigitOf(second) >= 0; }))
      << m_Agent.Log();
  const std::map<std::string, std::vector<int>> trays = TraysBySession();
  ASSERT_EQ(trays.size(), 2u);
  ASSERT_EQ(trays.at("1").size(), 1u);
  ASSERT_EQ(trays.at("2").size(), 1u);

  // A second tray of the first user that the first user starts by hand finds the running one.
  const platform::cSessionInfo firstSession{1, WTSActive, kFirstUser, true, false};
  cTrayProgram byHand("admin", &firstSession);
  EXPECT_EQ(byHand.ExitCode(kLongWaitMs), 0) << "a second tray ran in the first user's session";

  // Another tray of the first user's, registered by that user.
  cOtherUsersTray firstUsersTray(5, first);
  ASSERT_TRUE(firstUsersTray.IsOpen());
  ASSERT_EQ(SendAs(first, {MSG_UI_USER, 1, 5}, 1), 0);
  std::vector<cMessage> received;
  ASSERT_TRUE(WaitUntil(kLongWaitMs, [&] {
    for (const cMessage& message : firstUsersTray.Drain(20)) received.push_back(message);
    return !received.empty();
  }));
  EXPECT_EQ(received.front().front(), MSG_SVC_START);

  // The second user can open neither of the first user's tray slots, to end or fill them.
  for (int digit : {SlotDigitOf(first), 5}) {
    const int opened = RunAsOtherUser(
        [digit] {
          const cMessage exitNotice = {MSG_SVC_EXIT, 0};
          for (int attempt = 0; attempt < 20; ++attempt) {
            HANDLE slot = CreateFileA(TraySlotPath(digit).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (slot == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
            DWORD written = 0;
            WriteFile(slot, exitNotice.data(), static_cast<DWORD>(exitNotice.size()), &written, nullptr);
            CloseHandle(slot);
          }
          return 0;
        },
        second);
    EXPECT_EQ(opened, static_cast<int>(ERROR_ACCESS_DENIED)) << "slot " << digit;
  }

  // Twenty requests from each user to start the tray everywhere, then a change whose broadcast
  // tells that the service has handled them all.
  ASSERT_EQ(SendAs(first, {MSG_UI_USER, 2, 0}, 20), 0);
  ASSERT_EQ(SendAs(second, {MSG_UI_USER, 2, 0}, 20), 0);
  ASSERT_TRUE(WaitUntil(kLongWaitMs, [] { return SendToServiceSlot({MSG_UI_AUTOUPDATE, 0}); }));
  received.clear();
  ASSERT_TRUE(WaitUntil(kLongWaitMs, [&] {
    for (const cMessage& message : firstUsersTray.Drain(20)) received.push_back(message);
    return std::find(received.begin(), received.end(), cMessage{MSG_SVC_AUTOUPDATE, 0}) != received.end();
  })) << "the first user's tray missed the broadcast\n" << m_Agent.Log();
  for (const cMessage& message : received) EXPECT_NE(message.front(), MSG_SVC_EXIT) << "another user's notice";
  EXPECT_EQ(TraysBySession(), trays) << "one tray per session, the same ones";

  // When the stop returns, no tray of the service's is left, and the first user's was told.
  const cRunResult stopped = m_Agent.Run("sc.exe stop VARLO");
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  EXPECT_TRUE(TraysBySession().empty()) << m_Agent.Log();
  received.clear();
  ASSERT_TRUE(WaitUntil(kLongWaitMs, [&] {
    for (const cMessage& message : firstUsersTray.Drain(20)) received.push_back(message);
    return !received.empty();
  }));
  EXPECT_EQ(received.back(), cMessage({MSG_SVC_EXIT, 0}));
}

TEST_F(LocalUsersEndToEndTest, TraysThatMissedTheExitNoticeAreEndedWhenTheStopReturns) {
  // Every tray slot is taken, so the trays the service starts have none and hear nothing from it.
  std::vector<std::unique_ptr<cFakeTray>> taken;
  for (int digit = 0; digit < kTraySlotCount; ++digit) taken.push_back(std::make_unique<cFakeTray>(digit));
  ASSERT_EQ(m_Agent.Run("sc.exe start VARLO").exitCode, 0);
  ASSERT_TRUE(m_Agent.WaitForState(SERVICE_RUNNING)) << m_Agent.Log();
  ASSERT_TRUE(WaitUntil(kLongWaitMs, [this] {
    const std::string log = m_Agent.Log();
    const size_t first = log.find("m_UI.AddUser(10)=-1");
    return first != std::string::npos && log.find("m_UI.AddUser(10)=-1", first + 1) != std::string::npos;
  })) << m_Agent.Log();
  ASSERT_EQ(TraysBySession().size(), 2u);
  const cRunResult stopped = m_Agent.Run("sc.exe stop VARLO");
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  EXPECT_TRUE(TraysBySession().empty());
  EXPECT_NE(m_Agent.Log().find("m_UserApps.End()=2"), std::string::npos) << m_Agent.Log();
}

}  // namespace
