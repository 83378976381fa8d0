// The service's handling of mailslot messages, in process, against fake tray programs.
#include <gtest/gtest.h>
#include <unistd.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "VarloService/service/VarloService.h"
#include "common/Nvm.h"
#include "platform/Files.h"
#include "tests/service/ServiceSlotFixture.h"
#include "tests/support/FakeTray.h"
#include "tests/support/Occurrences.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/WaitUntil.h"

namespace {

// Nine bytes: the code, then the 64-bit time copied in host byte order, in the form the tests
// expect from the service.
cMessage WithTime(uint8_t code, int64_t time) {
  cMessage message(9, 0);
  message[0] = code;
  std::memcpy(message.data() + 1, &time, sizeof(time));
  return message;
}

class CmdLoopTest : public cServiceSlotFixture {
 protected:
  // Sends the messages and lets the service read until its slot is quiet.
  void Deliver(const std::vector<cMessage>& messages) {
    for (const auto& message : messages) ASSERT_TRUE(SendToServiceSlot(message));
    EXPECT_EQ(m_Service->CmdLoop(), 0);
  }
  // Makes the tray's fake first, then registers its digit with the service for the current user,
  // so the tray is among the users before any message is delivered.
  std::unique_ptr<cFakeTray> RegisteredTray(int digit) {
    auto tray = std::make_unique<cFakeTray>(digit);
    EXPECT_EQ(m_Service->m_UI.AddUser(digit, geteuid()), 0);
    return tray;
  }
  uint32_t StoredValue(const char* name) {
    NvmVarlo settings(1);
    // The tests take 0xDEAD, which stays when GetDword sets nothing, to mean that nothing was
    // stored.
    uint32_t value = 0xDEAD;
    settings.GetDword(name, value);
    return value;
  }
};

TEST_F(CmdLoopTest, RegistrationGreetsTheTrayInOrderAndTellsEveryTrayTheStatus) {
  auto listener = RegisteredTray(7);
  cFakeTray tray(3);
  m_Service->m_Sys = 1;
  m_Service->m_Web = 0;
  m_Service->m_Status = 2;
  m_Service->m_AgentInfo.m_IpAddr = "10.0.0.9";
  // Registering digit 3 greets that tray with the start time, the syslog and weblog flags and the
  // status; the status carries the state byte and the address as text with its NUL, and the tray
  // already registered as 7 gets only the status.
  Deliver({{MSG_UI_USER, 1, 3}});
  const cMessage status = {MSG_SVC_STATUS, 2, '1', '0', '.', '0', '.', '0', '.', '9', 0};
  EXPECT_EQ(tray.Drain(), std::vector<cMessage>({WithTime(MSG_SVC_START, m_Service->m_StartTime),
                                                 {MSG_SVC_SYSLOG, 1},
                                                 {MSG_SVC_WEBLOG, 0},
                                                 status}));
  EXPECT_EQ(listener->Drain(), std::vector<cMessage>({status}));
  EXPECT_TRUE(Logged("m_UI.AddUser(3)=0"));
}

TEST_F(CmdLoopTest, UnknownStatesAreNotSentAndADigitOutsideTheTraySlotsNamesNoSlot) {
  auto viewer = RegisteredTray(4);
  m_Service->m_UI.SetPage(4, true);
  // Digits 10 and 0xFF fail, the latter logged as -1; the page viewer at 4 gets two status
  // messages with state 0 and an empty address, and the user list keeps only the viewer.
  Deliver({{MSG_UI_USER, 1, 10}, {MSG_UI_USER, 1, 0xFF}, {MSG_UI_USER, 0, 0xFF}});
  const cMessage status = {MSG_SVC_STATUS, 0, 0};
  // Digit -1 would otherwise reach the page viewers with the start time.
  EXPECT_EQ(viewer->Drain(), std::vector<cMessage>({status, status}));
  EXPECT_TRUE(Logged("m_UI.AddUser(10)=-1"));
  EXPECT_TRUE(Logged("m_UI.AddUser(-1)=-1"));
  EXPECT_EQ(m_Service->m_UI.Users().size(), 1u);
}

TEST_F(CmdLoopTest, MessagesTooShortForTheirCodeAndUnknownCodesAreIgnored) {
  auto tray = RegisteredTray(1);
  m_Service->m_Status = 1;
  // Each message lacks the bytes its code needs or has a code the service does not take, including
  // a code the service itself sends to trays; none changes state or reaches the tray.
  Deliver({{MSG_UI_USER, 1},
           {MSG_UI_PAGE, 1},
           {MSG_UI_LOGIN, 0x01},
           {MSG_UI_LOGIN},
           {MSG_UI_AUTOUPDATE},
           {0x00, 1},
           {13, 1},
           {0x80, 1},
           {MSG_SVC_EXIT, 0},
           {MSG_UI_TEST},
           {MSG_UI_CMD}});
  EXPECT_TRUE(tray->Drain().empty());
  EXPECT_EQ(m_Service->m_UI.Users().size(), 1u);
  EXPECT_EQ(m_Service->m_UI.PageMask(), 0u);
  EXPECT_EQ(m_Service->m_Status, 1);
  EXPECT_EQ(m_Service->m_AutoUpdate, 1);
  // A refusal logs the code and payload in hex, e.g. MSG=80-01.
  EXPECT_TRUE(Logged("MSG=80-01"));
  EXPECT_FALSE(Logged("MSG_UI_TEST"));
}

TEST_F(CmdLoopTest, AnEmptyMessageIsPassedOverAndTheNextOneRead) {
  auto tray = RegisteredTray(2);
  // Two empty messages come before the auto-update change, which must still be read and broadcast
  // in the same pass.
  Deliver({{}, {}, {MSG_UI_AUTOUPDATE, 0}});
  EXPECT_EQ(tray->Drain(), std::vector<cMessage>({{MSG_SVC_AUTOUPDATE, 0}}));
  EXPECT_FALSE(Logged("m_UI.Rx()=0")) << m_Log.str();
}

TEST_F(CmdLoopTest, ValuesOutsideTheirRangeAreRefusedAndNothingIsStored) {
  auto tray = RegisteredTray(8);
  m_Service->m_Status = 0;
  const auto signIn = [](const std::string& key) {
    // The code, the value 1, then the key and its NUL.
    const std::string bytes = std::string{static_cast<char>(MSG_UI_LOGIN), 1} + key + '\0';
    return cMessage(bytes.begin(), bytes.end());
  };
  // Values 2 and 0xFF for auto-update, 5 for syslog and 0x80 for weblog are refused, as are keys
  // with a line feed, a DEL byte, non-ASCII bytes, or the length of the settings' string buffer.
  Deliver({{MSG_UI_AUTOUPDATE, 2},
           {MSG_UI_AUTOUPDATE, 0xFF},
           {MSG_UI_SYSLOG, 5},
           {MSG_UI_WEBLOG, 0x80},
           signIn("KEY\nforged"),
           signIn("KEY\x7f"),
           signIn("K\xc3\xa9Y"),
           signIn(std::string(cNvm::kStringBufferBytes, 'K'))});
  EXPECT_EQ(m_Service->m_AutoUpdate, 1);
  EXPECT_EQ(m_Service->m_Sys, -1);
  EXPECT_EQ(m_Service->m_Web, -1);
  EXPECT_EQ(m_Service->m_Status, 0);
  EXPECT_TRUE(m_Service->m_AgentInfo.m_LicenseKey.empty());
  EXPECT_EQ(StoredValue("AutoUpdate"), 0xDEADu);
  EXPECT_EQ(StoredValue("Status"), 0xDEADu);
  EXPECT_TRUE(tray->Drain().empty());
  EXPECT_FALSE(Logged("m_Api.Login()"));
  // One line for each code; a minute on, the count of the others.
  EXPECT_EQ(Occurrences(m_Log.str(), "refused: a value out of its range"), 4u) << m_Log.str();
  m_Clock.Advance(cCondensedLog::kPeriodMs);
  // An empty delivery runs one pass after a period, which writes the counts: the two auto-update
  // refusals gave one line and now "1 more", the four sign-ins one line and "3 more", so 4 + 2 = 6
  // lines.
  Deliver({});
  EXPECT_TRUE(Logged("MSG=07 from user 0 (root) refused: a value out of its range - 1 more like it in 60 s\n"))
      << m_Log.str();
  EXPECT_TRUE(Logged("MSG=02 from user 0 (root) refused: a value out of its range - 3 more like it in 60 s\n"))
      << m_Log.str();
  EXPECT_EQ(Occurrences(m_Log.str(), "refused: a value out of its range"), 6u) << m_Log.str();
}

// A flood of what the service ignores or refuses leaves a line for the first of each kind and a
// count a minute, so the lines before it stay in a log that rotates by size.
TEST_F(CmdLoopTest, JunkAndRefusalsAreCondensedToTheirFirstAndACountAMinute) {
  auto tray = RegisteredTray(3);
  m_Service->SetReadTimeout(5);  // each pass reads what is queued, then ends soon
  Deliver({{MSG_UI_AUTOUPDATE, 0}});
  tray->Drain();
  const std::string evidence = "MSG=07 from user 0 (root)\n";
  ASSERT_TRUE(Logged(evidence));
  // Retries each send while the slot is full and runs a pass after every 8th message so the queue
  // drains; a last pass reads what is left.
  const auto flood = [this](const cMessage& message, int times) {
    for (int sent = 0; sent < times; ++sent) {
      ASSERT_TRUE(WaitUntil(kLongWaitMs, [&] { return SendToServiceSlot(message); }));
      if (sent % 8 == 7) {
        EXPECT_EQ(m_Service->CmdLoop(), 0);
      }
    }
    EXPECT_EQ(m_Service->CmdLoop(), 0);
  };
  const size_t before = m_Log.str().size();
  flood({0x42, 1}, 400);
  flood({MSG_UI_USER, 1}, 400);
  // 800 messages of two kinds leave 2 lines, under 1000 bytes in all.
  EXPECT_EQ(Occurrences(m_Log.str(), "from user 0 (root) ignored"), 2u) << m_Log.str().substr(before);
  EXPECT_TRUE(Logged("MSG=42-01 from user 0 (root) ignored: a code the service does not take\n"));
  EXPECT_TRUE(Logged("MSG=01-01 from user 0 (root) ignored: too short for its code\n"));
  EXPECT_LT(m_Log.str().size() - before, 1000u) << "the flood's lines";

  // A minute on, one count for each kind; the flood goes on, so its count goes on a minute at a
  // time, while a kind that stopped is forgotten and its next one logged whole.
  m_Clock.Advance(cCondensedLog::kPeriodMs);
  // The new minute's messages make the loop log the 399 counted after each first line, and the 100
  // with payload 2 are counted with the 0x42 kind, not logged as a new first line.
  flood({0x42, 2}, 100);
  EXPECT_TRUE(Logged("MSG=42-01 from user 0 (root) ignored: a code the service does not take - 399 more like it "
                     "in 60 s\n"))
      << m_Log.str();
  EXPECT_TRUE(Logged("MSG=01-01 from user 0 (root) ignored: too short for its code - 399 more like it in 60 s\n"));
  m_Clock.Advance(cCondensedLog::kPeriodMs);
  // The too-short kind had nothing in the last minute, so this one is logged whole again, its
  // second whole line, while the other kind's 100 are counted.
  flood({MSG_UI_USER, 1}, 1);
  EXPECT_TRUE(Logged("ignored: a code the service does not take - 100 more like it in 60 s\n")) << m_Log.str();
  EXPECT_EQ(Occurrences(m_Log.str(), "MSG=01-01 from user 0 (root) ignored: too short for its code\n"), 2u);
  // The line logged before the floods is still there, once.
  EXPECT_EQ(Occurrences(m_Log.str(), evidence), 1u);
  // What is still counted at a stop is logged then.
  flood({MSG_UI_USER, 1}, 5);
  // Flush(true) writes what is counted at once, here 5 in 0 s, because the clock has not moved
  // since the whole line.
  m_Service->m_RefusalLog.Flush(true);
  EXPECT_TRUE(Logged("too short for its code - 5 more like it in 0 s\n")) << m_Log.str();
  EXPECT_TRUE(tray->Drain().empty());
}

TEST_F(CmdLoopTest, ATextWithoutItsNulEndsWithTheMessage) {
  // The second text has no NUL, so it is read up to the message's end.
  Deliver({{MSG_UI_TEST, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0},
           {MSG_UI_TEST, 'h', 'e', 'l', 'l', 'o'}});
  EXPECT_TRUE(Logged("MSG_UI_TEST:abcdefgh>"));
  EXPECT_TRUE(Logged("MSG_UI_TEST:hello>"));
}

TEST_F(CmdLoopTest, ThePageNoticeGoesToPageViewersOnceThereIsAnUploadTime) {
  auto viewer = RegisteredTray(2);
  auto other = RegisteredTray(6);
  // Digit 2 sets bit 2, mask 4; digit 0xF0 changes nothing, and with no upload time yet the viewer
  // gets nothing.
  Deliver({{MSG_UI_PAGE, 1, 2}, {MSG_UI_PAGE, 1, 0xF0}});
  EXPECT_EQ(m_Service->m_UI.PageMask(), 1u << 2);
  EXPECT_TRUE(viewer->Drain().empty());
  m_Service->m_AgentInfo.m_UploadTime = 1700000123;
  Deliver({{MSG_UI_PAGE, 1, 2}});
  EXPECT_EQ(viewer->Drain(), std::vector<cMessage>({WithTime(MSG_SVC_UPLOADTIME, 1700000123)}));
  EXPECT_TRUE(other->Drain().empty());
  Deliver({{MSG_UI_PAGE, 0, 2}});
  EXPECT_EQ(m_Service->m_UI.PageMask(), 0u);
}

TEST_F(CmdLoopTest, AutoUpdateChangesAreStoredAndBroadcastOnce) {
  auto tray = RegisteredTray(0);
  // Auto-update is already 1, so setting 1 again sends nothing to the tray.
  Deliver({{MSG_UI_AUTOUPDATE, 1}});
  EXPECT_TRUE(tray->Drain().empty());
  Deliver({{MSG_UI_AUTOUPDATE, 0}});
  EXPECT_EQ(tray->Drain(), std::vector<cMessage>({{MSG_SVC_AUTOUPDATE, 0}}));
  EXPECT_EQ(m_Service->m_AutoUpdate, 0);
  EXPECT_EQ(StoredValue("AutoUpdate"), 0u);
  EXPECT_TRUE(Logged("nAutoUpdate()=0"));
}

TEST_F(CmdLoopTest, SignOutOnlyWhenSignedInOrTrying) {
  auto tray = RegisteredTray(5);
  m_Service->m_Status = 0;
  // With status 0 the sign-out is not taken: no message, no stored status.
  Deliver({{MSG_UI_LOGIN, 0}});
  EXPECT_TRUE(tray->Drain().empty());
  EXPECT_EQ(StoredValue("Status"), 0xDEADu) << "nothing written";

  // Signed out, the service waits in its read for as long as no message comes.
  m_Service->m_Status = 1;
  int result = 0;
  std::thread serviceThread([&] { result = m_Service->CmdLoop(); });
  ASSERT_TRUE(SendToServiceSlot({MSG_UI_LOGIN, 0}));
  // Next waits for the status, so the sign-out is handled before the link is closed.
  EXPECT_EQ(tray->Next(), cMessage({MSG_SVC_STATUS, 0, 0}));
  // Closing the link ends the blocked read, and without it the join would wait as long as the read
  // does.
  m_Service->m_UI.Close();
  serviceThread.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(m_Service->m_Status, 0);
  EXPECT_EQ(StoredValue("Status"), 0u);
  EXPECT_EQ(m_Service->m_ReadTimeoutMs, MAILSLOT_WAIT_FOREVER);
}

TEST_F(CmdLoopTest, ACommandFileRunsAsOneCommandLine) {
  platform::CreateFolders("C:\\work");
  platform::WriteFileAtomically("C:\\work\\command.txt", "echo from-file");
  // The path is sent with its NUL; the file's one line is run as a command and its output logged,
  // and a path that cannot be read gives -1.
  Deliver({{MSG_UI_CMD, 'C', ':', '\\', 'w', 'o', 'r', 'k', '\\', 'c', 'o',
            'm',        'm', 'a', 'n',  'd', '.', 't', 'x', 't',  0},
           {MSG_UI_CMD, 'n', 'o', 'n', 'e', 0}});
  EXPECT_TRUE(Logged("ReadFile(C:\\work\\command.txt)=1"));
  EXPECT_TRUE(Logged("*** Run Cmd(echo from-file)=0"));
  EXPECT_TRUE(Logged("--> Result=from-file"));
  EXPECT_TRUE(Logged("ReadFile(none)=-1"));
}

TEST_F(CmdLoopTest, ClosingTheLinkFromAnotherThreadEndsABlockedRead) {
  auto tray = RegisteredTray(9);
  m_Service->SetReadTimeout(MAILSLOT_WAIT_FOREVER);
  int result = 0;
  std::thread serviceThread([&] { result = m_Service->CmdLoop(); });
  // The pause gives the loop time to enter its read before the link is closed from this thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  m_Service->CloseLink();
  serviceThread.join();
  EXPECT_EQ(result, -1);
  // Closing the link tells the registered tray that the service exits.
  EXPECT_EQ(tray->Drain(), std::vector<cMessage>({{MSG_SVC_EXIT, 0}}));
}

}  // namespace
