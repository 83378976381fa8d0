// The installed agent updating itself from the repository: the package is staged with its
// sub-folders, moved into place and its installer started; an installer that cannot start leaves
// the service running until the next check; a stop during the round is as prompt as any other.
#include <gtest/gtest.h>

#include <string>

#include "common/Sha256.h"
#include "platform/Files.h"
#include "tests/installed/InstalledFixture.h"
#include "tests/support/Occurrences.h"
#include "tests/support/WaitUntil.h"

namespace {

constexpr char kInstallerName[] = "VarloSetup.exe";

class SelfUpdateTest : public cInstalledTest {
 protected:
  void SetUp() override {
    cInstalledTest::SetUp();
    m_Repository.AddFile("/v4/agent/win/version", "5.8.0.9\r\n");
  }

  bool Requested(const std::string& path) const {
    for (const cRecordedRequest& request : m_Repository.Requests()) {
      if (request.path == path) return true;
    }
    return false;
  }
};

TEST_F(SelfUpdateTest, APackageWithASubFolderIsInstalledAndItsInstallerStarted) {
  const std::string ran = m_Agent.Root() + "/installer-ran";
  m_Repository.AddPackage("/v4/agent/win/",
                          {{"VarloSetup.exe", "#!/bin/sh\necho \"$@\" > '" + ran + "'\n"},
                           {"logs/helper.dat", "helper"}});

  StartService();

  ASSERT_TRUE(WaitUntil(30000, [&] { return platform::FileExists(ran); })) << m_Agent.Log();
  std::string arguments;
  EXPECT_TRUE(WaitUntil(10000, [&] { return platform::ReadWholeFile(ran, arguments) && !arguments.empty(); }));
  EXPECT_EQ(arguments, "/S\n");
  EXPECT_EQ(InstalledFile("logs\\helper.dat"), "helper");
  EXPECT_NE(m_Agent.Log().find("m_Repo.DownloadPackage()=2 of 2"), std::string::npos) << m_Agent.Log();
  // The installer takes over: the service has ended its loop.
  EXPECT_TRUE(m_Agent.WaitForState(SERVICE_STOPPED, 30000)) << m_Agent.Log();
}

TEST_F(SelfUpdateTest, AnInstallerThatCannotStartLeavesTheServiceRunningAndIsTriedAtTheNextCheck) {
  m_Repository.AddPackage("/v4/agent/win/", {{"VarloSetup.exe", "MZ, not a program this host runs"},
                                             {"logs/helper.dat", "helper"}});
  StartService();
  const auto attempts = [this] { return Occurrences(m_Agent.Log(), "ExecCmd()=-1"); };

  ASSERT_TRUE(WaitUntil(30000, [&] { return attempts() == 1; })) << m_Agent.Log();
  EXPECT_EQ(m_Agent.State().state, static_cast<DWORD>(SERVICE_RUNNING));
  // Ten passes of six seconds later.
  ASSERT_TRUE(WaitUntil(180000, [&] { return attempts() == 2; })) << m_Agent.Log();
  EXPECT_EQ(m_Agent.State().state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(InstalledFile("logs\\helper.dat"), "helper");
}

// The round stopped while the installer drips in: the rest of the manifest, a name of 2,000
// levels among it, is left, and a start right after finds the service stopped, as after any stop.
// A name past Windows' path limit is refused before the round goes on, its line escaped.
TEST_F(SelfUpdateTest, AStopDuringTheUpdateRoundIsAsPromptAsAnyOther) {
  const std::string lineSeparator = "\xe2\x80\xa8";
  const std::string rightToLeft = "\xe2\x80\xae";
  std::string deep;
  for (int level = 0; level < 2000; ++level) deep += "a/";
  std::string manifest;
  for (const std::string& name : {lineSeparator + rightToLeft + std::string(300, 'p'), std::string(kInstallerName),
                                  deep + "f.dll", std::string("after.dat")})
    manifest += Sha256Hex("x") + "\n" + name + "\n";
  m_Repository.AddFile("/v4/agent/win/manifest", manifest);
  m_Repository.Script("GET", std::string("/v4/agent/win/") + kInstallerName, cScriptedAnswer::Dripping("", "."));
  m_Repository.AddFile("/v4/agent/win/after.dat", "x");
  StartService();
  ASSERT_TRUE(WaitUntil(kLongWaitMs, [&] { return Requested(std::string("/v4/agent/win/") + kInstallerName); }))
      << m_Agent.Log();
  EXPECT_TRUE(WaitForLog("manifest name refused, its path passes Windows' path limit: \\u2028\\u202epppp"))
      << m_Agent.Log();

  ASSERT_NO_FATAL_FAILURE(StopAndStartAgain());
  EXPECT_FALSE(Requested("/v4/agent/win/after.dat"));
  const std::string log = m_Agent.Log();
  EXPECT_EQ(log.find(lineSeparator), std::string::npos) << log;
  EXPECT_EQ(log.find(rightToLeft), std::string::npos) << log;
}

}  // namespace
