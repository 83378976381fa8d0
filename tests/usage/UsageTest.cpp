// What a user runs by hand, run as a user runs it: each program answers about its use alike.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/support/EventTool.h"
#include "tests/support/TempMachineRoot.h"

namespace {

struct cRun {
  int exitCode = -1;
  std::string shown;  // what the redirection kept: stdout, or stderr alone
};

// Runs the program through the shell, keeping its stdout or only its stderr.
cRun RunProgram(const std::string& path, const std::string& arguments, bool errorsOnly) {
  const std::string command = "'" + path + "' " + arguments +
                              (errorsOnly ? " 2>&1 >/dev/null" : " 2>/dev/null") + " </dev/null";
  cRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    run.shown.append(buffer, got);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

struct cProgram {
  std::string name;  // as its usage and its complaints name it
  std::string path;
  const char* wrongCall;
  const char* why;
};

cProgram Tool(const char* name, const char* wrongCall, const char* why) {
  return {name, ToolPath(name), wrongCall, why};
}

cProgram Script(const char* name, const char* wrongCall, const char* why) {
  return {name, std::string(VARLO_SOURCE_DIR) + "/" + name, wrongCall, why};
}

}  // namespace

TEST(Usage, HelpGoesToStdoutAndSucceedsAWrongCallSaysWhyOnStderrAndFails) {
  cTempMachineRoot root;
  const cProgram programs[] = {
      Tool("sc", "start", "a command and a service name are needed"),
      Tool("cmd", "/k dir", "missing /c"),
      Tool("powershell", "get-service VARLO", "only stop-service and start-service"),
      Tool("varloevt", "append --count many Application events.xml", "--count needs a number"),
      Tool("varloreg", "list", "wrong number of arguments"),
      Tool("varlo-install", "", "one folder of built programs is needed"),
      Tool("varlo-install", "--bogus", "unknown option --bogus"),
      Tool("varlo-demo-host", "--every x", "--every needs a whole number"),
      Tool("varlo-demo-servers", "", "one account key is needed"),
      Script("scripts/build", "", "a build name is needed"),
      Script("scripts/setup", "now", "takes no arguments"),
      Script("scripts/test", "now", "takes no arguments"),
      Script("scripts/run", "--build /nonexistent", "--build: there is no folder /nonexistent"),
      Script("scripts/demo-check", "", "one build folder is needed"),
      Script("scripts/fuzz", "-j", "-j needs a number of jobs"),
      // Numbers with leading zeros are decimal: 08 is eight, no error of the shell.
      Script("scripts/fuzz", "08 -j 0", "-j needs at least one job"),
      Script("scripts/fuzz", "0 -j 08", "MINUTES must be at least 1"),
      Script("scripts/screenshots", "now", "takes no arguments"),
      Script("bench/run", "--benchmark_min_time=0.1", "unknown option --benchmark_min_time=0.1"),
  };
  for (const cProgram& program : programs) {
    SCOPED_TRACE(program.name + " " + program.wrongCall);
    const std::string usage = "usage: " + program.name;
    const cRun help = RunProgram(program.path, "--help", false);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.shown.rfind(usage, 0), 0u) << help.shown;
    EXPECT_EQ(RunProgram(program.path, "--help", true).shown, "");

    const cRun wrong = RunProgram(program.path, program.wrongCall, true);
    EXPECT_GT(wrong.exitCode, 0);
    EXPECT_EQ(wrong.shown.rfind(program.name + ": " + program.why, 0), 0u) << wrong.shown;
    EXPECT_NE(wrong.shown.find(usage), std::string::npos) << wrong.shown;
    EXPECT_EQ(RunProgram(program.path, program.wrongCall, false).shown, "");
  }
}

// A server URL is one the agent reads as meant, or refused with the reason before anything starts.
TEST(Usage, RunTakesOnlyAServerUrlTheAgentReadsAsMeant) {
  struct cCase {
    const char* url;
    const char* why;  // how the refusal begins; null: taken
  };
  const cCase cases[] = {
      {"notaurl", "--server: notaurl is no server URL"},
      {"127.0.0.1:443", "--server: 127.0.0.1:443 is no server URL"},
      {"ftp://manager.example/", "--server: ftp://manager.example/ is no server URL"},
      {"https://127.0.0.1:99999/", "--server: port 99999 is out of range"},
      {"https://127.0.0.1:0/", "--server: port 0 is out of range"},
      {"https://127.0.0.1:0000000443/", "--server: port 0000000443 is out of range"},
      {"https://127.0.0.1:/", "--server: the port in https://127.0.0.1:/ is no number"},
      {"https://127.0.0.1:44x/", "--server: the port in https://127.0.0.1:44x/ is no number"},
      {"https:///", "--server: no host name or IPv4 address in https:///"},
      {"https://[::1]:443/", "--server: no host name or IPv4 address in https://[::1]:443/"},
      {"https://key@manager.example/", "--server: no host name or IPv4 address in"},
      {"https://manager.example/api/", "--server: https://manager.example/api/ has a path"},
      {"https://manager.example:443/", nullptr},
      {"HTTPS://manager.example", nullptr},
      {"http://127.0.0.1:08080/", nullptr},
  };
  const std::string run = std::string(VARLO_SOURCE_DIR) + "/scripts/run";
  for (const cCase& each : cases) {
    SCOPED_TRACE(each.url);
    // A folder that is not there ends a run whose server was taken, before anything starts.
    const cRun refused =
        RunProgram(run, std::string("--server '") + each.url + "' --key K --build /nonexistent", true);
    EXPECT_EQ(refused.exitCode, 2);
    const std::string why = each.why ? each.why : "--build: there is no folder /nonexistent";
    EXPECT_EQ(refused.shown.rfind("scripts/run: " + why, 0), 0u) << refused.shown;
  }
}
