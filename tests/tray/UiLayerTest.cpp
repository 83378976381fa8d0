// The window layer's own rules that the tray program relies on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Varlo/TrayMessages.h"
#include "Varlo/TrayResources.h"
#include "Varlo/ui/UiResources.h"
#include "Varlo/ui/UiWindows.h"
#include "platform/Files.h"
#include "platform/Sessions.h"
#include "tests/support/OtherUser.h"
#include "tests/tray/TrayFixture.h"

namespace {

// Sets the language choice for its life and puts the environment back afterwards.
class cLanguage {
 public:
  cLanguage(const char* choice, const char* lang) : m_Lang(std::getenv("LANG")), m_HadLang(m_Lang != nullptr) {
    if (m_HadLang) m_Saved = m_Lang;
    setenv("VARLO_UI_LANGUAGE", choice, 1);
    if (lang) setenv("LANG", lang, 1);
  }
  ~cLanguage() {
    unsetenv("VARLO_UI_LANGUAGE");
    m_HadLang ? setenv("LANG", m_Saved.c_str(), 1) : unsetenv("LANG");
  }

 private:
  const char* m_Lang;
  bool m_HadLang;
  std::string m_Saved;
};

std::string String(UINT id, int size) {
  std::vector<char> buffer(size);
  LoadStringA(TrayInstance(), id, buffer.data(), size);
  return buffer.data();
}

struct cTicks {
  int count = 0;
  static INT_PTR Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
      SetTimer(dialog, 7, 20, nullptr);
      return 1;
    }
    auto* ticks = reinterpret_cast<cTicks*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
    if (message == WM_TIMER && wParam == 7 && ++ticks->count == 3) {
      KillTimer(dialog, 7);
      EndDialog(dialog, 42);
    }
    return message == WM_TIMER;
  }
};

// Records the commands that reach a dialog.
struct cCommands {
  std::vector<WPARAM> ids;
  static INT_PTR Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
      return 1;
    }
    if (message != WM_COMMAND) return 0;
    reinterpret_cast<cCommands*>(GetWindowLongPtrA(dialog, GWLP_USERDATA))->ids.push_back(wParam);
    return 1;
  }
};

}  // namespace

TEST(UiLayerTest, StringsFollowTheLanguageAndAreCutAtCharacters) {
  {
    cLanguage english("en", "ja_JP.UTF-8");
    EXPECT_EQ(String(IDS_NO_SERVICE, 100), "Service is not registered.");
    EXPECT_EQ(String(IDS_NO_SERVICE, 8), "Service");
  }
  {
    cLanguage japanese("ja", nullptr);
    EXPECT_EQ(String(IDS_LOGIN_FAILED_CAPTION, 100), "通知 [設定]");
    EXPECT_EQ(String(IDS_LOGIN_FAILED_CAPTION, 6), "通");  // a second character would not fit whole
  }
  cLanguage korean("", "ko_KR.UTF-8");
  EXPECT_EQ(String(IDS_SIGN_OUT, 100), "로그아웃하시겠습니까?");
}

TEST(UiLayerTest, ModalDialogRunsItsTimersUntilItEnds) {
  cTempMachineRoot root;
  cTicks ticks;
  EXPECT_EQ(DialogBoxParamA(TrayInstance(), MAKEINTRESOURCEA(IDD_LOGIN), nullptr, &cTicks::Proc,
                            reinterpret_cast<LPARAM>(&ticks)),
            42);
  EXPECT_EQ(ticks.count, 3);
  EXPECT_EQ(DialogBoxParamA(TrayInstance(), MAKEINTRESOURCEA(999), nullptr, &cTicks::Proc, 0), -1);
}

TEST(UiLayerTest, AWindowLeftByAnEndedProcessDoesNotCount) {
  cTempMachineRoot root;
  ASSERT_TRUE(platform::MakeSessionWindowsFolder());
  // Tray programs that crashed left their entries in the console session: one whose process is
  // gone (no process 0x3FFFFF runs), and one whose parent has not reaped it yet.
  pid_t unreaped = fork();
  if (unreaped == 0) _exit(0);
  siginfo_t ended{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(unreaped), &ended, WEXITED | WNOWAIT), 0);
  for (uint32_t process : {0x3FFFFFu, static_cast<uint32_t>(unreaped)}) {
    uintptr_t handle = (static_cast<uintptr_t>(process) << 20) | 1;
    std::string entry = platform::SessionWindowsFolder() + "/" + std::to_string(handle);
    ASSERT_TRUE(platform::WriteFileAtomically(entry, "1\nVarloWnd\nVARLO\n"));
    EXPECT_EQ(FindWindowA("VarloWnd", "VARLO"), nullptr) << process;
    EXPECT_FALSE(platform::FileExists(entry));
  }
  waitpid(unreaped, nullptr, 0);
}

// Another local user can neither show a window in this user's session, so that this user's tray
// takes itself for a second one, nor post to this user's windows.
TEST(UiLayerTest, AnotherUsersWindowsAndPostsDoNotReachThisUsersSession) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs the administrator";
  cTempMachineRoot root;
  ASSERT_EQ(chmod(root.Path().c_str(), 0755), 0);
  ASSERT_TRUE(platform::MakeSessionWindowsFolder());
  // The other user's live process lists a tray window in the console session.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  cOtherUserProcess other([&] {
    const uintptr_t handle = (static_cast<uintptr_t>(getpid()) << 20) | 1;
    const bool listed = platform::WriteFileAtomically(
        platform::SessionWindowsFolder() + "/" + std::to_string(handle), "1\nVarloWnd\nVARLO\n");
    const char done = listed;
    if (write(ready[1], &done, 1) != 1) return 1;
    pause();
    return 0;
  });
  char listed = 0;
  ASSERT_EQ(read(ready[0], &listed, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_TRUE(listed) << "the other user could not list a window";
  EXPECT_EQ(FindWindowA("VarloWnd", "VARLO"), nullptr);

  cCommands commands;
  HWND window = CreateDialogParamA(TrayInstance(), MAKEINTRESOURCEA(IDD_LOGIN), nullptr, &cCommands::Proc,
                                   reinterpret_cast<LPARAM>(&commands));
  ASSERT_NE(window, nullptr);
  ChangeWindowMessageFilter(WM_COMMAND, MSGFLT_ADD);
  EXPECT_EQ(FindWindowA("#32770", nullptr), window) << "this user's own window is found";
  const auto postAs = [window](uid_t user, WPARAM command) {
    return RunAsOtherUser([=] { return PostMessageA(window, WM_COMMAND, command, 0) ? 0 : 1; }, user);
  };
  ASSERT_EQ(postAs(kOtherUser, IDM_OPEN), 0);
  ASSERT_EQ(postAs(0, IDM_OPEN + 1), 0);
  EXPECT_TRUE(PumpUntil([&] { return !commands.ids.empty(); }));
  EXPECT_EQ(commands.ids, std::vector<WPARAM>({IDM_OPEN + 1})) << "only the administrator's post arrives";
  DestroyWindow(window);
}
