/*
 * Maps Windows-style paths onto a folder tree under MachineRoot() and performs file operations on
 * them, reporting failures as Windows last-error codes. A drive path "D:\x" lives under
 * MachineRoot()/D, a UNC path under MachineRoot()/UNC, and a rooted path without a drive under
 * MachineRoot()/C; a path beginning with "/" is taken as a host path unchanged. Each component is
 * matched to an existing entry exactly first, then without regard to case, so existing host names
 * keep their spelling. Public operations check the Windows length limit through MapWithinLimit,
 * act on the mapped host path with POSIX calls, and translate errno through Fail.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/HostPath.h"
#include "platform/NoCase.h"

namespace platform {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct cDefaultVariable {
  const char* name;
  const char* value;
};

// Variables every Windows process has; the host has none of them.
constexpr cDefaultVariable defaultVariables[] = {
    {"windir", "C:\\Windows"},           {"SystemRoot", "C:\\Windows"},
    {"SystemDrive", "C:"},               {"ProgramFiles", "C:\\Program Files"},
    {"ProgramData", "C:\\ProgramData"},  {"TEMP", "C:\\Windows\\Temp"},
    {"TMP", "C:\\Windows\\Temp"},
};

bool LookupVariable(const std::string& name, std::string& value) {
  // The process environment wins; only names absent from it fall back to the defaults, compared
  // without regard to case, so "%WINDIR%" finds "windir".
  if (GetVariable(name, value)) return true;
  for (const auto& variable : defaultVariables) {
    if (EqualNoCase(name, variable.name)) {
      value = variable.value;
      return true;
    }
  }
  return false;
}

// The name of the entry of folder that equals name without regard to case.
bool FindEntryNoCase(const std::string& folder, const std::string& name, std::string& found) {
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return false;
  bool matched = false;
  // The first matching entry wins; readdir order is not sorted, so with two entries differing only
  // in case, which one is found depends on the folder.
  while (dirent* entry = readdir(dir)) {
    if (EqualNoCase(entry->d_name, name)) {
      found = entry->d_name;
      matched = true;
      break;
    }
  }
  closedir(dir);
  return matched;
}

// Appends components to base, matching existing names without regard to case.
std::string ResolveComponents(std::string base, const std::vector<std::string>& components) {
  // Once a component has no entry, nothing below it can exist, so later components are joined as
  // given without reading folders. Example: base "/r/C" holding "users", components "Users",
  // "new", "f": "/r/C/users", then "/r/C/users/new", then "/r/C/users/new/f".
  bool parentExists = true;
  for (const auto& component : components) {
    std::string matched = parentExists ? MatchEntry(base, component) : std::string();
    parentExists = !matched.empty();
    base = parentExists ? matched : JoinHost(base, component);
  }
  return base;
}

// Where a Windows path begins: the host folder that stands for its root, the text of that root,
// and the rest of the path below it. A relative path has an empty root.
struct cPathRoot {
  std::string host;
  std::string windows;
  std::string rest;
  bool relative = false;
};

cPathRoot RootOf(const std::string& path) {
  // The drive letter is upper-cased, so "d:" and "D:" share one folder; the rest is what follows
  // the colon, so "D:foo" maps like "D:\foo".
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':') {
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    return {MachineRoot() + "/" + drive, std::string(1, drive) + ":\\", path.substr(2)};
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]))
    return {MachineRoot() + "/UNC", "\\\\", path.substr(2)};
  // The rest keeps its leading separator, which SplitComponents drops as an empty component.
  if (!path.empty() && IsSeparator(path[0])) return {MachineRoot() + "/C", "C:\\", path};
  // An empty host makes ResolveComponents start from the current folder (an empty folder is read
  // as "."), and leading ".." components are kept.
  return {"", "", path, true};
}

// The length Windows counts for a full path, in UTF-16 units ("\x" lies on drive C, whose "C:"
// counts too); 0 for a relative or a host path, which are not judged.
size_t FullPathLength(const std::string& path) {
  if (path.empty() || path[0] == '/') return 0;
  const bool drive = path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':';
  const bool unc = path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
  if (!drive && !IsSeparator(path[0])) return 0;
  // A rooted path without a drive is counted as if "C:" preceded it: "\ab" counts 2 + 3 = 5 units,
  // the same as "C:\ab"; a UNC path counts as written.
  size_t units = drive || unc ? 0 : 2;
  for (const char c : path) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // a character begins
    if (byte >= 0xF0) ++units;           // beyond the 16-bit plane: a surrogate pair
  }
  return units;
}

// CreateDirectory keeps room for a short file name (8.3) in the folder it makes.
constexpr size_t kMaxFolderPath = MAX_PATH - 12;

// Splits on both separators, dropping empty and "." components; ".." removes the previous
// component, and at the top it is kept for relative paths and dropped otherwise.
std::vector<std::string> SplitComponents(const std::string& path, bool keepLeadingParents) {
  std::vector<std::string> components;
  size_t start = 0;
  // The "<=" reads the text after the last separator; a trailing separator yields an empty final
  // component, which is dropped. Example "a\..\..\b": relative gives "..", "b"; rooted gives "b".
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string component = path.substr(start, end - start);
    if (component == "..") {
      // A ".." after a kept ".." stacks instead of cancelling it.
      if (!components.empty() && components.back() != "..") {
        components.pop_back();
      } else if (keepLeadingParents) {
        components.push_back(component);
      }
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    start = end + 1;
  }
  return components;
}

}  // namespace

std::string JoinHost(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::vector<std::string> SplitList(const std::string& list, char separator) {
  std::vector<std::string> items;
  size_t start = 0;
  // Empty items are skipped: "a;;b;" gives "a" and "b", an empty list gives none.
  while (start <= list.size()) {
    size_t end = list.find(separator, start);
    if (end == std::string::npos) end = list.size();
    if (end > start) items.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

namespace {

DWORD OpenError(int hostErrno, const std::string& hostPath) {
  if (hostErrno == ENOENT) {
    // Windows tells a missing folder on the way from a missing file.
    size_t slash = hostPath.rfind('/');
    struct stat info;
    // Example: "/r/C/missing/f" gives ERROR_PATH_NOT_FOUND; a missing "/r/C/f" in an existing
    // folder falls through to ErrorFromErrno. A file directly under "/" is not checked.
    if (slash != std::string::npos && slash > 0 && stat(hostPath.substr(0, slash).c_str(), &info) != 0) {
      return ERROR_PATH_NOT_FOUND;
    }
  }
  if (hostErrno == EEXIST) return ERROR_FILE_EXISTS;
  // A pipe or device that nobody holds open at its other end.
  if (hostErrno == ENXIO) return ERROR_ACCESS_DENIED;
  return ErrorFromErrno(hostErrno);
}

}  // namespace

int OpenRegularFile(const std::string& hostPath, int flags) {
  int fd = open(hostPath.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    SetLastError(OpenError(errno, hostPath));
    return -1;
  }
  struct stat info;
  // fstat judges the descriptor actually opened, not a path that could change meanwhile; a refused
  // descriptor is closed before returning.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  // The nonblocking flag served only the open; clearing it lets later reads and writes wait as
  // usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string MatchEntry(const std::string& folder, const std::string& name) {
  std::string exact = JoinHost(folder, name);
  struct stat info;
  // lstat, so a symbolic link of the exact name counts even when its target is missing.
  if (lstat(exact.c_str(), &info) == 0) return exact;
  std::string actual;
  return FindEntryNoCase(folder, name, actual) ? JoinHost(folder, actual) : std::string();
}

std::string MachineRoot() {
  std::string value;
  // An unset or empty VARLO_ROOT gives the default root.
  if (!GetVariable("VARLO_ROOT", value) || value.empty()) value = "/var/lib/varlo";
  if (value[0] != '/') {
    // A relative root would move with the current folder.
    char* current = getcwd(nullptr, 0);
    if (current) {
      value = std::string(current) + "/" + value;
      std::free(current);
    }
  }
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value;
}

std::string StateFolder() { return MachineRoot() + "/platform"; }

std::string ExpandEnvironment(const std::string& text) {
  std::string result;
  size_t position = 0;
  while (position < text.size()) {
    size_t open = text.find('%', position);
    size_t close = open == std::string::npos ? open : text.find('%', open + 1);
    if (close == std::string::npos) break;
    std::string value;
    // An empty name ("%%") or an unknown one is no reference. Example "a%b%c%TEMP%" with b
    // unknown: "a%b" is kept, scanning resumes at the second "%", "%c%" is kept likewise, then
    // "%TEMP%" expands. An unmatched "%" ends the loop and the rest is copied unchanged.
    if (close > open + 1 && LookupVariable(text.substr(open + 1, close - open - 1), value)) {
      result.append(text, position, open - position);
      result += value;
      position = close + 1;
    } else {
      // Not a reference: keep the first "%" and look for one from the second on.
      result.append(text, position, close - position);
      position = close;
    }
  }
  result.append(text, position, std::string::npos);
  return result;
}

std::string MapPath(const std::string& path) {
  if (path.empty()) return path;
  // A host path bypasses root mapping and case matching.
  if (path[0] == '/') return path;  // already a host path
  const bool trailing = IsSeparator(path.back());
  const cPathRoot root = RootOf(path);
  std::string mapped = ResolveComponents(root.host, SplitComponents(root.rest, root.relative));
  // A relative path that cancels out entirely, such as "a\..", maps to ".".
  if (mapped.empty()) mapped = ".";
  if (trailing && mapped.back() != '/') mapped += '/';
  return mapped;
}

bool MapWithinLimit(const std::string& windowsPath, std::string& hostPath, size_t limit) {
  // The length must be strictly below limit; relative and host paths count 0 and always pass.
  if (FullPathLength(windowsPath) >= limit) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  hostPath = MapPath(windowsPath);
  return true;
}

bool FitsPathLimits(const std::string& windowsFilePath) {
  // Example "C:\dir\": trailing separators go first, so the folder judged is "C:" (2 units), while
  // the full path is judged as given.
  std::string folder = windowsFilePath;
  while (!folder.empty() && IsSeparator(folder.back())) folder.pop_back();
  const size_t separator = folder.find_last_of("\\/");
  folder.resize(separator == std::string::npos ? 0 : separator);
  return FullPathLength(windowsFilePath) < MAX_PATH && FullPathLength(folder) < kMaxFolderPath;
}

namespace {

bool Fail(int hostErrno) {
  SetLastError(ErrorFromErrno(hostErrno));
  return false;
}

bool StatPath(const std::string& windowsPath, struct stat& info) {
  std::string host;
  if (!MapWithinLimit(windowsPath, host)) return false;
  if (stat(host.c_str(), &info) != 0) return Fail(errno);
  return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
  // Short writes continue from where they stopped and EINTR retries; on failure errno is left from
  // the failing write for the caller.
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// The rename of a replaced file lives in its folder, which is flushed so the rename survives a
// crash.
void FlushFolderOf(const std::string& hostPath) {
  const size_t slash = hostPath.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : hostPath.substr(0, slash + 1);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The Windows path of a host folder below root.
std::string WindowsForm(const std::string& hostFolder, const cPathRoot& root) {
  // Strips root.host and the slash after it. Example: root host "/r/C", windows "C:\", folder
  // "/r/C/a/b" gives "C:\a\b".
  std::string below = hostFolder.substr(root.host.empty() ? 0 : root.host.size() + 1);
  std::replace(below.begin(), below.end(), '/', '\\');
  return root.windows + below;
}

bool CopyFileBytes(const std::string& from, const std::string& to) {
  std::string bytes;
  // Both are host paths; they pass through MapWithinLimit unchanged as they begin with "/". The
  // whole file is held in memory.
  return ReadWholeFile(from, bytes) && WriteFileAtomically(to, bytes);
}

}  // namespace

bool FileExists(const std::string& windowsPath) {
  struct stat info;
  // True for folders too, as only stat must succeed.
  return StatPath(windowsPath, info);
}

bool FolderExists(const std::string& windowsPath) {
  struct stat info;
  if (!StatPath(windowsPath, info)) return false;
  if (S_ISDIR(info.st_mode)) return true;
  // A file where a folder was asked is reported as a missing path.
  SetLastError(ERROR_PATH_NOT_FOUND);
  return false;
}

int64_t FileSize(const std::string& windowsPath) {
  struct stat info;
  if (!StatPath(windowsPath, info)) return -1;
  return static_cast<int64_t>(info.st_size);
}

bool DeletePath(const std::string& windowsPath) {
  std::string host;
  if (!MapWithinLimit(windowsPath, host)) return false;
  struct stat info;
  // lstat, so a symbolic link is removed itself, not its target; rmdir fails on a folder that is
  // not empty.
  if (lstat(host.c_str(), &info) != 0) return Fail(errno);
  int result = S_ISDIR(info.st_mode) ? rmdir(host.c_str()) : unlink(host.c_str());
  return result == 0 || Fail(errno);
}

bool DeleteTree(const std::string& windowsPath) {
  std::string host;
  if (!MapWithinLimit(windowsPath, host)) return false;
  struct stat info;
  // Contents are removed before their folder; lstat keeps a link to a folder from being followed.
  // Failures on children are ignored here; the final DeletePath reports them when the folder is
  // not empty.
  if (lstat(host.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::vector<std::string> names;
    ListFolder(windowsPath, names);
    const bool separated = !windowsPath.empty() && IsSeparator(windowsPath.back());
    for (const std::string& name : names) DeleteTree(windowsPath + (separated ? "" : "\\") + name);
  }
  return DeletePath(windowsPath);
}

bool MoveReplacing(const std::string& from, const std::string& to) {
  std::string hostFrom;
  std::string hostTo;
  if (!MapWithinLimit(from, hostFrom) || !MapWithinLimit(to, hostTo)) return false;
  if (rename(hostFrom.c_str(), hostTo.c_str()) == 0) return true;
  // Only a move across file systems falls back to copy and unlink; the source is removed only
  // after the copy succeeded.
  if (errno != EXDEV) return Fail(errno);
  return CopyFileBytes(hostFrom, hostTo) && (unlink(hostFrom.c_str()) == 0 || Fail(errno));
}

bool CreateFolders(const std::string& windowsPath, std::vector<std::string>* made) {
  std::string host;
  if (!MapWithinLimit(windowsPath, host, kMaxFolderPath)) return false;
  const bool hostPath = windowsPath[0] == '/';
  const cPathRoot root = hostPath ? cPathRoot{} : RootOf(windowsPath);
  // Each prefix ending before a "/" is made, then the whole path; EEXIST is ignored so existing
  // parents pass. Example "/r/C/a/b": "/r", "/r/C", "/r/C/a", "/r/C/a/b".
  for (size_t slash = host.find('/', 1);; slash = host.find('/', slash + 1)) {
    const std::string prefix = host.substr(0, slash);
    if (!prefix.empty()) {
      if (mkdir(prefix.c_str(), 0755) == 0) {
        // The drive itself is no folder of the path.
        if (made && prefix.size() > root.host.size()) made->push_back(hostPath ? prefix : WindowsForm(prefix, root));
      } else if (errno != EEXIST) {
        return Fail(errno);
      }
    }
    if (slash == std::string::npos) break;
  }
  struct stat info;
  if (stat(host.c_str(), &info) != 0) return Fail(errno);
  // An existing non-folder at the path fails as EEXIST.
  if (!S_ISDIR(info.st_mode)) return Fail(EEXIST);
  return true;
}

bool MakeSharedFolder(const std::string& windowsPath) {
  if (!CreateFolders(windowsPath)) return false;
  const std::string host = MapPath(windowsPath);
  struct stat info;
  if (lstat(host.c_str(), &info) != 0) return Fail(errno);
  // Only the owner may change the mode; a folder owned by another user is accepted as it is. 01777
  // is writable by all, with the sticky bit.
  if (info.st_uid != geteuid()) return true;
  return chmod(host.c_str(), 01777) == 0 || Fail(errno);
}

bool MakeSystemFolders() { return CreateFolders(kSystemFolder) && CreateFolders(kHostsFolder); }

bool MarkExecutable(const std::string& windowsPath) {
  std::string host;
  if (!MapWithinLimit(windowsPath, host)) return false;
  struct stat info;
  if (stat(host.c_str(), &info) != 0) return Fail(errno);
  // Execute is added for owner, group and others, keeping the other mode bits.
  return chmod(host.c_str(), info.st_mode | S_IXUSR | S_IXGRP | S_IXOTH) == 0 || Fail(errno);
}

bool ListFolder(const std::string& windowsPath, std::vector<std::string>& names) {
  std::string host;
  if (!MapWithinLimit(windowsPath, host)) return false;
  DIR* dir = opendir(host.c_str());
  if (!dir) return Fail(errno);
  names.clear();
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(dir);
  // Sorted so the order does not depend on readdir.
  std::sort(names.begin(), names.end());
  return true;
}

bool WriteFileAtomically(const std::string& windowsPath, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  std::string host;
  if (!MapWithinLimit(windowsPath, host)) return false;
  // The temporary lies beside the target so the rename stays on one file system; process id and
  // counter keep concurrent writers apart, and O_EXCL refuses a name still present.
  std::string temporary = host + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int error = errno;
    // ENOENT while creating the temporary is reported as ENOTDIR.
    return Fail(error == ENOENT ? ENOTDIR : error);
  }
  bool written = WriteAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  // errno is kept before close so a write or fsync error survives; a close error replaces it only
  // when writing had succeeded.
  int error = errno;
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && rename(temporary.c_str(), host.c_str()) == 0) {
    FlushFolderOf(host);
    return true;
  }
  // A failed rename reports its own errno; the temporary is removed on every failure after it was
  // created.
  if (written) error = errno;
  unlink(temporary.c_str());
  return Fail(error);
}

bool ReadWholeFile(const std::string& windowsPath, std::string& bytes) {
  std::string host;
  if (!MapWithinLimit(windowsPath, host)) return false;
  int fd = OpenRegularFile(host, O_RDONLY);
  if (fd < 0) return false;
  bytes.clear();
  char chunk[65536];
  for (;;) {
    // Reads 64 KiB at a time until end of file; EINTR retries.
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      close(fd);
      return Fail(error);
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

}  // namespace platform
