/*
 * Fetches files from the repository endpoint with plain GETs: single files into local files or
 * strings, and whole packages described by a manifest of hash and name pairs. LoadEndpoint and
 * ConnectEndpoint take the host from the settings, or a default host when none is stored. Download
 * and GetText each run one cExchange on the open connection and give 0 for any exchange that was
 * opened. DownloadPackage fetches the manifest with Download, checks each name with NameRefusal
 * and passes valid ones to FetchVerifiedFile, which downloads beside the target and moves the file
 * into place only when its SHA-256 matches.
 */
#include "VarloService/server/Repo.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>

#include "common/Log.h"
#include "common/Nvm.h"
#include "common/SafeName.h"
#include "common/Sha256.h"
#include "platform/Files.h"
#include "platform/TextConv.h"

namespace {

// A download lands here first, beside its target, until its digest is checked.
constexpr char kUnverifiedSuffix[] = ".download";

}  // namespace

int cRepo::LoadEndpoint() {
  NvmDomain settings;
  // On a nonzero result only m_Host is replaced here; m_Secure and m_Port keep what they held.
  int used = settings.GetUrl(NvmDomain::Repo, m_Host, m_Secure, m_Port) == 0 ? 0 : 1;
  if (used == 1) m_Host = WidenBytes(kDefaultRepoHost);
  settings.Close();
  return used;
}

void cRepo::ConnectEndpoint() {
  // A host already set is reused and never reloaded from the settings.
  if (m_Host.empty()) LoadEndpoint();
  Connect(m_Host, m_Secure, m_Port);
}

int cRepo::Download(const std::wstring& remotePath, const std::string& localPath, const cAnswerLimit& limit) {
  if (!Connected()) return -1;
  cExchange exchange(*this, remotePath, VerbGet);
  if (!exchange.Opened()) return -2;
  bool answered = exchange.SendAndReceive(false, nullptr, 0);
  // Opened before the answer is checked, so a failed exchange or an error status still leaves an
  // empty file in place of any earlier content.
  std::unique_ptr<FILE, int (*)(FILE*)> file(platform::OpenFile(localPath, "wb"), &std::fclose);
  if (!file) {
    const DWORD error = GetLastError();
    SPDLOG_ERROR("{} not written: {}", ForLog(localPath), error);
    return -3;
  }
  if (!answered) return 0;
  DWORD status = 0;
  if (!exchange.Status(status) || status != 200) {
    // An error page is not the file asked for.
    SPDLOG_WARN("{} answered {}", ForLog(WideToUtf8(remotePath)), status);
    return 0;
  }
  if (!exchange.ReadBody(limit, [&file](const char* data, uint32_t count) {
        std::fwrite(data, 1, count, file.get());
        return true;
      })) {
    // A failed receive leaves the file empty.
    file.reset();
    // Reopening with "wb" truncates what the chunks already wrote.
    file.reset(platform::OpenFile(localPath, "wb"));
  }
  return 0;
}

int cRepo::GetText(const std::wstring& remotePath, std::string& text, const cAnswerLimit& limit) {
  if (!Connected()) return -1;
  cExchange exchange(*this, remotePath, VerbGet);
  if (!exchange.Opened()) return -2;
  if (!exchange.SendAndReceive(false, nullptr, 0)) return 0;
  DWORD status = 0;
  if (!exchange.Status(status) || status != 200) return -3;
  std::string body;
  bool complete = exchange.ReadBody(limit, [&body](const char* data, uint32_t count) {
    body.append(data, count);
    return true;
  });
  // A partial or empty body leaves text as the caller passed it.
  if (complete && !body.empty()) text = std::move(body);
  return 0;
}

int cRepo::DownloadPackage(const std::wstring& remoteFolder, const std::string& localFolder,
                           std::vector<std::string>* listed) {
  // localFolder is joined without a separator, so it must end with one.
  std::string manifestPath = localFolder + "manifest";
  // A failed fetch still gives 0 and an empty manifest, which ends below with no valid entry.
  if (Download(remoteFolder + L"manifest", manifestPath, kTextAnswer) < 0) return -1;
  platform::cInputFile manifest(manifestPath);
  if (!manifest.is_open()) return 0;
  int verified = 0;
  int valid = 0;
  int refused = 0;
  std::string hash, name;
  // Entries are read until the stream fails, so a trailing hash without a name is dropped.
  while (NextManifestEntry(manifest, hash, name)) {
    if (listed) listed->push_back(name);
    // After a stop the rest is only listed, so the caller finds the package incomplete.
    if (RequestsCancelled()) continue;
    if (const char* refusal = NameRefusal(localFolder, name)) {
      // The first tells why; a manifest of many more cannot push the log's history out.
      if (refused++ == 0) SPDLOG_ERROR("manifest name refused, {}: {}", refusal, ForLog(name));
      continue;
    }
    ++valid;
    if (FetchVerifiedFile(remoteFolder, localFolder, hash, name)) ++verified;
  }
  const std::string folder = ForLog(WideToUtf8(remoteFolder));
  if (refused > 1) SPDLOG_ERROR("manifest of {} has {} names refused", folder, refused);
  if (RequestsCancelled()) {
    SPDLOG_INFO("download of {} cancelled with {} files verified", folder, verified);
  } else if (valid == 0) {
    SPDLOG_ERROR("manifest of {} gives no valid entry", folder);
  }
  return verified;
}

bool cRepo::FetchVerifiedFile(const std::wstring& remoteFolder, const std::string& localFolder,
                              const std::string& hash, const std::string& name) {
  const std::string target = localFolder + name;
  // A file that fails its check never replaces an existing target.
  const std::string unverified = target + kUnverifiedSuffix;
  std::vector<std::string> made;
  const size_t separator = name.find_last_of("\\/");
  // made records only the folders created for this file.
  if (separator != std::string::npos) platform::CreateFolders(localFolder + name.substr(0, separator), &made);
  // The result is not needed: any failure leaves the unverified file empty or absent, which the
  // check below rejects.
  Download(remoteFolder + Utf8ToWide(name), unverified);
  std::string content;
  const bool matches = platform::ReadWholeFile(unverified, content) && !content.empty() &&
                       hash.size() == SHA256_HEX_CHARS && hash == Sha256Hex(content);
  if (matches && platform::MoveReplacing(unverified, target)) return true;
  platform::DeletePath(unverified);
  // Removed in reverse of the order made recorded them, so each folder goes after any recorded
  // later inside it.
  for (auto folder = made.rbegin(); folder != made.rend(); ++folder) platform::DeletePath(*folder);
  return false;
}

bool cRepo::NextManifestEntry(std::istream& manifest, std::string& hash, std::string& name) {
  // Words are split on whitespace, so a name holding a space cannot be listed.
  return static_cast<bool>(manifest >> hash >> name);
}

bool cRepo::IsPackageName(const std::string& name) {
  // Only a name that is UTF-8 comes back unchanged from the wide form of the request path.
  return IsSafeRelativeName(name) && WideToUtf8(Utf8ToWide(name)) == name;
}

const char* cRepo::NameRefusal(const std::string& localFolder, const std::string& name) {
  if (!IsPackageName(name)) return "not a safe file name";
  // Windows opens no longer path; the unverified name is the longer one the file has.
  if (!platform::FitsPathLimits(localFolder + name + kUnverifiedSuffix)) return "its path passes Windows' path limit";
  return nullptr;
}

bool cRepo::FetchVersion(const std::wstring& remoteFolder, std::string& version) {
  ConnectEndpoint();
  const int read = GetText(remoteFolder + L"version", version, kLineAnswer);
  // The connection is closed whatever the read gave.
  Close();
  if (read < 0 || version.empty()) return false;
  // Strips one "\n" or "\r\n": "2.1\r\n" becomes "2.1".
  if (version.back() == '\n') version.pop_back();
  if (!version.empty() && version.back() == '\r') version.pop_back();
  return true;
}
