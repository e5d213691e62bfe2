// The fingerprint login through the module with the real prompt program on a
// real X display (run under xvfb-run): C_Login without a PIN on a virtual
// biometric card in a private pcscd opens the verification dialog of
// vexaprompt (named by the registry value "Prompt"); the enrolled finger put
// on the simulated sensor while the dialog shows logs in, and the dialog
// closed with its Cancel (Escape) while no finger lies on the sensor gives
// CKR_FUNCTION_CANCELED. Screenshots of the dialog, in English and in Italian,
// land in <build>/screenshots (moc_verify_en.png, moc_verify_it.png).
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "session_card.h"

namespace {

using namespace std::chrono_literals;

// Runs a shell command and returns its standard output (trailing newline cut);
// rc receives the exit status.
std::string Shell(const std::string& cmd, int& rc) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    rc = -1;
    return out;
  }
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  rc = ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class FingerDialogOnXvfb : public p11_card::CardCase {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    registryExtra = std::string("\"Prompt\"=\"") + VEXAPROMPT_PROGRAM + "\"\n\"PromptTimeout\"=dword:0000003c\n" +
                    "\"BioMatchLibrary\"=\"" + VEXA_BIOSIM_SO + "\"\n";
    CardCase::SetUp();
    control = *dir / "finger.control";
    Sensor("finger = none\n");
    ::setenv("VEXA_BIOSIM_CONTROL", control.c_str(), 1);
  }
  void TearDown() override {
    CardCase::TearDown();
    ::unsetenv("VEXA_BIOSIM_CONTROL");
    ::unsetenv("LC_ALL");
  }
  void Sensor(const std::string& text) {
    std::ofstream(control + ".tmp") << text;
    std::filesystem::rename(control + ".tmp", control);
  }

  // Waits (bounded) for a visible window with this exact title, painted; its id.
  static std::string WaitForWindow(const std::string& title) {
    int rc = 0;
    const std::string id =
        Shell("timeout 30 xdotool search --sync --onlyvisible --name '^" + title + "$' | head -1", rc);
    EXPECT_FALSE(id.empty()) << "no window titled " << title;
    for (int i = 0; i < 200 && !id.empty(); ++i) {
      const std::string colours = Shell("import -window " + id + " -format %k info: 2>/dev/null", rc);
      if (rc == 0 && std::atoi(colours.c_str()) > 4) break;
      std::this_thread::sleep_for(50ms);  // polling the paint, bounded above
    }
    return id;
  }
  static void Screenshot(const std::string& name) {
    std::filesystem::create_directories(VEXA_SHOTS_DIR);
    const std::string file = (std::filesystem::path(VEXA_SHOTS_DIR) / name).string();
    int rc = 0;
    Shell("import -window root " + file, rc);
    ASSERT_EQ(rc, 0) << "import failed";
    EXPECT_GT(std::filesystem::file_size(file), 1000u);
  }

  std::string control;
};

TEST_F(FingerDialogOnXvfb, TheFingerLogsInAndCancelIsCancelled) {
  Start(p11_card::Profile("m440-v2b"));
  const CK_SESSION_HANDLE h = Open();
  struct Case {
    const char* locale;
    const char* title;
    const char* shot;
    bool finger;  // the enrolled finger put on the sensor, else the dialog cancelled
    CK_RV rv;
    CK_STATE state;
  } cases[] = {
      {"en_US.UTF-8", "Verify Finger", "moc_verify_en.png", true, CKR_OK, CKS_RW_USER_FUNCTIONS},
      {"it_IT.UTF-8", "Verifica impronta", "moc_verify_it.png", false, CKR_FUNCTION_CANCELED,
       CKS_RW_PUBLIC_SESSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    ::setenv("LC_ALL", c.locale, 1);
    Sensor("finger = none\n");
    auto login = std::async(std::launch::async, [&] { return module->f->C_Login(h, CKU_USER, nullptr, 0); });
    const std::string id = WaitForWindow(c.title);
    ASSERT_FALSE(id.empty());
    Screenshot(c.shot);
    EXPECT_NE(login.wait_for(0s), std::future_status::ready) << "the login waits for the finger";
    int rc = 0;
    if (c.finger) {
      Sensor("person = default\nfinger = 0\nquality = 100\n");  // reference 1
    } else {
      Shell("xdotool windowfocus --sync " + id + " key Escape", rc);
      EXPECT_EQ(rc, 0);
    }
    ASSERT_EQ(login.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(login.get(), c.rv);
    EXPECT_EQ(module->State(h), c.state);
    // The dialog is gone.
    EXPECT_TRUE(p11_card::WaitFor([&] {
      Shell("xdotool search --onlyvisible --name '^" + std::string(c.title) + "$'", rc);
      return rc != 0;
    }));
    if (c.rv == CKR_OK) {
      EXPECT_EQ(module->f->C_Logout(h), CKR_OK);
    }
  }
  EXPECT_EQ(module->f->C_CloseSession(h), CKR_OK);
}

}  // namespace
