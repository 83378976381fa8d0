// The repository client against the fake repository: endpoint, text files, downloads and
// manifest-checked packages.
#include "VarloService/server/Repo.h"

#include <cstring>
#include <map>
#include <thread>

#include "common/Nvm.h"
#include "common/Sha256.h"
#include "platform/Files.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/FakeRepository.h"
#include "tests/support/WaitUntil.h"

namespace {

// Every test downloads into this folder, and its 12 characters count toward the path limit worked
// out in the path-limit test.
const std::string kFolder = "C:\\ModVarlo\\";

// Upper-cases each character through unsigned char, because std::toupper takes only values an
// unsigned char can hold or EOF; the package test uses it to show that upper-case digests are not
// taken.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Builds the deep names of the path tests, e.g. Repeated("a/", 3) gives "a/a/a/".
std::string Repeated(const std::string& text, size_t times) {
  std::string repeated;
  for (size_t i = 0; i < times; ++i) repeated += text;
  return repeated;
}

// The longest line of a log text.
size_t LongestLine(const std::string& text) {
  // A last line without its newline ends at the text's end, because find gives npos and std::min
  // cuts it to size; "ab\ncde" gives 2, then 3, so 3, and an empty text gives 0.
  size_t longest = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest;
}

// Gives "<missing>" when the file cannot be read, so a file that was never written does not
// compare equal to an expected empty or short content.
std::string Read(const std::string& path) {
  std::string content;
  return platform::ReadWholeFile(path, content) ? content : "<missing>";
}

// Each test starts the fake repository under m_Authority, makes the download folder and its "32"
// sub-folder, and connects m_Repo with 1 as the second argument, the secure flag that LoadEndpoint
// sets for the built-in endpoint.
class RepoTest : public cServerTest {
 protected:
  void SetUp() override {
    cServerTest::SetUp();
    ASSERT_TRUE(m_Repository.Start());
    // The "32" folder exists before any package, so the folder listings in later tests always show
    // it next to the manifest.
    ASSERT_TRUE(platform::CreateFolders(kFolder + "32"));
    m_Repo.SetAgentInfo(&m_Info);
    ASSERT_EQ(0, m_Repo.Connect(L"127.0.0.1", 1, m_Repository.Port()));
  }

  cFakeRepository m_Repository{&m_Authority};
  // Declared before m_Repo, so it is destroyed after the cRepo that is given its address in SetUp.
  cAgentInfo m_Info;
  cRepo m_Repo;
};

TEST_F(RepoTest, EndpointFromTheSettingsOrTheDefault) {
  cRepo repo;
  EXPECT_EQ(1, repo.LoadEndpoint());
  EXPECT_EQ(L"repo.varlo.test", repo.m_Host);
  EXPECT_EQ(1, repo.m_Secure);
  EXPECT_EQ(443, repo.m_Port);

  NvmDomain(1).SetString(NvmDomain::Repo, "http://127.0.0.1:8080/files");
  EXPECT_EQ(0, repo.LoadEndpoint());
  EXPECT_EQ(L"127.0.0.1", repo.m_Host);
  EXPECT_EQ(0, repo.m_Secure);
  EXPECT_EQ(8080, repo.m_Port);
}

// With no authority the fake serves plain HTTP; LoadEndpoint reads its URL and Connect takes the
// parsed fields, and the request must carry exactly Host and User-Agent, in that order.
TEST_F(RepoTest, PlainRepositoryByAFourLetterScheme) {
  cFakeRepository plain(nullptr);
  ASSERT_TRUE(plain.Start());
  plain.AddFile("/v4/agent/win/version", "5.9.0.1\r\n");
  NvmDomain(1).SetString(NvmDomain::Repo, plain.Url("/"));
  cRepo repo;
  ASSERT_EQ(0, repo.LoadEndpoint());
  ASSERT_EQ(0, repo.Connect(repo.m_Host, repo.m_Secure, repo.m_Port));
  std::string text;
  EXPECT_EQ(0, repo.GetText(L"v4/agent/win/version", text));
  EXPECT_EQ("5.9.0.1\r\n", text);
  std::vector<std::string> names;
  const cRecordedRequest request = plain.Requests()[0];
  for (const auto& header : request.headers) names.push_back(header.first);
  EXPECT_EQ((std::vector<std::string>{"Host", "User-Agent"}), names);
}

TEST_F(RepoTest, GetText) {
  m_Repository.AddFile("/v4/module/iis/version", "2.0");
  m_Repository.AddFile("/empty", "");
  std::string text;
  EXPECT_EQ(0, m_Repo.GetText(L"/v4/module/iis/version", text));
  EXPECT_EQ("2.0", text);
  // A found file with an empty body still returns 0 but leaves text as it was, and so does the -3
  // of a 404, so the caller's earlier value stays.
  EXPECT_EQ(0, m_Repo.GetText(L"/empty", text));
  EXPECT_EQ("2.0", text);
  EXPECT_EQ(-3, m_Repo.GetText(L"/missing", text));
  EXPECT_EQ("2.0", text);
  // A GET sends no Content-Type.
  EXPECT_FALSE(m_Repository.Requests()[0].HasHeader("Content-Type"));

  // Against a port that refuses the connection, Connect still returns 0 and GetText returns 0 with
  // text unchanged, unlike a cRepo never connected, which returns -1.
  cRefusingPort refusing;
  cRepo unreachable;
  ASSERT_EQ(0, unreachable.Connect(L"127.0.0.1", 1, refusing.Port()));
  EXPECT_EQ(0, unreachable.GetText(L"/v4/module/iis/version", text));
  EXPECT_EQ("2.0", text);
  EXPECT_EQ(-1, cRepo().GetText(L"/x", text));
}

TEST_F(RepoTest, DownloadWritesTheBodyOfASuccessfulAnswerOnly) {
  // The body holds a NUL, a CR LF pair and a byte 1, so a download handled as text or as a C
  // string would not match.
  m_Repository.AddFile("/setup.exe", std::string("MZ\0\r\n\x01", 6));
  EXPECT_EQ(0, m_Repo.Download(L"/setup.exe", kFolder + "setup.exe"));
  EXPECT_EQ(std::string("MZ\0\r\n\x01", 6), Read(kFolder + "setup.exe"));
  // A 404 still returns 0, but its body must not reach the file.
  EXPECT_EQ(0, m_Repo.Download(L"/missing", kFolder + "page"));
  EXPECT_EQ("", Read(kFolder + "page")) << "an error page is no file";
  // A destination whose folders do not exist gives -3.
  EXPECT_EQ(-3, m_Repo.Download(L"/setup.exe", kFolder + "no\\such\\folder\\setup.exe"));
  EXPECT_EQ(-1, cRepo().Download(L"/setup.exe", kFolder + "setup.exe"));

  // Against a refused port the result is 0, and the path written at the start of this test then
  // reads as empty.
  cRefusingPort refusing;
  cRepo unreachable;
  ASSERT_EQ(0, unreachable.Connect(L"127.0.0.1", 1, refusing.Port()));
  EXPECT_EQ(0, unreachable.Download(L"/setup.exe", kFolder + "setup.exe"));
  EXPECT_EQ("", Read(kFolder + "setup.exe"));
}

// Digest and name alternate as words split by any blanks, tabs or line ends; upper-case or short
// digests are not taken, a trailing digest without a name is dropped, a listed file the server
// lacks is skipped, and an empty file is not counted even with the empty digest.
TEST_F(RepoTest, PackagesCountTheVerifiedFiles) {
  const std::map<std::string, std::string> files = {{"a.dll", "alpha"}, {"32/b.dll", "beta"}};
  // Manifest joins each file's digest and name with the given line end, and lf is reused as the
  // start of two cases.
  const std::string lf = cFakeRepository::Manifest(files, "\n");
  struct cCase {
    const char* name;
    std::string manifest;
    int verified;
  } cases[] = {
      {"LF", lf, 2},
      {"CR LF", cFakeRepository::Manifest(files, "\r\n"), 2},
      {"one line, blanks and tabs", Sha256Hex("alpha") + " \ta.dll  " + Sha256Hex("beta") + "\t32/b.dll", 2},
      {"upper-case digests", Upper(Sha256Hex("alpha")) + "\na.dll\n" + Upper(Sha256Hex("beta")) + "\n32/b.dll\n", 0},
      {"odd last word", lf + Sha256Hex("gamma") + "\n", 2},
      {"short digest", Sha256Hex("alpha").substr(1) + "\na.dll\n", 0},
      {"a listed file is missing", lf + Sha256Hex("gamma") + "\nc.dll\n", 2},
      {"empty file with the empty digest", Sha256Hex("") + "\nempty.dll\n", 0},
      {"a sub-folder that does not exist yet is made", Sha256Hex("alpha") + "\n64/a.dll\n", 1},
      {"no folder stays for a file that failed", Sha256Hex("gamma") + "\nnew/sub/c.dll\n", 0},
      {"empty manifest", "", 0},
  };
  // The same four files are served for every case and only the manifest changes, so each case
  // tests only how the manifest is read.
  m_Repository.AddFile("/v4/module/iis/a.dll", "alpha");
  m_Repository.AddFile("/v4/module/iis/32/b.dll", "beta");
  m_Repository.AddFile("/v4/module/iis/empty.dll", "");
  m_Repository.AddFile("/v4/module/iis/64/a.dll", "alpha");
  for (const cCase& test : cases) {
    // Only these two paths are cleared, so the check on a.dll in the else branch sees just what
    // the current case wrote; the 64 case writes 64\a.dll and leaves a.dll absent.
    for (const char* name : {"a.dll", "32\\b.dll"}) platform::DeletePath(kFolder + name);
    // Served in place of the previous case's manifest.
    m_Repository.AddFile("/v4/module/iis/manifest", test.manifest);
    EXPECT_EQ(test.verified, m_Repo.DownloadPackage(L"/v4/module/iis/", kFolder)) << test.name;
    // The manifest is kept in the folder exactly as received, whatever it yields.
    EXPECT_EQ(test.manifest, Read(kFolder + "manifest")) << test.name;
    if (test.verified == 2) {
      EXPECT_EQ("alpha", Read(kFolder + "a.dll")) << test.name;
      EXPECT_EQ("beta", Read(kFolder + "32\\b.dll")) << test.name;
    } else {
      EXPECT_FALSE(platform::FileExists(kFolder + "a.dll")) << test.name;
    }
    std::vector<std::string> names;
    platform::ListFolder(kFolder, names);
    // No file is left under its temporary .download name, whether it was verified or not.
    for (const std::string& name : names) EXPECT_EQ(std::string::npos, name.find(".download")) << test.name;
    // The failed case under new/sub must not leave new behind, and no other case makes it.
    EXPECT_FALSE(platform::FileExists(kFolder + "new")) << test.name;
  }
}

// For a 404 and then for an HTML page served with 200, only the manifest is requested, the folder
// holds only SetUp's "32" and the manifest file, and the log says no valid entry was found.
TEST_F(RepoTest, AnErrorPageForTheManifestInstallsNothingAndMakesNoFolder) {
  auto expectNothingInstalled = [this](const char* answer) {
    SCOPED_TRACE(answer);
    cCapturedLog log;
    // Cleared first, so RequestCount counts only this call's requests.
    m_Repository.ClearRequests();
    EXPECT_EQ(0, m_Repo.DownloadPackage(L"/v4/missing/", kFolder));
    EXPECT_EQ(1u, m_Repository.RequestCount()) << "only the manifest is asked for";
    std::vector<std::string> names;
    platform::ListFolder(kFolder, names);
    EXPECT_EQ((std::vector<std::string>{"32", "manifest"}), names);
    EXPECT_TRUE(log.Has("manifest of /v4/missing/ gives no valid entry")) << log.Text();
  };
  expectNothingInstalled("404");
  // A server that answers a missing file with its error page and 200.
  m_Repository.AddFile("/v4/missing/manifest", "<html>Not Found</html>");
  expectNothingInstalled("an error page with 200");
}

TEST_F(RepoTest, LargeFilesArriveWhole) {
  std::string large(1 << 20, '\0');
  // Fills 1 MiB (1 << 20 bytes) with bytes that change along the file, starting with a NUL, so the
  // whole content is compared and not just its length.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  // AddPackage serves the file together with a manifest for it, so exactly one verified file is
  // expected.
  m_Repository.AddPackage("/big/", {{"large.bin", large}});
  EXPECT_EQ(1, m_Repo.DownloadPackage(L"/big/", kFolder));
  EXPECT_EQ(large, Read(kFolder + "large.bin"));
}

// Both files already exist with good content; a.dll is served cut short, so its digest fails, and
// c.dll gets the 404 page, yet both keep their old content and no temporary file stays.
TEST_F(RepoTest, AnUnverifiedFileNeverReplacesAGoodOne) {
  ASSERT_TRUE(platform::WriteFileAtomically(kFolder + "a.dll", "alpha"));
  ASSERT_TRUE(platform::WriteFileAtomically(kFolder + "c.dll", "gamma"));
  m_Repository.AddFile("/pkg/manifest", Sha256Hex("alpha") + "\na.dll\n" + Sha256Hex("gamma") + "\nc.dll\n");
  m_Repository.AddFile("/pkg/a.dll", "alp");  // cut short
  // c.dll is not there: the error page comes back.
  EXPECT_EQ(0, m_Repo.DownloadPackage(L"/pkg/", kFolder));
  EXPECT_EQ("alpha", Read(kFolder + "a.dll"));
  EXPECT_EQ("gamma", Read(kFolder + "c.dll"));
  EXPECT_FALSE(platform::FileExists(kFolder + "a.dll.download"));
  EXPECT_FALSE(platform::FileExists(kFolder + "c.dll.download"));
}

TEST_F(RepoTest, NamesThatLeaveTheFolderOrAreNoUtf8AreRefused) {
  // Parent steps, a rooted path, a drive path and a name that is no UTF-8 are each refused.
  for (const char* name : {"../escape.dll", "32/../../escape.dll", "/escape.dll", "C:\\escape.dll", "caf\xe9.dll"}) {
    m_Repository.AddFile("/pkg/manifest", Sha256Hex("evil") + "\n" + name + "\n");
    EXPECT_EQ(0, m_Repo.DownloadPackage(L"/pkg/", kFolder)) << name;
  }
  EXPECT_FALSE(platform::FileExists("C:\\escape.dll"));
  // Five requests for five manifests: no listed file was ever fetched.
  EXPECT_EQ(5u, m_Repository.RequestCount()) << "only the manifests were fetched";
}

// A name of thousands of levels, or one whose path would pass Windows' limit (the file's, with the
// suffix it is downloaded under, or its folder's), is refused before any request or folder is
// made for it, so it costs no more than a short one; the deepest name that fits arrives whole, or
// leaves no folder when it fails. The refusal shows the name escaped and cut.
TEST_F(RepoTest, NamesPastThePathLimitAreRefusedBeforeAnyWorkAndTheDeepestThatFitsIsFetched) {
  // MAX_PATH (260) less one for the terminating NUL, the 12 characters of kFolder and the 9 of
  // ".download": 260 - 1 - 12 - 9 = 238.
  const size_t longestName = MAX_PATH - 1 - kFolder.size() - std::strlen(".download");
  // 118 levels of "a/" make 236 characters, and with "ff" the name is 238, the deepest that fits.
  const std::string levels = Repeated("a/", 118);
  const std::string deepest = levels + "ff";
  ASSERT_EQ(longestName, deepest.size());
  const std::string lineSeparator = "\xe2\x80\xa8";
  const std::string rightToLeft = "\xe2\x80\xae";
  const std::string reason = "manifest name refused, its path passes Windows' path limit: ";
  // One more character makes 239, and so 260 with folder and suffix; the folder case's name is 238
  // and its path with suffix 259, but its folder is 12 + 100 + 1 + 135 = 248 characters; each
  // refusal logs the name escaped and cut, and the 100 KB one with its size, 102400 bytes.
  struct cCase {
    const char* what;
    std::string name;
    std::string logged;
  } cases[] = {
      {"2,000 levels", Repeated("a/", 2000) + "f.dll", reason + "a/a/a/a/"},
      {"one character past the limit", deepest + "f", reason + levels},
      {"its folder past a folder's limit", std::string(100, 'b') + "/" + std::string(135, 'c') + "/f",
       reason + "bbbb"},
      {"a line separator and a right-to-left override",
       lineSeparator + rightToLeft + std::string(300, 'x'), reason + "\\u2028\\u202exxxx"},
      {"100 KB", std::string(100 * 1024, 'n'), "nnnn... (102400 bytes)"},
  };
  for (const cCase& test : cases) {
    SCOPED_TRACE(test.what);
    cCapturedLog log;
    m_Repository.ClearRequests();
    m_Repository.AddFile("/pkg/manifest", Sha256Hex("x") + "\n" + test.name + "\n");
    EXPECT_EQ(0, m_Repo.DownloadPackage(L"/pkg/", kFolder));
    EXPECT_EQ(1u, m_Repository.RequestCount()) << "only the manifest is asked for";
    std::vector<std::string> names;
    platform::ListFolder(kFolder, names);
    EXPECT_EQ((std::vector<std::string>{"32", "manifest"}), names);
    EXPECT_TRUE(log.Has(test.logged)) << log.Text();
    EXPECT_FALSE(log.Has(lineSeparator) || log.Has(rightToLeft)) << log.Text();
    // No log line may reach 1024 characters, however long the name.
    EXPECT_LT(LongestLine(log.Text()), 1024u);
  }

  // The deepest name that fits is fetched whole, with its 118 folders made.
  m_Repository.AddPackage("/deep/", {{deepest, "deep"}});
  EXPECT_EQ(1, m_Repo.DownloadPackage(L"/deep/", kFolder));
  EXPECT_EQ("deep", Read(kFolder + deepest));
  // Removing the tree lets the next failure show whether it leaves folders behind.
  ASSERT_TRUE(platform::DeleteTree(kFolder + "a"));
  // The digest of "other" does not match the served "deep", so the download fails and must leave
  // no folder a.
  m_Repository.AddFile("/deep/manifest", Sha256Hex("other") + "\n" + deepest + "\n");
  EXPECT_EQ(0, m_Repo.DownloadPackage(L"/deep/", kFolder));
  EXPECT_FALSE(platform::FileExists(kFolder + "a")) << "no folder stays for a file that failed";
}

// Of the names a manifest refuses, the first is logged with its reason and the others are counted
// in one line, so a manifest of many cannot push the log's history out.
TEST_F(RepoTest, AManifestOfManyRefusedNamesLeavesTwoLines) {
  std::string manifest;
  // 1000 names of 301 to 303 characters, each past the limit, since 12 + 301 + 9 already passes
  // 259.
  for (int i = 0; i < 1000; ++i) manifest += Sha256Hex("x") + "\n" + std::string(300, 'a') + std::to_string(i) + "\n";
  m_Repository.AddFile("/pkg/manifest", manifest);
  cCapturedLog log;
  EXPECT_EQ(0, m_Repo.DownloadPackage(L"/pkg/", kFolder));
  // Only the first refusal is logged whole; the rest are in the summary line with the count 1000.
  EXPECT_EQ(1u, log.Count("manifest name refused")) << log.Text();
  EXPECT_TRUE(log.Has("manifest of /pkg/ has 1000 names refused")) << log.Text();
}

// The local path of a file that cannot be written carries the manifest's name, escaped.
TEST_F(RepoTest, AFileThatCannotBeWrittenIsLoggedWithItsNameEscaped) {
  const std::string name = "x\xe2\x80\xa8\xe2\x80\xae";
  // The first file's folder stands where the second is downloaded. The request path carries the
  // name percent-encoded.
  m_Repository.AddFile("/pkg/manifest", Sha256Hex("y") + "\n" + name + ".download/y\n");
  m_Repository.AddFile("/pkg/x%e2%80%a8%e2%80%ae.download/y", "y");
  // This first package, with its one verified file, makes the folder name + ".download" that the
  // second download needs as its temporary file.
  ASSERT_EQ(1, m_Repo.DownloadPackage(L"/pkg/", kFolder));
  // The second manifest lists the name itself, so its temporary path is the folder just made and
  // cannot be written.
  m_Repository.AddFile("/pkg/manifest", Sha256Hex("x") + "\n" + name + "\n");
  cCapturedLog log;
  EXPECT_EQ(0, m_Repo.DownloadPackage(L"/pkg/", kFolder));
  EXPECT_TRUE(log.Has("C:\\ModVarlo\\x\\u2028\\u202e.download not written: 5")) << log.Text();
  EXPECT_FALSE(log.Has(name)) << log.Text();
}

// A cancel (the service's stop) ends a package at the file in flight: no later file is asked for
// or given a folder, every name is still listed, so the caller sees the package incomplete, and
// the log tells why it ended.
TEST_F(RepoTest, ACancelEndsThePackageAtTheFileInFlight) {
  m_Repository.AddFile("/pkg/manifest", Sha256Hex("slow") + "\nslow.dll\n" + Sha256Hex("b") + "\nb.dll\n" +
                                            Sha256Hex("c") + "\nsub/c.dll\n");
  // slow.dll is scripted to drip its answer, so its request stays open while the cancel arrives.
  m_Repository.Script("GET", "/pkg/slow.dll", cScriptedAnswer::Dripping("", "."));
  m_Repository.AddFile("/pkg/b.dll", "b");
  // Starts at -2, so a call that never assigned it is told apart from the expected 0.
  int verified = -2;
  std::vector<std::string> listed;
  cCapturedLog log;
  std::thread download([&] { verified = m_Repo.DownloadPackage(L"/pkg/", kFolder, &listed); });
  // Two requests, the manifest and slow.dll, mean the first file is in flight; b.dll is served but
  // must never be asked for.
  const bool inFlight = WaitUntil(kLongWaitMs, [&] { return m_Repository.RequestCount() == 2; });
  m_Repo.Cancel();
  // The join comes before the ASSERT on inFlight, so a failed wait does not leave a joinable
  // std::thread to be destroyed, which would call std::terminate.
  download.join();
  ASSERT_TRUE(inFlight);
  EXPECT_EQ(0, verified);
  // Every name of the manifest is listed, even though only one file was started.
  EXPECT_EQ((std::vector<std::string>{"slow.dll", "b.dll", "sub/c.dll"}), listed);
  EXPECT_EQ(2u, m_Repository.RequestCount());
  EXPECT_FALSE(platform::FileExists(kFolder + "slow.dll.download"));
  // sub/c.dll was never reached, so its folder must not exist.
  EXPECT_FALSE(platform::FileExists(kFolder + "sub"));
  EXPECT_TRUE(log.Has("download of /pkg/ cancelled with 0 files verified")) << log.Text();
  EXPECT_FALSE(log.Has("gives no valid entry")) << log.Text();
}

TEST_F(RepoTest, UnreachableRepository) {
  // A cRepo never connected returns -1; a refused connection returns 0 and leaves the manifest
  // path reading empty; a destination folder that does not exist returns -1.
  EXPECT_EQ(-1, cRepo().DownloadPackage(L"/pkg/", kFolder));
  cRefusingPort refusing;
  cRepo unreachable;
  ASSERT_EQ(0, unreachable.Connect(L"127.0.0.1", 1, refusing.Port()));
  EXPECT_EQ(0, unreachable.DownloadPackage(L"/pkg/", kFolder));
  EXPECT_EQ("", Read(kFolder + "manifest"));
  EXPECT_EQ(-1, unreachable.DownloadPackage(L"/pkg/", "C:\\NoSuchFolder\\"));
}

}  // namespace
