/*
 * Sets up an installed agent for a test, then tears it down. The constructor puts the system
 * folder first on PATH, writes an adapters file into the state folder and runs varlo-install from
 * the build's bin folder, expecting it to exit with 0. The destructor stops the service when it
 * has a process, waits until that process is gone and restores PATH. The helpers in between run
 * commands through a shell, query the service and its settings through platform and cNvm, and find
 * processes by their /proc exe links.
 */
#include "tests/support/InstalledAgent.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/Nvm.h"
#include "platform/Files.h"
#include "tests/support/WaitUntil.h"

namespace {

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

// PATH is saved before the prepend so that the destructor can put back exactly what was there.
cInstalledAgent::cInstalledAgent() {
  const char* path = std::getenv("PATH");
  m_PreviousPath = path ? path : "";
  PrependPath(platform::MapPath(platform::kSystemFolder));
  std::string adapters = platform::StateFolder() + "/adapters.txt";
  platform::CreateFolders(platform::StateFolder());
  std::ofstream(adapters) << "eth0 up 0a:00:00:00:00:01 " << kAddress << " gateway 10.1.2.1\n";
  cRunResult installed =
      Run(Quoted(std::string(VARLO_BIN_DIR) + "/varlo-install") + " " + Quoted(VARLO_BIN_DIR));
  EXPECT_EQ(installed.exitCode, 0) << installed.output;
}

cInstalledAgent::~cInstalledAgent() {
  platform::cServiceState state = State();
  if (state.processId > 0) {
    platform::StopServiceByName("VARLO", true, 20000);
    WaitForExit(state.processId);
  }
  setenv("PATH", m_PreviousPath.c_str(), 1);
}

void cInstalledAgent::PrependPath(const std::string& folder) {
  const char* path = std::getenv("PATH");
  setenv("PATH", (folder + ":" + (path ? path : "")).c_str(), 1);
}

// Merges stderr into the output through the shell. A command that does not exit normally, for
// example one killed by a signal, is reported with an exitCode of -1.
cRunResult cInstalledAgent::Run(const std::string& commandLine) const {
  cRunResult result;
  FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char chunk[512];
  size_t read;
  while ((read = fread(chunk, 1, sizeof(chunk), pipe)) > 0) result.output.append(chunk, read);
  int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

cRunResult cInstalledAgent::Service(const std::string& arguments) const {
  return Run(Quoted(platform::MapPath("C:\\Program Files\\VARLO\\VarloService.exe")) +
             (arguments.empty() ? "" : " " + arguments));
}

platform::cServiceState cInstalledAgent::State() const {
  platform::cServiceState state;
  platform::QueryServiceState("VARLO", state);
  return state;
}

bool cInstalledAgent::WaitForState(DWORD state, int timeoutMs) const {
  return WaitUntil(timeoutMs, [&] { return State().state == state; });
}

// A process counts as gone when its stat file cannot be read, or when its state after the closing
// parenthesis of the command name is Z. That zombie state means it has exited but has not yet been
// reaped.
bool cInstalledAgent::WaitForExit(int processId, int timeoutMs) const {
  return WaitUntil(timeoutMs, [&] {
    std::ifstream stat("/proc/" + std::to_string(processId) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z") != std::string::npos;
  });
}

// Drops everything from the last " pid=" on, so reports from different runs compare equal. A line
// without it is kept whole, since substr up to npos takes the entire string.
std::vector<std::string> cInstalledAgent::Reports() const {
  std::vector<std::string> reports;
  for (std::string line : platform::RecordedStatusReports("VARLO"))
    reports.push_back(line.substr(0, line.rfind(" pid=")));
  return reports;
}

std::string cInstalledAgent::Log() const {
  std::string text;
  platform::ReadWholeFile("C:\\Program Files\\VARLO\\logs\\event.log", text);
  return text;
}

// An empty subKey opens the settings without a sub-key.
void cInstalledAgent::SetSetting(const std::string& subKey, const char* name,
                                 const std::string& text) const {
  cNvm settings(nullptr, 0);
  settings.Open(1, subKey.empty() ? nullptr : subKey.c_str());
  settings.SetString(name, text);
}

void cInstalledAgent::SetSetting(const char* name, DWORD value) const {
  NvmVarlo settings(1);
  settings.SetDword(name, value);
}

// value starts as the fallback, so when GetDword leaves it unchanged, the fallback is what is
// returned.
DWORD cInstalledAgent::Setting(const char* name, DWORD fallback) const {
  NvmVarlo settings(0);
  uint32_t value = fallback;
  settings.GetDword(name, value);
  return value;
}

// When the program's path cannot be made canonical, for instance because it does not exist,
// nothing is found. Entries of /proc that are not numbers give an atoi result of 0 and are
// skipped. readlink does not add a terminating NUL, so only the returned length is compared.
// Processes whose link cannot be read are left out.
std::vector<int> cInstalledAgent::Processes(const std::string& program) {
  std::error_code missing;
  const std::string path = std::filesystem::canonical(platform::MapPath(program), missing).string();
  std::vector<int> found;
  DIR* processes = opendir("/proc");
  if (!processes || missing) {
    if (processes) closedir(processes);
    return found;
  }
  while (dirent* entry = readdir(processes)) {
    const int processId = std::atoi(entry->d_name);
    char target[4096];
    const std::string link = "/proc/" + std::string(entry->d_name) + "/exe";
    const ssize_t length = processId > 0 ? readlink(link.c_str(), target, sizeof target) : -1;
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) found.push_back(processId);
  }
  closedir(processes);
  return found;
}
