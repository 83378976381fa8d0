// The mailslot stand-in: whole messages, buffer and time-out errors, closing, inheritance, sender
// credentials, and who may make a service's slot.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/Mailslot.h"
#include "platform/ServiceControl.h"
#include "tests/support/OtherUser.h"
#include "tests/support/OtherUsersTray.h"
#include "tests/support/TempMachineRoot.h"

namespace {

// SetUp creates this slot for every test, so each test starts with a reader on it.
constexpr char kSlot[] = "\\\\.\\mailslot\\TestSlot";
// Same name as the service that InstallService registers below, which is what makes this slot a
// service's slot.
constexpr char kServiceSlot[] = "\\\\.\\mailslot\\VARLO";

// Security attributes whose descriptor has a present, null access list: every user writes.
struct cOpenToEveryone {
  cOpenToEveryone() {
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
  }
  SECURITY_DESCRIPTOR descriptor;
  // The attributes point at this object's own descriptor, so an instance must stay where it is
  // while they are used; a copy would still point at the original's descriptor.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, TRUE};
};

// The other user's attempt to open a slot for writing and write to it: 0 written, else the error.
int WriteAsOtherUser(const char* name, uid_t user = kOtherUser) {
  // RunAsOtherUser runs the lambda as the given user and hands back its int, so 0 means the write
  // went through and any other value is the Windows error.
  return RunAsOtherUser(
      [name] {
        HANDLE writer = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (writer == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
        DWORD bytes = 0;
        const bool written = WriteFile(writer, "other", 5, &bytes, nullptr);
        return written ? 0 : static_cast<int>(GetLastError());
      },
      user);
}

// Binds a datagram socket at the path and leaves it open: -1 when it cannot be bound.
int BindSocketAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating zero; a path too long returns -1 instead of
  // being cut short.
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  // A socket that fails to bind is closed; a bound one is never closed here, so it stays held as
  // long as the process lives.
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

class MailslotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read time-out 0: a read on an empty slot fails at once with ERROR_SEM_TIMEOUT, as the
    // time-out test checks first.
    m_Reader = CreateMailslotA(kSlot, 0, 0, nullptr);
    ASSERT_NE(m_Reader, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // Tests that close the reader themselves set it to INVALID_HANDLE_VALUE or to a new handle, so
    // it is never closed twice.
    if (m_Reader != INVALID_HANDLE_VALUE) CloseHandle(m_Reader);
  }
  // Each call opens, writes one whole message and closes; a failed ASSERT here returns from Write
  // only, and the test goes on.
  void Write(const std::string& bytes, const char* name = kSlot) {
    HANDLE writer = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(
        WriteFile(writer, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    EXPECT_EQ(written, bytes.size());
    CloseHandle(writer);
  }

  cTempMachineRoot m_Root;
  HANDLE m_Reader = INVALID_HANDLE_VALUE;
};

TEST_F(MailslotTest, MessagesArriveWholeAndATooSmallBufferLeavesThemQueued) {
  Write("first message");
  // The explicit length 3 keeps the zero bytes; built from the literal alone, the string would end
  // at the first zero.
  Write(std::string("\x02\x00\x00", 3));
  char buffer[64];
  DWORD read = 0;
  // 5 bytes are fewer than the 13 of "first message", so the read fails and the message stays
  // queued.
  EXPECT_FALSE(ReadFile(m_Reader, buffer, 5, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  DWORD next = 0;
  ASSERT_TRUE(GetMailslotInfo(m_Reader, nullptr, &next, nullptr, nullptr));
  // GetMailslotInfo reports the next message's size, 13 for "first message", which proves the
  // failed read left it in place.
  EXPECT_EQ(next, 13u);
  ASSERT_TRUE(ReadFile(m_Reader, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "first message");
  ASSERT_TRUE(ReadFile(m_Reader, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), std::string("\x02\x00\x00", 3));
}

TEST_F(MailslotTest, ReadTimesOutWithTheTimeOutInForce) {
  char buffer[16];
  DWORD read = 0;
  // Under the time-out of 0 from SetUp, the empty slot fails the read at once.
  EXPECT_FALSE(ReadFile(m_Reader, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  ASSERT_TRUE(SetMailslotInfo(m_Reader, 100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadFile(m_Reader, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  // After SetMailslotInfo(100) the read must have waited; the check allows 10 ms below the 100 ms
  // set.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

TEST_F(MailslotTest, OnlyCreatedSlotsOpenAndANameIsHeldOnce) {
  EXPECT_EQ(CreateFileA("\\\\.\\mailslot\\Nobody", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // This name differs from kSlot only in case, yet it counts as taken, so slot names compare
  // without regard to case.
  EXPECT_EQ(CreateMailslotA("\\\\.\\MAILSLOT\\testslot", 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // A name outside the mailslot namespace is refused as invalid, not as missing.
  EXPECT_EQ(CreateMailslotA("C:\\not-a-slot", 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

  CloseHandle(m_Reader);
  m_Reader = CreateMailslotA(kSlot, 0, 0, nullptr);
  EXPECT_NE(m_Reader, INVALID_HANDLE_VALUE) << "the name is free again after a close";
}

TEST_F(MailslotTest, WritingToAClosedReaderFailsWithoutBlocking) {
  // The writer is opened while the reader still exists; only afterwards is the reader closed.
  HANDLE writer = CreateFileA(kSlot, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  CloseHandle(m_Reader);
  m_Reader = INVALID_HANDLE_VALUE;
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(writer, "x", 1, &written, nullptr));
  // The write fails with ERROR_NO_DATA and returns rather than waiting for a reader.
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  CloseHandle(writer);
}

TEST_F(MailslotTest, CloseFromAnotherThreadEndsABlockedRead) {
  // With no time-out, only the close can end the read.
  SetMailslotInfo(m_Reader, MAILSLOT_WAIT_FOREVER);
  DWORD error = 0;
  std::thread reader([&] {
    char buffer[16];
    DWORD read = 0;
    if (!ReadFile(m_Reader, buffer, sizeof(buffer), &read, nullptr)) error = GetLastError();
  });
  // The pause gives the thread time to enter its read before the handle is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CloseHandle(m_Reader);
  reader.join();
  m_Reader = INVALID_HANDLE_VALUE;
  // The blocked read ends with ERROR_INVALID_HANDLE once the handle is closed under it.
  EXPECT_EQ(error, ERROR_INVALID_HANDLE);
}

TEST_F(MailslotTest, ProgramsStartedLaterInheritNoSlot) {
  HANDLE writer = CreateFileA(kSlot, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // Reader and writer are both open here; /proc/self in the listing is the ls process that popen
  // starts, so it shows only the descriptors that child inherited.
  FILE* listing = popen("ls -l /proc/self/fd/", "r");
  ASSERT_NE(listing, nullptr);
  std::string text;
  char chunk[256];
  while (fgets(chunk, sizeof(chunk), listing)) text += chunk;
  pclose(listing);
  CloseHandle(writer);
  // The check looks for socket and eventfd entries; neither may reach the child.
  EXPECT_EQ(text.find("socket:"), std::string::npos) << text;
  EXPECT_EQ(text.find("eventfd"), std::string::npos) << text;
}

TEST_F(MailslotTest, TheReaderLearnsWhoSentEachMessage) {
  platform::cMailslotSender sender;
  ASSERT_TRUE(platform::GetMailslotSender(m_Reader, sender));
  // Before any read the sender is kNoUser, which is not counted as administrator or self and is
  // named "no user".
  EXPECT_EQ(sender.userId, platform::kNoUser) << "nothing read yet, so nobody sent it";
  EXPECT_FALSE(platform::IsAdministratorOrSelf(sender.userId));
  EXPECT_EQ(platform::UserName(sender.userId), "no user");

  Write("mine");
  char buffer[16];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(m_Reader, buffer, sizeof(buffer), &read, nullptr));
  ASSERT_TRUE(platform::GetMailslotSender(m_Reader, sender));
  // After reading its own message, the reader sees this process's effective user and process id.
  EXPECT_EQ(sender.userId, static_cast<DWORD>(geteuid()));
  EXPECT_EQ(sender.processId, static_cast<DWORD>(getpid()));
  EXPECT_TRUE(platform::IsAdministratorOrSelf(sender.userId));

  if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs the administrator";
  // As a machine root stands, every user reaches its slots.
  ASSERT_EQ(chmod(m_Root.Path().c_str(), 0755), 0);
  cOpenToEveryone open;
  HANDLE shared = CreateMailslotA("\\\\.\\mailslot\\Shared", 0, 0, &open.attributes);
  ASSERT_NE(shared, INVALID_HANDLE_VALUE);
  ASSERT_EQ(WriteAsOtherUser("\\\\.\\mailslot\\Shared"), 0);
  ASSERT_TRUE(ReadFile(shared, buffer, sizeof(buffer), &read, nullptr));
  ASSERT_TRUE(platform::GetMailslotSender(shared, sender));
  CloseHandle(shared);
  // The other user runs as id 65534, which UserName reports as "nobody" and which is not the
  // administrator or self.
  EXPECT_EQ(sender.userId, 65534u);
  EXPECT_FALSE(platform::IsAdministratorOrSelf(sender.userId));
  EXPECT_EQ(platform::UserName(sender.userId), "nobody");
}

// Who may write to a slot is what its maker's security attributes say: by default the maker and
// the administrator, with a null access list every user.
TEST_F(MailslotTest, OnlyThoseTheSecurityAdmitsOpenASlotForWriting) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs the administrator";
  ASSERT_EQ(chmod(m_Root.Path().c_str(), 0755), 0);
  // Attributes with no descriptor and a descriptor never given an access list both leave the
  // default: maker and administrator only.
  SECURITY_ATTRIBUTES noDescriptor{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  SECURITY_DESCRIPTOR noList;
  ASSERT_TRUE(InitializeSecurityDescriptor(&noList, SECURITY_DESCRIPTOR_REVISION));
  SECURITY_ATTRIBUTES withoutList{sizeof(SECURITY_ATTRIBUTES), &noList, TRUE};
  cOpenToEveryone everyone;
  const struct {
    const char* what;
    const SECURITY_ATTRIBUTES* attributes;
    int otherUser;  // the other user's result
  } cases[] = {
      {"no attributes", nullptr, ERROR_ACCESS_DENIED},
      {"attributes without a descriptor", &noDescriptor, ERROR_ACCESS_DENIED},
      {"a descriptor without an access list", &withoutList, ERROR_ACCESS_DENIED},
      {"a null access list", &everyone.attributes, 0},
  };
  for (const auto& each : cases) {
    // Each round reuses one name and closes the slot at its end, so the next create finds the name
    // free.
    HANDLE slot = CreateMailslotA("\\\\.\\mailslot\\Secured", 0, 0, each.attributes);
    ASSERT_NE(slot, INVALID_HANDLE_VALUE) << each.what;
    EXPECT_EQ(WriteAsOtherUser("\\\\.\\mailslot\\Secured"), each.otherUser) << each.what;
    Write("maker", "\\\\.\\mailslot\\Secured");
    char buffer[16];
    DWORD read = 0;
    // When the other user was admitted, its "other" was written before "maker" and so is read
    // first.
    if (each.otherUser == 0) {
      ASSERT_TRUE(ReadFile(slot, buffer, sizeof(buffer), &read, nullptr)) << each.what;
      EXPECT_EQ(std::string(buffer, read), "other") << each.what;
    }
    ASSERT_TRUE(ReadFile(slot, buffer, sizeof(buffer), &read, nullptr)) << each.what;
    EXPECT_EQ(std::string(buffer, read), "maker") << each.what;
    CloseHandle(slot);
  }
}

TEST_F(MailslotTest, ATraySlotOfOneUserIsWrittenByTheAdministratorAndNotByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs the administrator";
  ASSERT_EQ(chmod(m_Root.Path().c_str(), 0755), 0);
  // The tray is run as kOtherUser with the number 3; the slot written below is VARLO3, and Drain
  // returns what reached the tray.
  cOtherUsersTray first(3, kOtherUser);
  ASSERT_TRUE(first.IsOpen());
  const char* slot = "\\\\.\\mailslot\\VARLO3";
  // The second other user cannot open the first user's tray slot.
  EXPECT_EQ(WriteAsOtherUser(slot, kSecondOtherUser), static_cast<int>(ERROR_ACCESS_DENIED));
  // A write end the administrator opened and a process of the second user writes through (no
  // program here is handed one) still gets nothing to the reader.
  HANDLE administrators = CreateFileA(slot, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(administrators, INVALID_HANDLE_VALUE);
  // The second user's process writes through the administrator's handle and WriteFile reports
  // success, yet "second" is absent from what the tray drains below.
  EXPECT_EQ(RunAsOtherUser(
                [administrators] {
                  DWORD bytes = 0;
                  return WriteFile(administrators, "second", 6, &bytes, nullptr) ? 0 : 1;
                },
                kSecondOtherUser),
            0);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(administrators, "service", 7, &written, nullptr));
  CloseHandle(administrators);
  EXPECT_EQ(WriteAsOtherUser(slot, kOtherUser), 0) << "the maker writes to its own slot";
  const std::vector<cMessage> received = first.Drain();
  // Only the administrator's and the maker's messages arrive, in the order they were written.
  EXPECT_EQ(received, std::vector<cMessage>({{'s', 'e', 'r', 'v', 'i', 'c', 'e'},
                                             {'o', 't', 'h', 'e', 'r'}}));
}

TEST_F(MailslotTest, SecurityThisLayerDoesNotHonourMakesNoSlot) {
  SECURITY_DESCRIPTOR descriptor;
  // Revision 2 is not accepted, so no descriptor comes of it.
  EXPECT_FALSE(InitializeSecurityDescriptor(&descriptor, 2));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  SECURITY_DESCRIPTOR uninitialised;
  EXPECT_FALSE(SetSecurityDescriptorDacl(&uninitialised, TRUE, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
  // An attributes struct pointing at the uninitialised descriptor makes no slot and reports the
  // same error.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &uninitialised, FALSE};
  EXPECT_EQ(CreateMailslotA("\\\\.\\mailslot\\Odd", 0, 0, &attributes), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
  // An access list with entries, which this layer does not read.
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  // 64 zero bytes, aligned for an ACL, give a present, non-null access list; such a list is
  // refused with ERROR_NOT_SUPPORTED, not read.
  alignas(8) char entries[64] = {};
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<ACL*>(entries), FALSE));
  attributes.lpSecurityDescriptor = &descriptor;
  EXPECT_EQ(CreateMailslotA("\\\\.\\mailslot\\Odd", 0, 0, &attributes), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(MailslotTest, OnlyTheAdministratorCreatesTheSlotOfARegisteredService) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs the administrator";
  // As a machine root stands, every user reaches its slots.
  ASSERT_EQ(chmod(m_Root.Path().c_str(), 0755), 0);
  // Registering VARLO makes its slot name the administrator's; slot names compare without regard
  // to case.
  ASSERT_TRUE(platform::InstallService("VARLO", "VarloService.exe"));
  // The other user's result: 0 created, else the error.
  const auto createAsOtherUser = [](const char* name) {
    return RunAsOtherUser([name] {
      HANDLE slot = CreateMailslotA(name, 0, 0, nullptr);
      return slot != INVALID_HANDLE_VALUE ? 0 : static_cast<int>(GetLastError());
    });
  };
  // The lower-case name matches the registered service, so the other user is refused.
  EXPECT_EQ(createAsOtherUser("\\\\.\\mailslot\\varlo"), static_cast<int>(ERROR_ACCESS_DENIED));
  // VARLO3 belongs to no registered service, so the other user may make it.
  EXPECT_EQ(createAsOtherUser("\\\\.\\mailslot\\VARLO3"), 0)
      << "a tray slot stays open to every user";
  HANDLE service = CreateMailslotA("\\\\.\\mailslot\\VARLO", 0, 0, nullptr);
  EXPECT_NE(service, INVALID_HANDLE_VALUE);
  CloseHandle(service);
}

TEST(MailslotInstalledTest, AnotherUsersTrayMakesItsSlotOnAMachineRootAsInstalled) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs the administrator";
  cTempMachineRoot root;
  ASSERT_EQ(chmod(root.Path().c_str(), 0755), 0);
  ASSERT_TRUE(platform::InstallService("VARLO", "VarloService.exe"));
  // The machine's state folder is the administrator's alone: only the installer can make the
  // folder where every user's programs make their slots.
  const int made = RunAsOtherUser([] {
    HANDLE slot = CreateMailslotA("\\\\.\\mailslot\\VARLO0", 0, 0, nullptr);
    return slot != INVALID_HANDLE_VALUE ? 0 : static_cast<int>(GetLastError());
  });
  EXPECT_EQ(made, 0);
}

TEST_F(MailslotTest, NoOtherUserTakesTheSlotOfARegisteredServiceByAnyRoute) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs the administrator";
  ASSERT_EQ(chmod(m_Root.Path().c_str(), 0755), 0);
  ASSERT_TRUE(platform::InstallService("VARLO", "VarloService.exe"));
  // While the service is down, the other user binds a socket named after it in every folder of
  // the machine's state that lets it, and holds them.
  int ready[2];
  // The pipe lets the test wait until the other user's process has bound all its sockets.
  ASSERT_EQ(pipe(ready), 0);
  cOtherUserProcess squatter([&] {
    const std::string state = platform::StateFolder();
    // A socket named after the service in the state folder itself, then in every folder below it
    // that the other user may enter.
    BindSocketAt(state + "/varlo");
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             state, std::filesystem::directory_options::skip_permission_denied, ignored)) {
      if (entry.is_directory(ignored)) BindSocketAt(entry.path().string() + "/varlo");
    }
    const char done = 1;
    if (write(ready[1], &done, 1) != 1) return 1;
    // pause keeps the process, and so every bound socket, alive while the service slot is made.
    pause();
    return 0;
  });
  ASSERT_TRUE(squatter.Started());
  char done = 0;
  // The read blocks until the squatter has written its byte after binding.
  ASSERT_EQ(read(ready[0], &done, 1), 1) << "the other user's process ended early";
  close(ready[0]);
  close(ready[1]);

  cOpenToEveryone asTheServiceMakesIt;
  // Made with open attributes; the squatted names must not stop the service's slot from being
  // created.
  HANDLE service = CreateMailslotA(kServiceSlot, 0, 0, &asTheServiceMakesIt.attributes);
  ASSERT_NE(service, INVALID_HANDLE_VALUE) << GetLastError();
  const int written = RunAsOtherUser([] {
    HANDLE writer = CreateFileA(kServiceSlot, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD bytes = 0;
    return writer != INVALID_HANDLE_VALUE && WriteFile(writer, "tray", 4, &bytes, nullptr) ? 0 : 1;
  });
  // The other user's "tray" reaches the service's reader despite the sockets it holds.
  EXPECT_EQ(written, 0) << "every user still writes to the service's slot";
  char buffer[16];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(service, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "tray");
  CloseHandle(service);
}

TEST_F(MailslotTest, AServiceSlotIsMadeOnlyInAFolderThatNoOtherUserCanMakeEntriesIn) {
  // A restrictive umask during install shows the folder mode is set explicitly: 0755 is expected
  // whatever the mask.
  const mode_t previousMask = umask(0077);
  ASSERT_TRUE(platform::InstallService("VARLO", "VarloService.exe"));
  umask(previousMask);
  const std::string folder = platform::StateFolder() + "/service-mailslots";
  struct stat made {};
  ASSERT_EQ(lstat(folder.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0755u) << "every user reaches the slot, whatever the umask";
  EXPECT_EQ(made.st_uid, geteuid());

  // The installer's services folder: the administrator's own, writable by no other user.
  const std::string soundElsewhere = platform::StateFolder() + "/services";
  // Each case spoils the folder one way, then expects the service slot to be refused with its
  // error.
  struct cCase {
    const char* what;
    std::function<int()> spoil;
    DWORD error;
    bool needsAdministrator;
  } cases[] = {
      {"writable by others", [&] { return chmod(folder.c_str(), 0777); }, ERROR_ACCESS_DENIED,
       false},
      {"writable by its group", [&] { return chmod(folder.c_str(), 0775); }, ERROR_ACCESS_DENIED,
       false},
      {"another user's", [&] { return chown(folder.c_str(), kOtherUser, kOtherUser); },
       ERROR_ACCESS_DENIED, true},
      {"a link to a sound folder",
       [&] { return rmdir(folder.c_str()) || symlink(soundElsewhere.c_str(), folder.c_str()); },
       ERROR_ACCESS_DENIED, false},
      {"missing", [&] { return rmdir(folder.c_str()); }, ERROR_PATH_NOT_FOUND, false},
  };
  for (const auto& each : cases) {
    // Only the chown case needs the administrator, and it is skipped otherwise.
    if (each.needsAdministrator && geteuid() != 0) continue;
    // Removing the folder, or the link, lets MakeSlotFolders make a sound folder again at the
    // start of each round.
    std::filesystem::remove(folder);
    ASSERT_TRUE(platform::MakeSlotFolders()) << each.what;
    // Each spoil returns 0 on success; for the link case, rmdir's 0 lets || go on to symlink, so
    // the result is 0 only when both succeed.
    ASSERT_EQ(each.spoil(), 0) << each.what;
    EXPECT_EQ(CreateMailslotA(kServiceSlot, 0, 0, nullptr), INVALID_HANDLE_VALUE) << each.what;
    EXPECT_EQ(GetLastError(), each.error) << each.what;
    // MakeSlotFolders succeeds only when the folder was missing and it remakes it; a folder
    // present but spoiled makes it fail with ERROR_ACCESS_DENIED.
    const bool remade = each.error == ERROR_PATH_NOT_FOUND;
    EXPECT_EQ(platform::MakeSlotFolders(), remade) << each.what;
    if (!remade) {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << each.what;
    }
  }
}

}  // namespace
