// The service's end of the mailslot link against fake tray programs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "VarloService/mailslot/MsgQueue.h"
#include "platform/Files.h"
#include "platform/ServiceControl.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/FakeTray.h"
#include "tests/support/OtherUser.h"
#include "tests/support/OtherUsersTray.h"
#include "tests/support/TempMachineRoot.h"

namespace {

// Every test in this fixture, and in MsgQueueLinkTest which derives from it, builds m_Root before
// its body runs and destroys it afterwards.
class MsgQueueTest : public ::testing::Test {
 protected:
  cTempMachineRoot m_Root;
};

// A fake tray made before the queue opens stands for one left by an earlier run. Open must send it
// exactly one message holding only MSG_SVC_EXIT, and must leave the buffer at its initial size.
TEST_F(MsgQueueTest, OpeningWakesTrayProgramsOfAnEarlierRunWithOneByte) {
  cFakeTray earlier(3);
  ASSERT_TRUE(earlier.IsOpen());
  cMsgQueue queue;
  queue.Open();
  EXPECT_EQ(earlier.Drain(), std::vector<cMessage>({{MSG_SVC_EXIT}}));
  EXPECT_EQ(queue.BufferSize(), cMsgQueue::kInitialBufferSize);
}

// A 5000-byte message does not fit a 4096-byte buffer. The expected size says the plain Rx grew
// the buffer from 4096 by kBufferGrowth twice before the message fitted, and then returned its
// full length.
TEST_F(MsgQueueTest, ALargeMessageIsReadAfterTheBufferGrewTwice) {
  cMsgQueue queue;
  queue.Open();
  cMessage large(5000, 'x');
  large[0] = MSG_UI_TEST;
  ASSERT_TRUE(SendToServiceSlot(large));
  // Passing the current buffer and its size reports a message that is too big as -1 without taking
  // it, so the next Rx still finds it.
  EXPECT_EQ(queue.Rx(queue.Buffer(), queue.BufferSize()), -1) << "too small, still queued";
  EXPECT_EQ(queue.Rx(), 5000);
  EXPECT_EQ(queue.BufferSize(), 4096u + 2 * cMsgQueue::kBufferGrowth);
  EXPECT_EQ(cMessage(queue.Buffer(), queue.Buffer() + 5000), large);
}

// Rx gives -3 before Open and after Close, and 0 when the wait times out. A zero-length message
// gives kEmptyMessage, so it is not mistaken for a time-out.
TEST_F(MsgQueueTest, ReadResultsForTimeOutAndClose) {
  cMsgQueue queue;
  EXPECT_EQ(queue.Rx(), -3) << "never opened";
  queue.Open();
  queue.SetReadTimeout(10);
  EXPECT_EQ(queue.Rx(), 0);
  ASSERT_TRUE(SendToServiceSlot({}));
  EXPECT_EQ(queue.Rx(), cMsgQueue::kEmptyMessage) << "an empty message is told from a time-out";
  queue.SetReadTimeout(MAILSLOT_WAIT_FOREVER);
  int result = 1;
  // With the wait set to forever, the reader blocks inside Rx. Close from this thread must wake it
  // with -3, or the join would hang. Starting result at 1 keeps a reader that never stored from
  // passing by chance.
  std::thread reader([&] { result = queue.Rx(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.Close();
  reader.join();
  EXPECT_EQ(result, -3);
  // A second Close is accepted, and Rx still gives -3 afterwards.
  queue.Close();
  EXPECT_EQ(queue.Rx(), -3);
}

// Only the digits 0 to 9 name tray slots, and each value outside that range is refused with -1. An
// in-range digit is also refused when no tray has made its slot, and none of the refusals adds an
// entry to Users.
TEST_F(MsgQueueTest, RegistrationIsRefusedOutsideTheTenTraySlots) {
  cMsgQueue queue;
  queue.Open();
  for (int digit : {-1, 10, 48, -128}) EXPECT_EQ(queue.AddUser(digit, geteuid()), -1) << digit;
  EXPECT_EQ(queue.AddUser(4, geteuid()), -1) << "no tray program has made slot 4";
  EXPECT_TRUE(queue.Users().empty());
}

TEST_F(MsgQueueTest, RegisteringTwiceKeepsOneEntryAndDelUserRemovesIt) {
  cFakeTray tray(2);
  cMsgQueue queue;
  queue.Open();
  // Drain throws away the exit notice that Open sent to this tray, so later drains see only what
  // the test sends.
  tray.Drain();
  EXPECT_EQ(queue.AddUser(2, geteuid()), 0);
  EXPECT_EQ(queue.AddUser(2, geteuid()), 0);
  EXPECT_EQ(queue.Users().size(), 1u);
  EXPECT_EQ(queue.Send("\x03\x01", 2, 2), 2);
  EXPECT_EQ(tray.Drain(), std::vector<cMessage>({{3, 1}}));
  // Send returns the number of bytes written: 2 for a registered digit, and 0 for digit 7, which
  // has no entry.
  EXPECT_EQ(queue.Send("\x03\x01", 2, 7), 0) << "not registered";
  // DelUser returns 1 when it removes an entry and 0 when there is none left to remove.
  EXPECT_EQ(queue.DelUser(2, geteuid()), 1);
  EXPECT_EQ(queue.DelUser(2, geteuid()), 0);
}

TEST_F(MsgQueueTest, ADeadTrayIsDroppedWhileTheOthersAreServed) {
  cFakeTray first(1), second(5), third(8);
  cMsgQueue queue;
  queue.Open();
  for (auto* tray : {&first, &second, &third}) {
    tray->Drain();
    ASSERT_EQ(queue.AddUser(tray->Digit(), geteuid()), 0);
  }
  // Closing the second tray makes the write to digit 5 fail. Broadcast then counts only the two
  // trays reached, 2 × 6 = 12 bytes, and drops digit 5 from Users.
  second.Close();
  const uint8_t status[] = {MSG_SVC_STATUS, 2, '1', '.', '2', 0};
  EXPECT_EQ(queue.Broadcast(status, sizeof(status)), 2 * static_cast<int>(sizeof(status)));
  EXPECT_EQ(queue.Users(), (std::map<int, bool>{{1, true}, {8, true}}));
  for (auto* tray : {&first, &third}) {
    EXPECT_EQ(tray->Drain(), std::vector<cMessage>({cMessage(status, status + sizeof(status))}));
  }
}

TEST_F(MsgQueueTest, SendingToPageViewersReachesOnlyTraysWithTheirPageShown) {
  cFakeTray viewer(0), other(9);
  cMsgQueue queue;
  queue.Open();
  viewer.Drain();
  other.Drain();
  queue.AddUser(0, geteuid());
  queue.AddUser(9, geteuid());
  // Digit 9 is set and then cleared, and digit 31 is not registered. The mask is therefore 1, with
  // only bit 0 set.
  queue.SetPage(0, true);
  queue.SetPage(9, true);
  queue.SetPage(9, false);
  queue.SetPage(31, true);
  EXPECT_EQ(queue.PageMask(), 1u);
  // A digit of -1 sends to every tray whose page bit is set, here only digit 0, and returns its 1
  // byte.
  EXPECT_EQ(queue.Send("\x06", 1, -1), 1);
  EXPECT_EQ(viewer.Drain().size(), 1u);
  EXPECT_TRUE(other.Drain().empty());
}

TEST_F(MsgQueueTest, AfterCloseNothingIsWritten) {
  cFakeTray tray(6);
  cMsgQueue queue;
  queue.Open();
  tray.Drain();
  queue.AddUser(6, geteuid());
  queue.Close();
  // After Close, a registered tray gets nothing and Broadcast reports 0 bytes.
  EXPECT_EQ(queue.Broadcast("\x08\x00", 2), 0);
  EXPECT_TRUE(tray.Drain().empty());
}

// The folder where the tray programs of every user make their slots, and the socket of a slot
// there.
std::string TraySlotFolder() { return platform::StateFolder() + "/mailslots"; }
// For example, TraySocket(3) is the state folder followed by "/mailslots/varlo3".
std::string TraySocket(int digit) { return TraySlotFolder() + "/varlo" + std::to_string(digit); }

// The service installed, its slot open; the socket elsewhere that a link in the tray slot folder
// leads to is the service's own slot, in the folder where only the administrator makes entries:
// a message that reached it through the service would pass for one of the administrator's.
class MsgQueueLinkTest : public MsgQueueTest {
 protected:
  // SetUp opens the queue with a zero time-out and asserts that the service slot starts empty. Any
  // later nonzero read must then have come through a link.
  void SetUp() override {
    ASSERT_TRUE(platform::InstallService("VARLO", "VarloService.exe"));
    m_Queue.Open();
    m_Queue.SetReadTimeout(0);
    ASSERT_EQ(m_Queue.Rx(), 0);
    m_ServiceSocket = platform::StateFolder() + "/service-mailslots/varlo";
  }
  // Whatever came to the service's own slot.
  int ServiceSlotRead() {
    // The time-out is set again on every call, so the read returns at once with 0 when nothing has
    // arrived.
    m_Queue.SetReadTimeout(0);
    return m_Queue.Rx();
  }

  cMsgQueue m_Queue;
  std::string m_ServiceSocket;
};

// Three names in the tray folder lead to the service slot: a symbolic link, a hard link, and a
// symbolic link to a hard link named "elsewhere". Neither the restarted queue's exit notice nor
// any registration or send through those digits may reach the service slot, while the real tray at
// digit 2 is still served.
TEST_F(MsgQueueLinkTest, ALinkInTheTraySlotFolderGetsNothingAndTheTraysOwnSlotStillDoes) {
  cFakeTray tray(2);
  ASSERT_TRUE(tray.IsOpen());
  struct cCase {
    const char* what;
    int digit;
    std::function<int()> link;
  } cases[] = {
      {"a symbolic link", 5, [&] { return symlink(m_ServiceSocket.c_str(), TraySocket(5).c_str()); }},
      {"a hard link", 6, [&] { return link(m_ServiceSocket.c_str(), TraySocket(6).c_str()); }},
      {"a symbolic link to a hard link", 7,
       [&] {
         // The || runs symlink only after link returned 0, so a nonzero result means one of the
         // two steps failed.
         return link(m_ServiceSocket.c_str(), (TraySlotFolder() + "/elsewhere").c_str()) ||
                symlink("elsewhere", TraySocket(7).c_str());
       }},
  };
  for (const cCase& each : cases) ASSERT_EQ(each.link(), 0) << each.what;

  // This second queue is opened while m_Queue still holds the service slot; only its exit notice
  // to the tray slots matters here.
  cMsgQueue restarted;
  restarted.Open();  // the exit notice to every tray slot that exists
  EXPECT_EQ(tray.Drain(), std::vector<cMessage>({{MSG_SVC_EXIT}}));
  EXPECT_EQ(ServiceSlotRead(), 0) << "the exit notice went through a link";
  for (const cCase& each : cases) {
    EXPECT_EQ(m_Queue.AddUser(each.digit, geteuid()), -1) << each.what;
    EXPECT_EQ(m_Queue.Send("\x02\x02", 2, each.digit), 0) << each.what;
  }
  EXPECT_EQ(m_Queue.AddUser(2, geteuid()), 0);
  const uint8_t status[] = {MSG_SVC_STATUS, 2, 0};
  EXPECT_EQ(m_Queue.Broadcast(status, sizeof(status)), static_cast<int>(sizeof(status)));
  EXPECT_EQ(tray.Drain(), std::vector<cMessage>({cMessage(status, status + sizeof(status))}));
  EXPECT_EQ(ServiceSlotRead(), 0) << "a message went through a link";
}

// A link is swapped in for the tray's slot and out again while the service registers and writes:
// every write that the service counts reached the tray, none the service's own slot.
TEST_F(MsgQueueLinkTest, ALinkSwappedInForATraysSlotIsNeverFollowed) {
  // The swapper thread keeps exchanging the tray's socket with a symbolic link to the service
  // slot, so each AddUser or Send may meet either. Rounds where registration is refused or nothing
  // is written are skipped. Every counted write must arrive as the next message at the tray. The
  // round number is cut to one byte, but each message is read right after its send.
  cFakeTray tray(5);
  ASSERT_TRUE(tray.IsOpen());
  const std::string swapped = TraySlotFolder() + "/swapped";
  ASSERT_EQ(symlink(m_ServiceSocket.c_str(), swapped.c_str()), 0);
  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    while (swapping) renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, TraySocket(5).c_str(), RENAME_EXCHANGE);
  });
  int delivered = 0;
  for (int round = 0; round < 5000; ++round) {
    if (m_Queue.AddUser(5, geteuid()) != 0) continue;
    const uint8_t start[] = {MSG_SVC_START, static_cast<uint8_t>(round)};
    if (m_Queue.Send(start, sizeof(start), 5) == 0) continue;
    ++delivered;
    ASSERT_EQ(tray.Next(), cMessage(start, start + sizeof(start))) << "round " << round;
  }
  // The swapper is stopped and joined before the service slot is read, so no exchange runs during
  // that read.
  swapping = false;
  swapper.join();
  EXPECT_GT(delivered, 0);
  EXPECT_EQ(ServiceSlotRead(), 0) << "a message went through the link";
}

TEST_F(MsgQueueTest, EveryUsersProgramsWriteToTheServiceSlot) {
  // The test runs only with an effective user id of 0. Mode 0755 lets other users enter the
  // machine root. Rx must return the 3 bytes sent, and LastSender must report the other user's id.
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs the administrator";
  ASSERT_EQ(chmod(m_Root.Path().c_str(), 0755), 0);
  cMsgQueue queue;
  queue.Open();
  queue.SetReadTimeout(0);
  ASSERT_EQ(RunAsOtherUser([] { return SendToServiceSlot({MSG_UI_USER, 2, 0}) ? 0 : 1; }), 0);
  EXPECT_EQ(queue.Rx(), 3);
  platform::cMailslotSender sender;
  ASSERT_TRUE(queue.LastSender(sender));
  EXPECT_EQ(sender.userId, static_cast<DWORD>(kOtherUser));
}

TEST_F(MsgQueueTest, ATraySlotIsTakenAndLetGoOnlyForTheUserWhoMadeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs the administrator";
  // As a machine root stands, every user's tray program makes its slot.
  ASSERT_EQ(chmod(m_Root.Path().c_str(), 0755), 0);
  cMsgQueue queue;
  queue.Open();
  cOtherUsersTray othersTray(6);
  ASSERT_TRUE(othersTray.IsOpen());
  cFakeTray administratorsTray(3);
  ASSERT_TRUE(administratorsTray.IsOpen());
  administratorsTray.Drain();
  // The maker out-parameter is reset to kNoUser before each refused call, so a value of 0
  // afterwards shows that the call stored it. Here that value is the id of the slot's maker, the
  // administrator.
  ASSERT_EQ(queue.AddUser(3, 0), 0) << "the administrator registers any tray's slot";

  DWORD maker = platform::kNoUser;
  EXPECT_EQ(queue.AddUser(3, kOtherUser, &maker), cMsgQueue::kRefused) << "a slot that the registrant did not make";
  EXPECT_EQ(maker, 0u);
  maker = platform::kNoUser;
  EXPECT_EQ(queue.DelUser(3, kOtherUser, &maker), cMsgQueue::kRefused);
  EXPECT_EQ(maker, 0u);
  EXPECT_EQ(queue.DelUser(3, platform::kNoUser), cMsgQueue::kRefused) << "a message without credentials";
  // A user may register the slot it made itself. The earlier refusals must have left the
  // administrator's entry in place.
  EXPECT_EQ(queue.AddUser(6, kOtherUser), 0) << "the registrant's own slot";
  EXPECT_EQ(queue.Users(), (std::map<int, bool>{{3, true}, {6, true}})) << "the refusals changed nothing";
  const uint8_t status[] = {MSG_SVC_STATUS, 1, 0};
  EXPECT_EQ(queue.Broadcast(status, sizeof(status)), 2 * static_cast<int>(sizeof(status)));
  const std::vector<cMessage> once = {cMessage(status, status + sizeof(status))};
  EXPECT_EQ(othersTray.Drain(), once);
  EXPECT_EQ(administratorsTray.Drain(), once);

  // Each slot is let go by its own maker, or by the administrator, and each such removal returns
  // 1.
  EXPECT_EQ(queue.DelUser(6, kOtherUser), 1) << "the maker's own removal";
  EXPECT_EQ(queue.DelUser(3, 0), 1) << "the administrator's";
  EXPECT_TRUE(queue.Users().empty());
}

}  // namespace
