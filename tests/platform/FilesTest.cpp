/*
 * Tests the platform file helpers against a temporary machine root where Windows paths are mapped
 * onto a host tree. MapPath puts drive paths under the root, matches existing names without regard
 * to case, and passes host and relative paths through. Text-mode opens translate line ends, while
 * opens of folders, pipes and devices are refused. Failures report Windows error codes through
 * GetLastError. Full paths past the Windows length limits are refused, and file identities tell a
 * held file apart from one made anew under its name.
 */
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "tests/support/TempMachineRoot.h"

namespace {

// A failed ASSERT inside a void helper returns only from the helper, but it still marks the test
// as failed.
void MakeFolder(const std::string& hostPath) { ASSERT_EQ(0, mkdir(hostPath.c_str(), 0755)) << hostPath; }

// Reads the raw host bytes so that line-end translation can be checked. A failed read is recorded
// as a non-fatal failure.
std::string HostBytes(const std::string& hostPath) {
  std::string bytes;
  EXPECT_TRUE(platform::ReadWholeFile(hostPath, bytes));
  return bytes;
}

// Builds paths with a chosen number of multibyte characters for the length cases.
std::string Repeated(const std::string& text, size_t times) {
  std::string repeated;
  for (size_t i = 0; i < times; ++i) repeated += text;
  return repeated;
}

}  // namespace

// Existing folders are matched without case and keep their stored spelling, while names that do
// not exist keep the spelling given. A trailing separator is kept, and doubled separators and "."
// are dropped. ".." stops at the drive, a rooted path without a drive goes to C, and a drive
// letter is uppercased. Host and relative paths only have their backslashes turned into slashes,
// and an unknown %reference% stays as written.
TEST(MapPath, WindowsPathsLandUnderTheRootMatchingExistingNamesWithoutCase) {
  cTempMachineRoot root;
  const std::string r = root.Path();
  MakeFolder(r + "/C");
  MakeFolder(r + "/C/Windows");
  MakeFolder(r + "/C/Windows/System32");
  MakeFolder(r + "/C/Program Files");
  struct cCase {
    const char* windows;
    std::string host;
  } cases[] = {
      {"C:\\Windows\\System32", r + "/C/Windows/System32"},
      {"c:\\WINDOWS\\system32\\drivers\\etc\\hosts", r + "/C/Windows/System32/drivers/etc/hosts"},
      {"c:\\windows\\system32", r + "/C/Windows/System32"},
      {"C:\\WINDOWS\\System32\\", r + "/C/Windows/System32/"},
      {"C:/program files/VARLO/logs/event.log", r + "/C/Program Files/VARLO/logs/event.log"},
      {"C:\\Program Files\\\\VARLO\\.\\temp", r + "/C/Program Files/VARLO/temp"},
      {"C:\\..\\..\\etc\\passwd", r + "/C/etc/passwd"},  // never above the drive
      {"\\ModVarlo\\logs", r + "/C/ModVarlo/logs"},
      {"d:\\data", r + "/D/data"},
      {"/tmp/host/file", "/tmp/host/file"},
      {"logs\\event.log", "logs/event.log"},
      {"%NoSuchVariable%\\x", "%NoSuchVariable%/x"},
  };
  // The expected host path comes first and the actual result second.
  for (const auto& entry : cases) EXPECT_EQ(entry.host, platform::MapPath(entry.windows)) << entry.windows;
}

// Only the command interpreter expands references; a file name that holds one is just a name.
TEST(MapPath, ExpandsNoEnvironmentReferenceWhereExpandEnvironmentDoes) {
  cTempMachineRoot root;
  ASSERT_TRUE(SetEnvironmentVariableA("VARLO_TEMP", "C:\\Program Files\\VARLO\\temp"));
  ASSERT_TRUE(SetEnvironmentVariableA("VARLO_HOST", "/etc"));
  // MapPath keeps a %reference% as a plain name even when the variable is set, whether its value
  // is a Windows path or a host path.
  EXPECT_EQ(root.Path() + "/C/x/%varlo_temp%/a.ps1", platform::MapPath("C:\\x\\%varlo_temp%\\a.ps1"));
  EXPECT_EQ(root.Path() + "/C/%VARLO_HOST%/passwd", platform::MapPath("C:\\%VARLO_HOST%\\passwd"));
  EXPECT_EQ("%windir%/system32", platform::MapPath("%windir%\\system32"));
  // Only ExpandEnvironment substitutes, matching the variable name without case. A lone % and a
  // doubled %% are left as they are.
  EXPECT_EQ("C:\\Program Files\\VARLO\\temp\\a.ps1", platform::ExpandEnvironment("%varlo_temp%\\a.ps1"));
  EXPECT_EQ("C:\\Windows\\system32", platform::ExpandEnvironment("%windir%\\system32"));
  EXPECT_EQ("100%", platform::ExpandEnvironment("100%"));
  EXPECT_EQ("a%%b", platform::ExpandEnvironment("a%%b"));
  SetEnvironmentVariableA("VARLO_TEMP", nullptr);
  SetEnvironmentVariableA("VARLO_HOST", nullptr);
}

TEST(Files, TextModeTranslatesLineEndsBothWaysAndBinaryModeDoesNot) {
  cTempMachineRoot root;
  ASSERT_TRUE(platform::CreateFolders("C:\\Data"));
  FILE* text = platform::OpenFile("C:\\Data\\t.txt", "w");
  ASSERT_NE(nullptr, text);
  std::fputs("one\ntwo\r\n\n", text);
  std::fclose(text);
  // In text mode each LF becomes CR LF. The CR already in "two\r\n" stays, so that part comes out
  // as CR CR LF.
  EXPECT_EQ("one\r\ntwo\r\r\n\r\n", HostBytes(root.Path() + "/C/Data/t.txt"));

  // A CR LF split across the reader's buffers still reads as one LF.
  std::string stored(8191, 'x');
  // After 8191 x's, the CR is byte 8192 and its LF byte 8193. The CR in "end\rlone" has no LF
  // after it and reads back unchanged.
  stored += "\r\nend\rlone\r\n";
  ASSERT_TRUE(platform::WriteFileAtomically("C:\\Data\\r.txt", stored));
  // The path is given in other case than it was written with, and it must still open the same
  // file.
  platform::cInputFile input("c:\\data\\R.TXT");
  ASSERT_TRUE(input.is_open());
  std::string read((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string(8191, 'x') + "\nend\rlone\n", read);

  FILE* binary = platform::OpenFile("C:\\Data\\r.txt", "rb");
  ASSERT_NE(nullptr, binary);
  char buffer[9000];
  // A binary read returns exactly the 8203 stored bytes with no translation. They fit the
  // 9000-byte buffer, so one fread takes them all.
  EXPECT_EQ(stored.size(), std::fread(buffer, 1, sizeof buffer, binary));
  std::fclose(binary);

  {
    // The text-mode append turns "a\nb" plus the newline from endl into CR LF pairs. The binary
    // append then writes "c\n" unchanged.
    platform::cOutputFile out("C:\\Data\\s.txt", std::ios::out | std::ios::app);
    out << "a\nb" << std::endl;
  }
  {
    platform::cOutputFile out("C:\\Data\\s.txt", std::ios::app | std::ios::binary);
    out << "c\n";
  }
  EXPECT_EQ("a\r\nb\r\nc\n", HostBytes(root.Path() + "/C/Data/s.txt"));

  platform::cFileStream both("C:\\Data\\s.txt", std::ios::in | std::ios::out | std::ios::binary);
  char first[3];
  ASSERT_TRUE(both.read(first, 3));
  // The read took "a\r\n", so "B" replaces the byte at offset 3, which was 'b'.
  both.write("B", 1);  // lands right after what was read, not after the read-ahead
  both.close();
  EXPECT_EQ("a\r\nB\r\nc\n", HostBytes(root.Path() + "/C/Data/s.txt"));
}

TEST(Files, StreamsFailAsStandardStreamsDo) {
  cTempMachineRoot root;
  // A missing file leaves the stream closed with failbit set, just as a standard stream would be.
  platform::cInputFile missing("C:\\nothing\\here.json");
  EXPECT_FALSE(missing.is_open());
  EXPECT_TRUE(missing.fail());

  platform::cOutputFile throwing;
  throwing.exceptions(std::ios::failbit | std::ios::badbit);
  // With exceptions enabled, a failed open throws std::ios::failure instead of only setting the
  // flags.
  EXPECT_THROW(throwing.open("C:\\nothing\\out.txt", std::ios::out), std::ios::failure);

  EXPECT_EQ(nullptr, platform::OpenFile("C:\\nothing\\here.json", "r"));
  // A missing folder gives ERROR_PATH_NOT_FOUND. A missing file in an existing folder gives
  // ERROR_FILE_NOT_FOUND, and an unknown mode gives ERROR_INVALID_PARAMETER.
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  ASSERT_TRUE(platform::CreateFolders("C:\\nothing"));
  EXPECT_EQ(nullptr, platform::OpenFile("C:\\nothing\\here.json", "r"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_EQ(nullptr, platform::OpenFile("C:\\nothing\\here.json", "q"));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(Files, OnlyFilesAreOpenedAndAPipeIsRefusedWithoutWaitingForAWriter) {
  cTempMachineRoot root;
  ASSERT_TRUE(platform::CreateFolders("C:\\Windows"));
  // A blocking open of a FIFO for reading waits for a writer, so this test would hang if the pipe
  // were opened at all.
  ASSERT_EQ(0, mkfifo((root.Path() + "/C/pipe").c_str(), 0600));
  for (const char* path : {"C:\\Windows", "C:\\pipe", "/dev/null"}) {
    for (const char* mode : {"rb", "r", "w", "a+"}) {
      // The error code is cleared before each call, so the expected code must have been set by
      // that call.
      SetLastError(0);
      EXPECT_EQ(nullptr, platform::OpenFile(path, mode)) << path << " " << mode;
      EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError()) << path << " " << mode;
    }
    std::string bytes;
    EXPECT_FALSE(platform::ReadWholeFile(path, bytes)) << path;
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError()) << path;
    EXPECT_FALSE(platform::cInputFile(path, std::ios::binary).is_open()) << path;
  }
}

TEST(Files, FolderAndFileOperations) {
  cTempMachineRoot root;
  ASSERT_TRUE(platform::CreateFolders("C:\\Program Files\\VARLO\\logs"));
  // Making folders that already exist under other case succeeds.
  EXPECT_TRUE(platform::CreateFolders("c:\\program files\\varlo\\LOGS"));  // already there
  EXPECT_TRUE(platform::FolderExists("C:\\PROGRAM FILES\\varlo"));
  ASSERT_TRUE(platform::WriteFileAtomically("C:\\Program Files\\VARLO\\a.txt", "12345"));
  ASSERT_TRUE(platform::WriteFileAtomically("C:\\Program Files\\VARLO\\b.txt", "old"));
  EXPECT_EQ(5, platform::FileSize("C:\\Program Files\\VARLO\\A.TXT"));
  EXPECT_FALSE(platform::FolderExists("C:\\Program Files\\VARLO\\a.txt"));

  // MoveReplacing matches B.txt to the existing b.txt and overwrites it. The source is then gone,
  // so FileSize gives -1 with ERROR_FILE_NOT_FOUND.
  ASSERT_TRUE(platform::MoveReplacing("C:\\Program Files\\VARLO\\a.txt", "C:\\Program Files\\VARLO\\B.txt"));
  std::string moved;
  ASSERT_TRUE(platform::ReadWholeFile("C:\\Program Files\\VARLO\\b.txt", moved));
  EXPECT_EQ("12345", moved);
  EXPECT_FALSE(platform::FileExists("C:\\Program Files\\VARLO\\a.txt"));
  EXPECT_EQ(-1, platform::FileSize("C:\\Program Files\\VARLO\\a.txt"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());

  std::vector<std::string> names;
  ASSERT_TRUE(platform::ListFolder("C:\\Program Files\\VARLO", names));
  // The moved file keeps the stored name "b.txt", not the "B.txt" given to the move.
  EXPECT_EQ((std::vector<std::string>{"b.txt", "logs"}), names);

  // DeletePath removes files and empty folders only.
  EXPECT_FALSE(platform::DeletePath("C:\\Program Files\\VARLO"));  // not empty
  EXPECT_EQ(ERROR_DIR_NOT_EMPTY, GetLastError());
  EXPECT_TRUE(platform::DeletePath("C:\\Program Files\\VARLO\\b.txt"));
  EXPECT_FALSE(platform::DeletePath("C:\\Program Files\\VARLO\\b.txt"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_FALSE(platform::ListFolder("C:\\missing", names));
  EXPECT_FALSE(platform::WriteFileAtomically("C:\\missing\\x.txt", "x"));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
}

// Windows opens no full path of MAX_PATH characters or more, and makes no folder of 12 fewer,
// counting UTF-16 units; the drive of a path that starts at the root counts too.
TEST(Files, FullPathsPastWindowsLimitsAreRefused) {
  cTempMachineRoot root;
  const std::string folder = "C:\\" + std::string(240, 'f');
  ASSERT_TRUE(platform::CreateFolders(folder));
  // The folder has 243 characters, so 15 more after its separator make 259, one under the limit.
  const std::string longest = folder + "\\" + std::string(MAX_PATH - 2 - folder.size(), 'a');
  ASSERT_EQ(MAX_PATH - 1, longest.size());
  const std::string past = longest + "a";
  const std::string smile = "\xf0\x9f\x98\x80";  // two UTF-16 units
  struct cCase {
    std::string path;
    bool fits;
  } cases[] = {
      {longest, true},
      {past, false},
      {"\\" + std::string(256, 'a'), true},
      {"\\" + std::string(257, 'a'), false},
      {"C:\\" + Repeated(smile, 128), true},
      {"C:\\" + Repeated(smile, 129), false},
      {"C:\\" + std::string(244, 'd') + "\\f", true},
      {"C:\\" + std::string(245, 'd') + "\\f", false},  // its folder has 248 characters
      {std::string(1000, 'r'), true},                     // relative: not judged
  };
  for (const cCase& test : cases) EXPECT_EQ(test.fits, platform::FitsPathLimits(test.path)) << test.path.size();

  ASSERT_TRUE(platform::WriteFileAtomically(longest, "x"));
  EXPECT_TRUE(platform::FileExists(longest));
  const std::function<bool()> refused[] = {
      [&] { return platform::WriteFileAtomically(past, "x"); },
      [&] { return platform::OpenFile(past, "wb") != nullptr; },
      [&] { return platform::FileExists(past); },
      [&] { return platform::MoveReplacing(longest, past); },
      [&] { return platform::CreateFolders(folder + "\\abcd"); },
  };
  // Each refused call returns false and sets ERROR_FILENAME_EXCED_RANGE. The check of longest
  // afterwards shows that the refused move left it in place.
  for (const auto& call : refused) {
    SetLastError(0);
    EXPECT_FALSE(call());
    EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, GetLastError());
  }
  EXPECT_TRUE(platform::FileExists(longest));
  // folder plus "\abc" has 247 characters and fits. The "\abcd" refused above made 248.
  EXPECT_TRUE(platform::CreateFolders(folder + "\\abc"));
}

// The folders of a path are made in one pass down it, and those made are told in the path's own
// form, so they can be removed again.
TEST(Files, CreateFoldersTellsTheFoldersItMade) {
  cTempMachineRoot root;
  ASSERT_TRUE(platform::CreateFolders("C:\\ModVarlo"));
  std::vector<std::string> made;
  ASSERT_TRUE(platform::CreateFolders("c:\\MODVARLO\\a\\.\\b\\\\c", &made));
  // The made folders are reported with the stored spelling "C:\ModVarlo", and the "." and doubled
  // separator of the given path are dropped.
  EXPECT_EQ((std::vector<std::string>{"C:\\ModVarlo\\a", "C:\\ModVarlo\\a\\b", "C:\\ModVarlo\\a\\b\\c"}), made);
  std::vector<std::string> again;
  ASSERT_TRUE(platform::CreateFolders("C:\\ModVarlo\\a\\b\\c\\", &again));
  EXPECT_TRUE(again.empty());
  // The folders are deleted deepest first, since DeletePath removes only empty folders.
  for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
    EXPECT_TRUE(platform::DeletePath(*folder)) << *folder;
  EXPECT_TRUE(platform::FolderExists("C:\\ModVarlo"));
  EXPECT_FALSE(platform::FileExists("C:\\ModVarlo\\a"));

  ASSERT_TRUE(platform::CreateFolders(root.Path() + "/host/x", &again));
  // Host paths are reported in host form, with each folder made along the way.
  EXPECT_EQ((std::vector<std::string>{root.Path() + "/host", root.Path() + "/host/x"}), again);
}

TEST(Files, AFileHeldOpenKeepsItsIdentityFromAFileMadeAnewUnderItsName) {
  cTempMachineRoot root;
  ASSERT_TRUE(platform::CreateFolders("C:\\Data"));
  ASSERT_TRUE(platform::WriteFileAtomically("C:\\Data\\a.log", "a\n"));
  ASSERT_TRUE(platform::WriteFileAtomically("C:\\Data\\b.log", "b\n"));
  auto identityOf = [](const platform::cFileStream& file) {
    platform::cFileIdentity identity;
    EXPECT_TRUE(file.Identity(identity));
    return identity;
  };
  platform::cInputFile held("C:\\Data\\a.log", std::ios::binary);
  const platform::cFileIdentity first = identityOf(held);
  // Opening the same file again in text mode, with its name in other case, gives the same
  // identity.
  EXPECT_EQ(first, identityOf(platform::cInputFile("c:\\data\\A.LOG")));  // text mode too
  EXPECT_NE(first, identityOf(platform::cInputFile("C:\\Data\\b.log")));

  // Deleted and created again, as a writer that starts over does, and replaced at once.
  ASSERT_TRUE(platform::DeletePath("C:\\Data\\a.log"));
  FILE* created = platform::OpenFile("C:\\Data\\a.log", "wb");
  ASSERT_NE(nullptr, created);
  std::fclose(created);
  const platform::cFileIdentity remade = identityOf(platform::cInputFile("C:\\Data\\a.log"));
  // Deleting and creating the file again gives a new identity, and the atomic write replaces it
  // with yet another. The stream held open keeps the first one.
  EXPECT_NE(first, remade);
  ASSERT_TRUE(platform::WriteFileAtomically("C:\\Data\\a.log", "a once more\n"));
  EXPECT_NE(remade, identityOf(platform::cInputFile("C:\\Data\\a.log")));
  EXPECT_EQ(first, identityOf(held));

  platform::cFileIdentity none;
  EXPECT_FALSE(platform::cInputFile("C:\\Data\\missing.log").Identity(none));
  // A stream that failed to open has no identity, and asking for one fails with
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}
