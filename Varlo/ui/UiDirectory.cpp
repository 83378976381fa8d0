#include "Varlo/ui/UiDirectory.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "Varlo/ui/UiTestHooks.h"
#include "platform/Files.h"
#include "platform/Mailslot.h"
#include "platform/Sessions.h"

namespace ui {

namespace {

constexpr int kNumberBits = 20;

struct cForeignPost {
  uint64_t window;
  uint32_t message;
  uint64_t wParam;
  int64_t lParam;
};

uint32_t ProcessOf(HWND handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle) >> kNumberBits);
}

// Abstract socket names need no file and no clean-up; the machine root keeps machines apart.
sockaddr_un SocketAddress(uint32_t processId, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = "varlo-ui-" + std::to_string(std::hash<std::string>{}(platform::MachineRoot())) + "-" +
                     std::to_string(processId);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// Whether the process runs (an ended one that its parent has not reaped yet does not) as the user.
bool ProcessRunsAs(uint32_t processId, uid_t user) {
  std::ifstream status("/proc/" + std::to_string(processId) + "/status");
  bool running = false;
  bool asUser = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0) running = line.find('Z') == std::string::npos;
    // "Uid:" real, effective, saved and file-system user.
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream ids(line.substr(4));
      unsigned long real = 0;
      unsigned long effective = 0;
      asUser = static_cast<bool>(ids >> real >> effective) && effective == user;
    }
  }
  return running && asUser;
}

bool EqualNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

// Never destroyed, like the window system that uses it.
cUiDirectory& cUiDirectory::Get() {
  static cUiDirectory* directory = new cUiDirectory;
  return *directory;
}

HWND cUiDirectory::MakeHandle(uint32_t number) {
  uintptr_t value = (static_cast<uintptr_t>(getpid()) << kNumberBits) | (number & ((1u << kNumberBits) - 1));
  return reinterpret_cast<HWND>(value);
}

bool cUiDirectory::IsOwn(HWND handle) { return ProcessOf(handle) == static_cast<uint32_t>(getpid()); }

std::string cUiDirectory::EntryPath(HWND window) {
  return platform::SessionWindowsFolder() + "/" + std::to_string(reinterpret_cast<uintptr_t>(window));
}

void cUiDirectory::OpenSocket() {
  socklen_t length = 0;
  sockaddr_un address = SocketAddress(static_cast<uint32_t>(getpid()), length);
  // Bound again when the machine root has changed (a test process goes through several).
  const std::string name(address.sun_path, length - offsetof(sockaddr_un, sun_path));
  if (m_Socket >= 0 && name == m_SocketName) return;
  if (m_Socket >= 0) close(m_Socket);
  m_SocketName = name;
  m_Socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  if (m_Socket >= 0 && (setsockopt(m_Socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
                        bind(m_Socket, reinterpret_cast<sockaddr*>(&address), length) != 0)) {
    close(m_Socket);
    m_Socket = -1;
  }
}

void cUiDirectory::Publish(HWND window, const std::string& className, const std::string& title) {
  OpenSocket();
  if (!platform::FolderExists(platform::SessionWindowsFolder())) platform::MakeSessionWindowsFolder();
  platform::WriteFileAtomically(EntryPath(window), std::to_string(platform::CurrentSessionId()) + "\n" +
                                                       className + "\n" + title + "\n");
}

void cUiDirectory::Withdraw(HWND window) { platform::DeletePath(EntryPath(window)); }

HWND cUiDirectory::Find(DWORD session, const char* className, const char* title) const {
  const std::string folder = platform::SessionWindowsFolder();
  std::vector<std::string> names;
  if (!platform::ListFolder(folder, names)) return nullptr;
  for (const std::string& name : names) {
    char* end = nullptr;
    uintptr_t value = std::strtoull(name.c_str(), &end, 10);
    if (!end || *end != '\0' || value == 0) continue;
    HWND handle = reinterpret_cast<HWND>(value);
    const std::string path = folder + "/" + name;
    // Only this user's windows and the administrator's count: no other user shows a window in
    // this user's session.
    struct stat entry {};
    if (lstat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode) ||
        !platform::IsAdministratorOrSelf(entry.st_uid)) {
      continue;
    }
    if (!ProcessRunsAs(ProcessOf(handle), entry.st_uid)) {
      platform::DeletePath(path);  // left behind by a process that ended
      continue;
    }
    std::string content;
    if (!platform::ReadWholeFile(path, content)) continue;
    std::istringstream lines(content);
    std::string windowSession;
    std::string windowClass;
    std::string windowTitle;
    if (!std::getline(lines, windowSession) || !std::getline(lines, windowClass) || !std::getline(lines, windowTitle))
      continue;
    if (windowSession != std::to_string(session)) continue;
    if (className && !EqualNoCase(windowClass, className)) continue;
    if (title && !EqualNoCase(windowTitle, title)) continue;
    return handle;
  }
  return nullptr;
}

bool cUiDirectory::PostForeign(HWND window, UINT message, WPARAM wParam, LPARAM lParam) const {
  int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender < 0) return false;
  socklen_t length = 0;
  sockaddr_un address = SocketAddress(ProcessOf(window), length);
  cForeignPost post{reinterpret_cast<uintptr_t>(window), message, wParam, lParam};
  bool sent = sendto(sender, &post, sizeof post, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), length) ==
              static_cast<ssize_t>(sizeof post);
  close(sender);
  return sent;
}

void cUiDirectory::Receive(const std::function<void(HWND, UINT, WPARAM, LPARAM)>& receiver) {
  if (m_Socket < 0) return;
  for (;;) {
    cForeignPost post{};
    iovec data{&post, sizeof post};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(m_Socket, &message, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof post)) return;
    // Posts come from this user's programs and the administrator's, as from a session's own.
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS) continue;
    ucred sender;
    std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
    if (!platform::IsAdministratorOrSelf(sender.uid)) continue;
    receiver(reinterpret_cast<HWND>(static_cast<uintptr_t>(post.window)), post.message,
             static_cast<WPARAM>(post.wParam), static_cast<LPARAM>(post.lParam));
  }
}

HWND FindWindowInSession(DWORD session, const char* className, const char* title) {
  return cUiDirectory::Get().Find(session, className, title);
}

}  // namespace ui
